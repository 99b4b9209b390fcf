// Tidewire: the engine's live-stream receiver plug-in. One receiver at a
// time reads an rtmp, rtsp or http(s) stream (the camera's live format with
// up to four sub-streams, or anything FFmpeg reads), uploads Y, U and V
// textures on the engine's render thread and hands sound to the script
// when it pulls.
//
//   Qor.Tidewire.Init("rtmp://camera.local/live/cam", new Qor.TidewireHandlers
//   {
//       Texture = t => pending.Enqueue(t),         // a plug-in thread: create the engine textures later, on the main thread
//       AudioConfig = (rate, channels) => sampleRate = rate,
//   });
//   each frame:  GL.IssuePluginEvent(Qor.Tidewire.RenderEventFunc, Qor.Tidewire.UpdateTextureEvent);
//   OnAudioFilterRead(float[] data, int channels):  Qor.Tidewire.CopyAudioData(data, channels);
//   Qor.Tidewire.Release();
//
// Threads: the handlers run on the receiver's read thread, the texture
// handler on the sub-stream's decode thread; never on the engine's main
// thread. Do not touch engine objects there and return promptly (reading
// waits for the handler); any call of this class may be made there, Release
// included. Data handed to a handler is a copy the script may keep.
//
// The plug-in's callbacks carry no user pointer: the binding routes them
// through one static slot, the handlers of the receiver that Init made.
// Release returns at once and the receiver is torn down on a thread of the
// plug-in; from then on its callbacks are dropped here. A receiver made by
// a new Init while the old one is still being torn down shares the slot, so
// a last callback of the old one can reach the new handlers.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Qor
{
    // The state GetState reports.
    public enum TidewireReceiverState
    {
        Ended = 0,      // no receiver, or the stream ended for good (a file's end, the camera server's end of stream)
        Connecting = 1, // connecting, or connecting again; nothing came for 2 s
        Receiving = 2,  // data flowing
    }

    // The error GetState reports (and clears): the last failure of the
    // receiver's reading. While the state is Connecting the receiver goes on
    // connecting by itself. Other values are the RTMP client's own read
    // failures (camera road).
    public enum TidewireError
    {
        None = 0,
        OpenFailed = -1,        // the stream's streams cannot be read; camera road: a read failed
        NoClient = -2,          // the RTMP client could not be made
        InputEnded = -9,        // a live input ended; connecting again
        ReadFailed = -11,       // a read failed or timed out; connecting again
        ConnectionLost = -14,   // the stream could not be opened, or the camera's connection dropped
        DisplayChanged = -18,   // the display size or the video bit rate changed
        CodecChanged = -19,     // a second video stream of another codec
        NotOpen = -25,          // camera road: a read without a connection
        StreamEnd = -28,        // the stream ended, or its audio time ran backwards
        RtmpSetupUrl = -31,
        RtmpConnect = -32,
        RtmpConnectStream = -33,
        RtmpInterrupted = -34,  // a connection attempt stopped by a release
        RtmpReadTimedOut = -35, // nothing came for 5 s
    }

    // The video codec ids of GetCurrentVideoCodeId (FLV's numbers).
    public enum TidewireVideoCodec
    {
        None = 0,
        H264 = 7,
        Hevc = 12,
    }

    public static class TidewireNative
    {
        public const string Library = "Tidewire";

        // The render-event id the plug-in acts on.
        public const int UpdateTextureEvent = 179522773;

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void StreamInfoCallback(IntPtr data, int size, int decoderCount, int width, int height);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void TextureCallback(int index, int width, int height, int reserved, ulong textureY,
                                             ulong textureU, ulong textureV);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void AudioConfigCallback(int sampleRate, int channels);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void WatermarkCallback(IntPtr data, int size);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void StitchDistanceCallback(float distance);

        // bool is one byte.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void PauseCallback(byte paused);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void OnCommandCallback(IntPtr data, int size);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void DiyDataCallback(IntPtr record, int size);

        // The engine calls these two with its interface registry; scripts
        // do not.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void UnityPluginLoad(IntPtr interfaces);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void UnityPluginUnload();

        // The render-event function, for the engine's plug-in event call.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr GetRenderEventFunc();

        // url: UTF-8. The int, bool (one byte) and last pointer are reserved.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Init(byte[] url, int reserved, [MarshalAs(UnmanagedType.U1)] bool reservedFlag,
                                      IntPtr streamInfo, IntPtr texture, IntPtr audioConfig, IntPtr watermark,
                                      IntPtr stitchDistance, IntPtr pause, IntPtr reservedPointer);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetOnCommandCallback(IntPtr callback);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetDiyDataCallback(IntPtr callback);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetTextureIdFromUnity(int index, ulong textureY, ulong textureU, ulong textureV);

        // buffer may be null: every queued value is thrown away.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void CopyAudioData([In, Out] float[] buffer, int count, int channels);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void GetState(out int state, out int error);

        // Outputs that are not written keep the caller's values.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void GetDebugInfo(ref int queueSize, ref int framesShown, ref int audioSamples);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetCurrentStreamBitrate();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetCurrentVideoCodeId();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool IsDecoding();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void Release();
    }

    // A sub-stream's textures: OpenGL names in the handles' low 32 bits.
    public struct SubStreamTextures
    {
        public int Index;
        public int Width;
        public int Height;
        public ulong Y;
        public ulong U;
        public ulong V;
    }

    public struct TidewireStatus
    {
        public TidewireReceiverState State;
        public TidewireError Error; // cleared by the read that reports it
    }

    public struct TidewireDebugInfo
    {
        public int QueueSize;    // sub-stream 0's queued packets
        public int FramesShown;
        public int AudioSamples; // queued sound samples
    }

    public delegate void StreamInfoHandler(byte[] extraInformation, int decoderCount, int width, int height);
    public delegate void TextureHandler(SubStreamTextures textures);

    // The handlers of one receiver; those left null are not registered.
    public sealed class TidewireHandlers
    {
        // When the sub-streams are known and when the picture size changes;
        // extraInformation is null when the stream has none.
        public StreamInfoHandler StreamInfo;
        // Once per sub-stream before its decoder opens, and on a size change.
        public TextureHandler Texture;
        // Once: the rate and channel count CopyAudioData's sound has.
        public Action<int, int> AudioConfig;
        // Once: the camera's watermark.
        public Action<byte[]> Watermark;
        public Action<float> StitchDistance;
        public Action<bool> Pause;
        public Action<byte[]> Command;
        // The 76-byte user record of key frames.
        public Action<byte[]> DiyData;
    }

    public static class Tidewire
    {
        public const int UpdateTextureEvent = TidewireNative.UpdateTextureEvent;

        private static readonly object s_lock = new object();

        // Scripts reloaded (the engine's editor unloads their domain): the
        // receiver goes with them, so that its callbacks stop.
        static Tidewire()
        {
            AppDomain.CurrentDomain.DomainUnload += (sender, e) => Release();
        }

        private static volatile TidewireHandlers s_handlers;  // the receiver's of the last Init, until Release
        private static bool s_live;                             // guarded by s_lock

        private static readonly TidewireNative.StreamInfoCallback s_streamInfo = OnStreamInfo;
        private static readonly TidewireNative.TextureCallback s_texture = OnTexture;
        private static readonly TidewireNative.AudioConfigCallback s_audioConfig = OnAudioConfig;
        private static readonly TidewireNative.WatermarkCallback s_watermark = OnWatermark;
        private static readonly TidewireNative.StitchDistanceCallback s_stitchDistance = OnStitchDistance;
        private static readonly TidewireNative.PauseCallback s_pause = OnPause;
        private static readonly TidewireNative.OnCommandCallback s_command = OnCommand;
        private static readonly TidewireNative.DiyDataCallback s_diyData = OnDiyData;

        private static readonly IntPtr s_streamInfoPtr = Marshal.GetFunctionPointerForDelegate(s_streamInfo);
        private static readonly IntPtr s_texturePtr = Marshal.GetFunctionPointerForDelegate(s_texture);
        private static readonly IntPtr s_audioConfigPtr = Marshal.GetFunctionPointerForDelegate(s_audioConfig);
        private static readonly IntPtr s_watermarkPtr = Marshal.GetFunctionPointerForDelegate(s_watermark);
        private static readonly IntPtr s_stitchDistancePtr = Marshal.GetFunctionPointerForDelegate(s_stitchDistance);
        private static readonly IntPtr s_pausePtr = Marshal.GetFunctionPointerForDelegate(s_pause);
        private static readonly IntPtr s_commandPtr = Marshal.GetFunctionPointerForDelegate(s_command);
        private static readonly IntPtr s_diyDataPtr = Marshal.GetFunctionPointerForDelegate(s_diyData);

        // For the engine's plug-in event call with UpdateTextureEvent.
        public static IntPtr RenderEventFunc { get { return TidewireNative.GetRenderEventFunc(); } }

        // Makes the receiver and starts reading: 0, or -1 while a receiver
        // exists (also one whose Release the plug-in has not taken up yet).
        public static int Init(string url, TidewireHandlers handlers)
        {
            if (url == null) throw new ArgumentNullException("url");
            if (handlers == null) handlers = new TidewireHandlers();
            lock (s_lock)
            {
                if (s_live) return -1;
                s_handlers = handlers;
                int r = TidewireNative.Init(NativeText.Utf8(url), 0, false, handlers.StreamInfo != null ? s_streamInfoPtr : IntPtr.Zero,
                                            handlers.Texture != null ? s_texturePtr : IntPtr.Zero,
                                            handlers.AudioConfig != null ? s_audioConfigPtr : IntPtr.Zero,
                                            handlers.Watermark != null ? s_watermarkPtr : IntPtr.Zero,
                                            handlers.StitchDistance != null ? s_stitchDistancePtr : IntPtr.Zero,
                                            handlers.Pause != null ? s_pausePtr : IntPtr.Zero, IntPtr.Zero);
                if (r != 0)
                {
                    s_handlers = null;
                    return r;
                }
                s_live = true;
                if (handlers.Command != null) TidewireNative.SetOnCommandCallback(s_commandPtr);
                if (handlers.DiyData != null) TidewireNative.SetDiyDataCallback(s_diyDataPtr);
                return 0;
            }
        }

        // Returns at once; the plug-in tears the receiver down on a thread of
        // its own. No handler of it runs after this returns (a handler
        // already running finishes). A second call does nothing here.
        public static void Release()
        {
            lock (s_lock)
            {
                s_handlers = null;
                if (!s_live) return;
                s_live = false;
                TidewireNative.Release();
            }
        }

        // The host's audio thread: fills the whole buffer for `channels`
        // output channels, interleaved, or leaves it untouched while the
        // receiver has not enough sound (none yet, no picture shown yet).
        public static void CopyAudioData(float[] buffer, int channels)
        {
            if (buffer == null) throw new ArgumentNullException("buffer");
            if (buffer.Length == 0) return;
            TidewireNative.CopyAudioData(buffer, buffer.Length, channels);
        }

        // Throws every queued sound value away.
        public static void DiscardAudio()
        {
            TidewireNative.CopyAudioData(null, 1, 2);
        }

        public static TidewireStatus GetState()
        {
            int state, error;
            TidewireNative.GetState(out state, out error);
            TidewireStatus status = new TidewireStatus();
            status.State = (TidewireReceiverState)state;
            status.Error = (TidewireError)error;
            return status;
        }

        // Values the plug-in does not know yet are 0.
        public static TidewireDebugInfo GetDebugInfo()
        {
            TidewireDebugInfo info = new TidewireDebugInfo();
            TidewireNative.GetDebugInfo(ref info.QueueSize, ref info.FramesShown, ref info.AudioSamples);
            return info;
        }

        // Bytes per second of the last window of about a second.
        public static int StreamBitrate { get { return TidewireNative.GetCurrentStreamBitrate(); } }

        public static TidewireVideoCodec VideoCodec { get { return (TidewireVideoCodec)TidewireNative.GetCurrentVideoCodeId(); } }

        // True when every sub-stream uploaded a frame since the last call.
        public static bool IsDecoding { get { return TidewireNative.IsDecoding(); } }

        // Hands sub-stream `index` textures of the host's (the plug-in
        // deletes them when the receiver goes).
        public static void SetTextureIdFromUnity(int index, ulong y, ulong u, ulong v)
        {
            TidewireNative.SetTextureIdFromUnity(index, y, u, v);
        }

        [AOT.MonoPInvokeCallback(typeof(TidewireNative.StreamInfoCallback))]
        private static void OnStreamInfo(IntPtr data, int size, int decoderCount, int width, int height)
        {
            int[] shape = { size, decoderCount, width, height };
            NativeCallbacks.Run(s_handlers, new KeyValuePair<IntPtr, int[]>(data, shape), (h, v) =>
            {
                if (h == null || h.StreamInfo == null) return;
                byte[] info = v.Key == IntPtr.Zero ? null : NativeText.CopyBytes(v.Key, v.Value[0]);
                h.StreamInfo(info, v.Value[1], v.Value[2], v.Value[3]);
            });
        }

        [AOT.MonoPInvokeCallback(typeof(TidewireNative.TextureCallback))]
        private static void OnTexture(int index, int width, int height, int reserved, ulong y, ulong u, ulong v)
        {
            SubStreamTextures t = new SubStreamTextures();
            t.Index = index;
            t.Width = width;
            t.Height = height;
            t.Y = y;
            t.U = u;
            t.V = v;
            NativeCallbacks.Run(s_handlers, t, (h, textures) => { if (h != null && h.Texture != null) h.Texture(textures); });
        }

        [AOT.MonoPInvokeCallback(typeof(TidewireNative.AudioConfigCallback))]
        private static void OnAudioConfig(int sampleRate, int channels)
        {
            NativeCallbacks.Run(s_handlers, new KeyValuePair<int, int>(sampleRate, channels), (h, v) =>
            {
                if (h != null && h.AudioConfig != null) h.AudioConfig(v.Key, v.Value);
            });
        }

        [AOT.MonoPInvokeCallback(typeof(TidewireNative.WatermarkCallback))]
        private static void OnWatermark(IntPtr data, int size)
        {
            NativeCallbacks.Run(s_handlers, new KeyValuePair<IntPtr, int>(data, size), (h, v) =>
            {
                if (h != null && h.Watermark != null) h.Watermark(NativeText.CopyBytes(v.Key, v.Value));
            });
        }

        [AOT.MonoPInvokeCallback(typeof(TidewireNative.StitchDistanceCallback))]
        private static void OnStitchDistance(float distance)
        {
            NativeCallbacks.Run(s_handlers, distance, (h, d) => { if (h != null && h.StitchDistance != null) h.StitchDistance(d); });
        }

        [AOT.MonoPInvokeCallback(typeof(TidewireNative.PauseCallback))]
        private static void OnPause(byte paused)
        {
            NativeCallbacks.Run(s_handlers, paused != 0, (h, p) => { if (h != null && h.Pause != null) h.Pause(p); });
        }

        [AOT.MonoPInvokeCallback(typeof(TidewireNative.OnCommandCallback))]
        private static void OnCommand(IntPtr data, int size)
        {
            NativeCallbacks.Run(s_handlers, new KeyValuePair<IntPtr, int>(data, size), (h, v) =>
            {
                if (h != null && h.Command != null) h.Command(NativeText.CopyBytes(v.Key, v.Value));
            });
        }

        [AOT.MonoPInvokeCallback(typeof(TidewireNative.DiyDataCallback))]
        private static void OnDiyData(IntPtr record, int size)
        {
            NativeCallbacks.Run(s_handlers, new KeyValuePair<IntPtr, int>(record, size), (h, v) =>
            {
                if (h != null && h.DiyData != null) h.DiyData(NativeText.CopyBytes(v.Key, v.Value));
            });
        }
    }
}
