// QorReceiver: the media player core. MediaPlayer is one player behind a
// handle (MediaPlayer_*): any number at once, pictures and sound handed to
// the script's handlers. ReceiveStream is the one process-wide player that
// draws into a texture of the engine (QORReceiveStream_*).
//
//   var player = Qor.MediaPlayer.Create("file:///videos/pano.mp4", new Qor.MediaPlayerOptions
//   {
//       OnState = (p, state, code) => { if (code == (int)Qor.PlayerCode.PlayFinished) finished = true; },
//       OnVideoFrame = (p, frame) => frame.CopyTo(pixels),   // a worker thread: no engine objects here
//   });
//   ...
//   player.Dispose();   // stops it; no handler runs after this returns
//
// Threads: the handlers run on the player's own threads, never on the
// engine's main thread: the video handler on the render thread, the audio
// handler on the audio decode thread (while the player's state lock is
// held: keep it short), the state handler on whichever player thread meets
// the event (the first-frame report 100 on the thread that calls
// ReceiveStream.UpdateVideoImage), last-pts on the receive, video decode or
// render thread, SEI on the SEI task's thread. Do not touch engine objects
// (textures, GameObjects, components) there: copy the data and hand it to
// the main thread. Data pointers are valid only during the call.
//
// Stop (or Dispose) from a host thread returns once the player's threads
// have ended: no handler runs after it. From inside a handler it returns at
// once; the player is stopped and freed on a pool thread, handlers already
// running on other player threads finish and no new one starts
// (WaitUntilReleased tells when it is gone).
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;

namespace Qor
{
    public enum PlayerState
    {
        Ready = 0,
        Playing = 1,
        Stopped = 2, // tearing down
        Paused = 4,  // also after PlayFinished
    }

    // Codes of MediaPlayer.Create and of the state handler. Other negative
    // codes are the reader's or FFmpeg's own.
    public enum PlayerCode
    {
        FirstFrame = 100,      // the first picture was drawn into the texture
        PlayFinished = 101,    // the end of the input was shown; the player is paused
        Ok = 0,
        Generic = -1,          // no video stream, a reader or decoder failure; Create: not ready
        OpenInput = -2,        // the input could not be opened
        AudioDecoder = -6,
        VideoDecoder = -7,
        AudioOutput = -8,      // the sound device (SDL2) could not be opened
        EndOfInput = -9,       // the input ended or its timestamps broke
        InvalidParams = -10,   // a missing or too long URL or message, bad H.264 parameter sets
        ReadFailed = -11,      // a file player goes on reading
        NetworkPoor = -16,     // a live player goes on reconnecting
        DisplaySizeChanged = -18,
        VideoCodecChanged = -19,
        AudioEncoder = -20,
        VariableMessage = -21, // the variable-speed message was not understood
    }

    public enum CodecId
    {
        Unknown = -1,
        H264 = 0,
        Hevc = 1,
        Aac = 100,
        Mp3 = 101,
        Ac3 = 102,
    }

    // What a video frame's bytes hold.
    public enum FrameFormat
    {
        I420 = 0,           // Y, then U, then V (each half size), rows packed
        Rgba = 1,           // 4 bytes per pixel
        AndroidSurface = 2, // no pixels (never on this platform)
        Nv12 = 3,           // Y, then interleaved U/V (half height)
        Pcm16 = 101,
    }

    // Native callback types, as the header declares them.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void QorStateCallback(IntPtr stateUser, int sdkObject, int state, int code);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void QorVideoCallback(IntPtr userData, int sdkObject, IntPtr data, int format, int width, int height,
                                          int pts, int variablePts);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void QorAudioCallback(IntPtr userData, int sdkObject, IntPtr data, int size, int pts,
                                          int variablePts);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void QorLastPtsCallback(IntPtr userData, int sdkObject, int pts, int variablePts);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void QorSeiCallback(IntPtr userData, int sdkObject, IntPtr data, int size);

    // The exports as the library has them. Callbacks are function pointers
    // (IntPtr.Zero: none); texts are zero-terminated UTF-8.
    public static class MediaPlayerNative
    {
        public const string Library = "QorReceiver";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_Create(out IntPtr player, byte[] url, int timeoutMs, IntPtr stateCallback,
                                                    IntPtr stateUser, IntPtr videoCallback, IntPtr audioCallback,
                                                    IntPtr lastPtsCallback, IntPtr seiCallback, byte[] variableMsg,
                                                    IntPtr userData, byte noAudioOutput, int sdkObject, byte isResample,
                                                    byte isExport);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_GetVideoInfo(IntPtr player, out int width, out int height, out double fps);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_GetAudioInfo(IntPtr player, out int samplerate, out int channels,
                                                          out int bits);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_GetVideoCodeId(IntPtr player);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_GetAudioCodeId(IntPtr player);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_SetAndroidSurfaceForVideoDecoder(IntPtr player, IntPtr surface);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_UpdateVariableMsg(IntPtr player, byte[] msg);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_setCutLastPts(IntPtr player, long pts);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_Stop(IntPtr player);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_SetLiveMaxDelay(IntPtr player, int ms);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_GetFileDuration(IntPtr player, out int ms);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_GetCurrentPosition(IntPtr player, out int ms);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_GetCurrentDownloadPosition(IntPtr player, out int value);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_GetCurrentState(IntPtr player, out int state);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_Seek(IntPtr player, int ms);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_Pause(IntPtr player);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_Resume(IntPtr player);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int MediaPlayer_PushIOSHomeKey(IntPtr player);

        // The two hardware-decoder-info stubs carry C++ decorated names
        // that differ per platform. Nothing is read or written: -1 for
        // acceptable arguments (non-null, size >= 100), else -10.
        public static int MediaPlayer_GetHardwareDecoderInfo(byte[] buffer, int size)
        {
            return NativePlatform.IsWindows ? Win.GetHardwareDecoderInfo(buffer, size)
                                            : Itanium.GetHardwareDecoderInfo(buffer, size);
        }

        public static int MediaPlayer_SetHardwareDecoderInfo(IntPtr obj, byte[] buffer, int size)
        {
            return NativePlatform.IsWindows ? Win.SetHardwareDecoderInfo(obj, buffer, size)
                                            : Itanium.SetHardwareDecoderInfo(obj, buffer, size);
        }

        private static class Win
        {
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "?MediaPlayer_GetHardwareDecoderInfo@@YAHPEADH@Z")]
            internal static extern int GetHardwareDecoderInfo(byte[] buffer, int size);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "?MediaPlayer_SetHardwareDecoderInfo@@YAHPEAXPEADH@Z")]
            internal static extern int SetHardwareDecoderInfo(IntPtr obj, byte[] buffer, int size);
        }

        private static class Itanium
        {
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "_Z34MediaPlayer_GetHardwareDecoderInfoPci")]
            internal static extern int GetHardwareDecoderInfo(byte[] buffer, int size);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "_Z34MediaPlayer_SetHardwareDecoderInfoPvPci")]
            internal static extern int SetHardwareDecoderInfo(IntPtr obj, byte[] buffer, int size);
        }

        // The receive-stream API: one process-wide player without a handle.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_Start(byte[] url, int timeoutMs, IntPtr cb0, IntPtr cb1,
                                                        IntPtr stateCallback, IntPtr stateUser);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_Stop();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_SetVideoDecodeCallback(IntPtr callback, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_GetVideoInfo(out int width, out int height, out double fps);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_SetVideoTextureForDisplay(IntPtr texture, int rendererType);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_UpdateVideoImage();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_SetLiveMaxDelay(int ms);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_GetFileDuration(out int ms);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_GetCurrentPosition(out int ms);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_GetCurrentDownloadPosition(out int value);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_GetCurrentState(out int state);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_Seek(int ms);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_Pause();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_Resume();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QORReceiveStream_PushIOSHomeKey();
    }

    // One decoded picture, valid only during the handler's call.
    public struct VideoFrame
    {
        public IntPtr Data;
        public FrameFormat Format;
        public int Width;
        public int Height;
        public int Pts;         // microseconds, low 32 bits
        public int VariablePts; // the variable-speed timeline's

        public int Length
        {
            get
            {
                switch (Format)
                {
                    case FrameFormat.Rgba: return Width * Height * 4;
                    case FrameFormat.I420:
                    case FrameFormat.Nv12: return Width * Height * 3 / 2;
                    default: return 0;
                }
            }
        }

        public byte[] ToArray()
        {
            return NativeText.CopyBytes(Data, Length);
        }

        public void CopyTo(byte[] destination)
        {
            if (destination == null) throw new ArgumentNullException("destination");
            int n = Math.Min(destination.Length, Length);
            if (n > 0 && Data != IntPtr.Zero) Marshal.Copy(Data, destination, 0, n);
        }
    }

    // One packet of compressed sound: the input's own packet (AAC, MP3,
    // AC-3), or the sound re-encoded as AAC when the player was made with
    // Resample. Valid only during the handler's call.
    public struct AudioBlock
    {
        public IntPtr Data;
        public int Size;
        public int Pts;
        public int VariablePts;

        public byte[] ToArray()
        {
            return NativeText.CopyBytes(Data, Size);
        }
    }

    public struct AudioInfo
    {
        public int SampleRate;
        public int Channels;
        public int Bits;
    }

    public delegate void PlayerStateHandler(MediaPlayer player, PlayerState state, int code);
    public delegate void VideoFrameHandler(MediaPlayer player, VideoFrame frame);
    public delegate void AudioBlockHandler(MediaPlayer player, AudioBlock block);
    public delegate void LastPtsHandler(MediaPlayer player, int pts, int variablePts);
    public delegate void SeiHandler(MediaPlayer player, byte[] payload);

    public sealed class MediaPlayerOptions
    {
        public int TimeoutMs = 10000;       // the reader's time-out (whole seconds count)
        public string VariableMessage;      // variable-speed JSON, or null
        public bool NoAudioOutput;          // no sound device: sound only reaches OnAudio
        public int SdkObject;               // echoed to the native callbacks
        public bool Resample;               // OnAudio gets the sound re-encoded as stereo AAC
        public bool Export;                 // frames handed on without pacing

        // Handlers; those left null are not registered with the library.
        public PlayerStateHandler OnState;
        public VideoFrameHandler OnVideoFrame;
        public AudioBlockHandler OnAudio;
        public LastPtsHandler OnLastPts;
        public SeiHandler OnSei;
    }

    // What the static entry points below route a native callback to: the
    // user pointer of every callback holds a GCHandle of one of these.
    internal abstract class PlayerCallbackTarget
    {
        // Set when a stop was asked for: callbacks that still arrive are
        // dropped here.
        internal volatile bool Closed;

        internal virtual void State(int state, int code) { }
        internal virtual void Video(VideoFrame frame) { }
        internal virtual void Audio(AudioBlock block) { }
        internal virtual void LastPts(int pts, int variablePts) { }
        internal virtual void Sei(byte[] payload) { }

        internal static PlayerCallbackTarget From(IntPtr user)
        {
            if (user == IntPtr.Zero) return null;
            PlayerCallbackTarget target = GCHandle.FromIntPtr(user).Target as PlayerCallbackTarget;
            return target == null || target.Closed ? null : target;
        }
    }

    // The static entry points handed to the library. Their delegates live in
    // static fields for the life of the process, so no collection can take
    // a function pointer the library still holds.
    internal static class PlayerCallbacks
    {
        private static readonly QorStateCallback s_state = OnState;
        private static readonly QorVideoCallback s_video = OnVideo;
        private static readonly QorAudioCallback s_audio = OnAudio;
        private static readonly QorLastPtsCallback s_lastPts = OnLastPts;
        private static readonly QorSeiCallback s_sei = OnSei;

        internal static readonly IntPtr State = Marshal.GetFunctionPointerForDelegate(s_state);
        internal static readonly IntPtr Video = Marshal.GetFunctionPointerForDelegate(s_video);
        internal static readonly IntPtr Audio = Marshal.GetFunctionPointerForDelegate(s_audio);
        internal static readonly IntPtr LastPts = Marshal.GetFunctionPointerForDelegate(s_lastPts);
        internal static readonly IntPtr Sei = Marshal.GetFunctionPointerForDelegate(s_sei);

        [AOT.MonoPInvokeCallback(typeof(QorStateCallback))]
        private static void OnState(IntPtr user, int sdkObject, int state, int code)
        {
            NativeCallbacks.Run(user, new KeyValuePair<int, int>(state, code), (u, v) =>
            {
                PlayerCallbackTarget target = PlayerCallbackTarget.From(u);
                if (target != null) target.State(v.Key, v.Value);
            });
        }

        [AOT.MonoPInvokeCallback(typeof(QorVideoCallback))]
        private static void OnVideo(IntPtr user, int sdkObject, IntPtr data, int format, int width, int height, int pts,
                                    int variablePts)
        {
            VideoFrame frame = new VideoFrame();
            frame.Data = data;
            frame.Format = (FrameFormat)format;
            frame.Width = width;
            frame.Height = height;
            frame.Pts = pts;
            frame.VariablePts = variablePts;
            NativeCallbacks.Run(user, frame, (u, f) =>
            {
                PlayerCallbackTarget target = PlayerCallbackTarget.From(u);
                if (target != null) target.Video(f);
            });
        }

        [AOT.MonoPInvokeCallback(typeof(QorAudioCallback))]
        private static void OnAudio(IntPtr user, int sdkObject, IntPtr data, int size, int pts, int variablePts)
        {
            AudioBlock block = new AudioBlock();
            block.Data = data;
            block.Size = size;
            block.Pts = pts;
            block.VariablePts = variablePts;
            NativeCallbacks.Run(user, block, (u, b) =>
            {
                PlayerCallbackTarget target = PlayerCallbackTarget.From(u);
                if (target != null) target.Audio(b);
            });
        }

        [AOT.MonoPInvokeCallback(typeof(QorLastPtsCallback))]
        private static void OnLastPts(IntPtr user, int sdkObject, int pts, int variablePts)
        {
            NativeCallbacks.Run(user, new KeyValuePair<int, int>(pts, variablePts), (u, v) =>
            {
                PlayerCallbackTarget target = PlayerCallbackTarget.From(u);
                if (target != null) target.LastPts(v.Key, v.Value);
            });
        }

        [AOT.MonoPInvokeCallback(typeof(QorSeiCallback))]
        private static void OnSei(IntPtr user, int sdkObject, IntPtr data, int size)
        {
            NativeCallbacks.Run(user, new KeyValuePair<IntPtr, int>(data, size), (u, v) =>
            {
                PlayerCallbackTarget target = PlayerCallbackTarget.From(u);
                if (target != null) target.Sei(NativeText.CopyBytes(v.Key, v.Value));
            });
        }
    }

    // The handlers of one MediaPlayer. It holds its player weakly: a player
    // the script no longer references is stopped by its handle's finalizer.
    internal sealed class PlayerRouter : PlayerCallbackTarget
    {
        private readonly WeakReference<MediaPlayer> m_player;
        private readonly PlayerStateHandler m_onState;
        private readonly VideoFrameHandler m_onVideo;
        private readonly AudioBlockHandler m_onAudio;
        private readonly LastPtsHandler m_onLastPts;
        private readonly SeiHandler m_onSei;
        private readonly ManualResetEvent m_released = new ManualResetEvent(false);

        internal PlayerRouter(MediaPlayer player, MediaPlayerOptions options)
        {
            m_player = new WeakReference<MediaPlayer>(player);
            m_onState = options.OnState;
            m_onVideo = options.OnVideoFrame;
            m_onAudio = options.OnAudio;
            m_onLastPts = options.OnLastPts;
            m_onSei = options.OnSei;
        }

        internal ManualResetEvent Released { get { return m_released; } }

        private MediaPlayer Player
        {
            get
            {
                MediaPlayer player;
                return m_player.TryGetTarget(out player) ? player : null;
            }
        }

        internal override void State(int state, int code)
        {
            MediaPlayer player = Player;
            if (player != null && m_onState != null) m_onState(player, (PlayerState)state, code);
        }

        internal override void Video(VideoFrame frame)
        {
            MediaPlayer player = Player;
            if (player != null && m_onVideo != null) m_onVideo(player, frame);
        }

        internal override void Audio(AudioBlock block)
        {
            MediaPlayer player = Player;
            if (player != null && m_onAudio != null) m_onAudio(player, block);
        }

        internal override void LastPts(int pts, int variablePts)
        {
            MediaPlayer player = Player;
            if (player != null && m_onLastPts != null) m_onLastPts(player, pts, variablePts);
        }

        internal override void Sei(byte[] payload)
        {
            MediaPlayer player = Player;
            if (player != null && m_onSei != null) m_onSei(player, payload);
        }
    }

    // A player handle: MediaPlayer_Stop runs once, when the last call using
    // the handle has returned, and the routing GCHandle is freed only after
    // that stop has returned, when no callback can come any more.
    public sealed class PlayerHandle : SafeHandle
    {
        private GCHandle m_router;
        private PlayerRouter m_target;

        public PlayerHandle() : base(IntPtr.Zero, true) { }

        internal PlayerHandle(GCHandle router, PlayerRouter target) : base(IntPtr.Zero, true)
        {
            m_router = router;
            m_target = target;
        }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        internal void Attach(IntPtr player)
        {
            SetHandle(player);
        }

        protected override bool ReleaseHandle()
        {
            IntPtr player = handle;
            GCHandle router = m_router;
            PlayerRouter target = m_target;
            if (target != null) target.Closed = true;
            // On one of the player's own threads the stop could not wait for
            // them: it is finished on a pool thread instead.
            if (NativeCallbacks.OnCallbackThread)
                Deferred.Run(delegate { Finish(player, router, target); });
            else
                Finish(player, router, target);
            return true;
        }

        private static void Finish(IntPtr player, GCHandle router, PlayerRouter target)
        {
            MediaPlayerNative.MediaPlayer_Stop(player);
            if (router.IsAllocated) router.Free();
            if (target != null) target.Released.Set();
        }
    }

    // One player of the handle API.
    public sealed class MediaPlayer : IDisposable
    {
        private readonly PlayerRouter m_router;
        private readonly PlayerHandle m_handle;
        private readonly object m_attachLock = new object();
        private bool m_attached;       // guarded by m_attachLock
        private bool m_stopRequested;  // guarded by m_attachLock

        private MediaPlayer(MediaPlayerOptions options, out GCHandle router)
        {
            m_router = new PlayerRouter(this, options);
            router = GCHandle.Alloc(m_router);
            m_handle = new PlayerHandle(router, m_router);
        }

        // Makes and starts a player for url: "file://<path>", http(s), rtmp,
        // rtsp, or "<ipv4>:<port>" for the camera's raw TCP stream. Throws
        // QorException with the code (-10: a missing or too long URL or
        // variable-speed message). Opening the input happens on the player's
        // thread; its failures arrive through OnState, possibly before
        // Create has returned.
        public static MediaPlayer Create(string url, MediaPlayerOptions options = null)
        {
            if (url == null) throw new ArgumentNullException("url");
            if (options == null) options = new MediaPlayerOptions();
            GCHandle router;
            MediaPlayer player = new MediaPlayer(options, out router);
            IntPtr user = GCHandle.ToIntPtr(router);
            IntPtr raw = IntPtr.Zero;
            int r;
            try
            {
                r = MediaPlayerNative.MediaPlayer_Create(
                    out raw, NativeText.Utf8(url), options.TimeoutMs,
                    options.OnState != null ? PlayerCallbacks.State : IntPtr.Zero, user,
                    options.OnVideoFrame != null ? PlayerCallbacks.Video : IntPtr.Zero,
                    options.OnAudio != null ? PlayerCallbacks.Audio : IntPtr.Zero,
                    options.OnLastPts != null ? PlayerCallbacks.LastPts : IntPtr.Zero,
                    options.OnSei != null ? PlayerCallbacks.Sei : IntPtr.Zero, NativeText.Utf8(options.VariableMessage),
                    user, (byte)(options.NoAudioOutput ? 1 : 0), options.SdkObject, (byte)(options.Resample ? 1 : 0),
                    (byte)(options.Export ? 1 : 0));
            }
            catch
            {
                // The library could not be called (not found): nothing was made.
                router.Free();
                player.m_handle.SetHandleAsInvalid();
                throw;
            }
            if (r < 0 || raw == IntPtr.Zero)
            {
                // No player thread was started: nothing can call back.
                player.m_router.Closed = true;
                router.Free();
                player.m_handle.SetHandleAsInvalid();
                player.m_router.Released.Set();
                throw new QorException("MediaPlayer_Create", r < 0 ? r : (int)PlayerCode.Generic);
            }
            bool stopNow;
            lock (player.m_attachLock)
            {
                player.m_handle.Attach(raw);
                player.m_attached = true;
                stopNow = player.m_stopRequested;
            }
            // A handler asked for a stop before Create returned.
            if (stopNow) player.m_handle.Dispose();
            return player;
        }

        public PlayerHandle Handle { get { return m_handle; } }

        // True once Stop or Dispose has been called.
        public bool IsStopped { get { return m_router.Closed; } }

        // Waits until the player is stopped and freed and no handler can run
        // any more (after a Stop from inside a handler); true when it is.
        public bool WaitUntilReleased(int timeoutMs)
        {
            return m_router.Released.WaitOne(timeoutMs);
        }

        // Stops the player and frees it (see the top of this file for where
        // it waits). A second call does nothing.
        public void Stop()
        {
            lock (m_attachLock)
            {
                m_router.Closed = true;
                if (!m_attached)
                {
                    m_stopRequested = true;
                    return;
                }
            }
            m_handle.Dispose();
        }

        public void Dispose()
        {
            Stop();
        }

        // Width, height and frame rate once the player has read the stream;
        // false before.
        public bool TryGetVideoInfo(out int width, out int height, out double fps)
        {
            IntPtr h;
            using (HandleUse.Of(m_handle, out h)) return MediaPlayerNative.MediaPlayer_GetVideoInfo(h, out width, out height, out fps) == 0;
        }

        // Zeros until the audio stream is known.
        public AudioInfo AudioInfo
        {
            get
            {
                AudioInfo info = new AudioInfo();
                IntPtr h;
                using (HandleUse.Of(m_handle, out h))
                    MediaPlayerNative.MediaPlayer_GetAudioInfo(h, out info.SampleRate, out info.Channels, out info.Bits);
                return info;
            }
        }

        private delegate int OutGetter(IntPtr player, out int value);

        // A getter's value, the handle held for the call.
        private int Query(OutGetter getter)
        {
            int value;
            IntPtr h;
            using (HandleUse.Of(m_handle, out h)) getter(h, out value);
            return value;
        }

        // An export's result, the handle held for the call.
        private int Call(Func<IntPtr, int> export)
        {
            IntPtr h;
            using (HandleUse.Of(m_handle, out h)) return export(h);
        }

        public CodecId VideoCodec { get { return (CodecId)Call(MediaPlayerNative.MediaPlayer_GetVideoCodeId); } }
        public CodecId AudioCodec { get { return (CodecId)Call(MediaPlayerNative.MediaPlayer_GetAudioCodeId); } }
        public PlayerState State { get { return (PlayerState)Query(MediaPlayerNative.MediaPlayer_GetCurrentState); } }
        public int DurationMs { get { return Query(MediaPlayerNative.MediaPlayer_GetFileDuration); } }
        public int PositionMs { get { return Query(MediaPlayerNative.MediaPlayer_GetCurrentPosition); } }

        // Microseconds, low 32 bits.
        public int DownloadPositionUs { get { return Query(MediaPlayerNative.MediaPlayer_GetCurrentDownloadPosition); } }

        // File and progressive players serve seeks; a negative time is ignored.
        public void Seek(int ms)
        {
            IntPtr h;
            using (HandleUse.Of(m_handle, out h)) MediaPlayerNative.MediaPlayer_Seek(h, ms);
        }

        public void Pause() { Call(MediaPlayerNative.MediaPlayer_Pause); }
        public void Resume() { Call(MediaPlayerNative.MediaPlayer_Resume); }

        // Live players: the largest delay behind the stream, in ms.
        public int SetLiveMaxDelay(int ms)
        {
            IntPtr h;
            using (HandleUse.Of(m_handle, out h)) return MediaPlayerNative.MediaPlayer_SetLiveMaxDelay(h, ms);
        }

        // Replaces the variable-speed ranges: 0, -1 (not a message of
        // ranges) or -21 (too many ranges or too long); a refused message
        // leaves the ranges in force.
        public int UpdateVariableMessage(string json)
        {
            IntPtr h;
            using (HandleUse.Of(m_handle, out h)) return MediaPlayerNative.MediaPlayer_UpdateVariableMsg(h, NativeText.Utf8(json));
        }

        public int SetCutLastPts(long pts)
        {
            IntPtr h;
            using (HandleUse.Of(m_handle, out h)) return MediaPlayerNative.MediaPlayer_setCutLastPts(h, pts);
        }
    }

    public delegate void ReceiveStateHandler(PlayerState state, int code);
    public delegate void ReceiveVideoHandler(VideoFrame frame);

    // The handlers of one receive-stream start.
    internal sealed class ReceiveSession : PlayerCallbackTarget
    {
        internal readonly ReceiveStateHandler OnState;
        internal volatile ReceiveVideoHandler OnVideo;
        internal GCHandle Self;

        internal ReceiveSession(ReceiveStateHandler onState)
        {
            OnState = onState;
            Self = GCHandle.Alloc(this);
        }

        // The session whose handler runs on this thread: a Stop from inside
        // a handler stops that player, even when its state callback comes
        // before Start has returned and made it the current one.
        [ThreadStatic] private static ReceiveSession t_running;
        internal static ReceiveSession Running { get { return t_running; } }

        internal override void State(int state, int code)
        {
            if (OnState == null) return;
            ReceiveSession outer = t_running;
            t_running = this;
            try { OnState((PlayerState)state, code); }
            finally { t_running = outer; }
        }

        internal override void Video(VideoFrame frame)
        {
            ReceiveVideoHandler handler = OnVideo;
            if (handler == null) return;
            ReceiveSession outer = t_running;
            t_running = this;
            try { handler(frame); }
            finally { t_running = outer; }
        }

        // Once the library can no longer call back with this session.
        internal void Free()
        {
            Closed = true;
            if (Self.IsAllocated) Self.Free();
        }
    }

    // The one process-wide player that draws into an engine texture.
    //
    //   Qor.ReceiveStream.Start("file:///videos/pano.mp4", 10000, (state, code) => lastCode = code);
    //   Qor.ReceiveStream.SetVideoTextureForDisplay(texture.GetNativeTexturePtr(), Qor.GfxRenderer.OpenGLCore);
    //   each frame, on the render thread:  Qor.ReceiveStream.UpdateVideoImage();
    //   Qor.ReceiveStream.Stop();
    //
    // The calls are serialised here, so Start and Stop never overlap another
    // call. Start may not be called from inside one of its handlers; Stop
    // there returns at once and finishes on a pool thread.
    public static class ReceiveStream
    {
        private static readonly object s_lock = new object();

        // Scripts reloaded (the engine's editor unloads their domain): the
        // player stops before its handlers' code goes. Players of the handle
        // API are stopped by their handles' finalizers then.
        static ReceiveStream()
        {
            AppDomain.CurrentDomain.DomainUnload += (sender, e) => Stop();
        }
        // Written under s_lock; read without it inside handlers, which must
        // never wait for the lock (a Stop holding it waits for their thread).
        private static volatile ReceiveSession s_current;

        // Starts the player for url, replacing (stopping and releasing) the
        // one that runs: 0, -10 (URL), -1. onState runs on the player's
        // threads (code 100 on the thread that calls UpdateVideoImage).
        public static int Start(string url, int timeoutMs, ReceiveStateHandler onState)
        {
            if (NativeCallbacks.OnCallbackThread)
                throw new InvalidOperationException("ReceiveStream.Start from inside a player callback");
            lock (s_lock)
            {
                ReceiveSession session = new ReceiveSession(onState);
                ReceiveSession previous = s_current;
                if (previous != null) previous.Closed = true;
                int r = MediaPlayerNative.QORReceiveStream_Start(NativeText.Utf8(url), timeoutMs, IntPtr.Zero, IntPtr.Zero,
                                                                 onState != null ? PlayerCallbacks.State : IntPtr.Zero,
                                                                 GCHandle.ToIntPtr(session.Self));
                // The start has stopped the previous player and waited for
                // its threads.
                if (previous != null) previous.Free();
                s_current = session;
                return r;
            }
        }

        // Stops and releases the player; 0 (also without one).
        public static int Stop()
        {
            if (NativeCallbacks.OnCallbackThread)
            {
                ReceiveSession session = ReceiveSession.Running ?? s_current;
                if (session == null) return 0;
                session.Closed = true;
                Deferred.Run(delegate { StopSession(session); });
                return 0;
            }
            lock (s_lock)
            {
                int r = MediaPlayerNative.QORReceiveStream_Stop();
                if (s_current != null) s_current.Free();
                s_current = null;
                return r;
            }
        }

        private static void StopSession(ReceiveSession session)
        {
            lock (s_lock)
            {
                // A later Start has already stopped this player and waited.
                if (s_current == session)
                {
                    MediaPlayerNative.QORReceiveStream_Stop();
                    s_current = null;
                }
                session.Free();
            }
        }

        // The frames the player's render thread takes (the update call takes
        // the others); null removes the handler. -1 without a player.
        public static int SetVideoDecodeCallback(ReceiveVideoHandler handler)
        {
            bool taken = false;
            try
            {
                if (!NativeCallbacks.OnCallbackThread) Monitor.Enter(s_lock, ref taken);
                ReceiveSession session = s_current;
                if (session == null) return -1;
                session.OnVideo = handler;
                return MediaPlayerNative.QORReceiveStream_SetVideoDecodeCallback(
                    handler != null ? PlayerCallbacks.Video : IntPtr.Zero, GCHandle.ToIntPtr(session.Self));
            }
            finally
            {
                if (taken) Monitor.Exit(s_lock);
            }
        }

        // The calls below pass straight through, serialised against Start
        // and Stop (not from inside a handler, where the player cannot be
        // replaced under the call).
        private struct Guard : IDisposable
        {
            private bool m_taken;

            internal static Guard Take()
            {
                Guard guard = new Guard();
                if (!NativeCallbacks.OnCallbackThread) Monitor.Enter(s_lock, ref guard.m_taken);
                return guard;
            }

            public void Dispose()
            {
                if (m_taken) Monitor.Exit(s_lock);
                m_taken = false;
            }
        }

        public static bool TryGetVideoInfo(out int width, out int height, out double fps)
        {
            using (Guard.Take()) return MediaPlayerNative.QORReceiveStream_GetVideoInfo(out width, out height, out fps) == 0;
        }

        // texture: a GL texture name (in the pointer's low 32 bits), an
        // ID3D11Texture2D* or an IDirect3DTexture9*, as the engine's
        // Texture.GetNativeTexturePtr gives it. Never waits.
        public static int SetVideoTextureForDisplay(IntPtr texture, GfxRenderer renderer)
        {
            using (Guard.Take()) return MediaPlayerNative.QORReceiveStream_SetVideoTextureForDisplay(texture, (int)renderer);
        }

        // On the thread that owns the graphics context, once per frame:
        // draws the frame that became due, if any. 0; -12 when the player
        // is neither playing nor paused; -1 without a player.
        public static int UpdateVideoImage()
        {
            using (Guard.Take()) return MediaPlayerNative.QORReceiveStream_UpdateVideoImage();
        }

        public static int SetLiveMaxDelay(int ms)
        {
            using (Guard.Take()) return MediaPlayerNative.QORReceiveStream_SetLiveMaxDelay(ms);
        }

        public static int GetFileDuration(out int ms)
        {
            using (Guard.Take()) return MediaPlayerNative.QORReceiveStream_GetFileDuration(out ms);
        }

        public static int GetCurrentPosition(out int ms)
        {
            using (Guard.Take()) return MediaPlayerNative.QORReceiveStream_GetCurrentPosition(out ms);
        }

        public static int GetCurrentDownloadPosition(out int microseconds)
        {
            using (Guard.Take()) return MediaPlayerNative.QORReceiveStream_GetCurrentDownloadPosition(out microseconds);
        }

        public static int GetCurrentState(out PlayerState state)
        {
            int value;
            int r;
            using (Guard.Take()) r = MediaPlayerNative.QORReceiveStream_GetCurrentState(out value);
            state = (PlayerState)value;
            return r;
        }

        public static int Seek(int ms)
        {
            using (Guard.Take()) return MediaPlayerNative.QORReceiveStream_Seek(ms);
        }

        public static int Pause()
        {
            using (Guard.Take()) return MediaPlayerNative.QORReceiveStream_Pause();
        }

        public static int Resume()
        {
            using (Guard.Take()) return MediaPlayerNative.QORReceiveStream_Resume();
        }
    }
}
