// The live-stream plug-in through the bindings: once with an interface
// registry made here and no graphics device, once inside the engine host
// (a render thread with a headless OpenGL context) on a live RTMP stream.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Qor;

namespace QorBindingsTests
{
    // An engine interface registry in unmanaged memory, as the engine hands
    // it to UnityPluginLoad: GetInterface, and a graphics interface that
    // reports no device (renderer 4) and records the device callbacks.
    static class ScriptRegistry
    {
        [StructLayout(LayoutKind.Sequential)]
        public struct InterfaceGuid
        {
            public ulong High;
            public ulong Low;
        }

        public const ulong GraphicsHigh = 0x7CBA0A9CA4DDB544UL;
        public const ulong GraphicsLow = 0x8C5AD4926EB17B11UL;

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate IntPtr GetInterfaceFn(InterfaceGuid guid);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int GetRendererFn();

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate void DeviceCallbackFn(IntPtr callback);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int ReserveFn(int count);

        static readonly GetInterfaceFn s_getInterface = GetInterface;
        static readonly GetRendererFn s_getRenderer = GetRenderer;
        static readonly DeviceCallbackFn s_register = Register;
        static readonly DeviceCallbackFn s_unregister = Unregister;
        static readonly ReserveFn s_reserve = Reserve;

        // Both live for the rest of the process: the plug-in keeps them.
        public static readonly IntPtr Registry;
        static readonly IntPtr s_graphics;

        public static int GraphicsAsked, RendererAsked;
        public static IntPtr Registered, Unregistered;

        static ScriptRegistry()
        {
            s_graphics = Marshal.AllocHGlobal(4 * IntPtr.Size);
            Marshal.WriteIntPtr(s_graphics, 0 * IntPtr.Size, Marshal.GetFunctionPointerForDelegate(s_getRenderer));
            Marshal.WriteIntPtr(s_graphics, 1 * IntPtr.Size, Marshal.GetFunctionPointerForDelegate(s_register));
            Marshal.WriteIntPtr(s_graphics, 2 * IntPtr.Size, Marshal.GetFunctionPointerForDelegate(s_unregister));
            Marshal.WriteIntPtr(s_graphics, 3 * IntPtr.Size, Marshal.GetFunctionPointerForDelegate(s_reserve));
            Registry = Marshal.AllocHGlobal(IntPtr.Size);
            Marshal.WriteIntPtr(Registry, Marshal.GetFunctionPointerForDelegate(s_getInterface));
        }

        [AOT.MonoPInvokeCallback(typeof(GetInterfaceFn))]
        static IntPtr GetInterface(InterfaceGuid guid)
        {
            if (guid.High != GraphicsHigh || guid.Low != GraphicsLow) return IntPtr.Zero;
            Interlocked.Increment(ref GraphicsAsked);
            return s_graphics;
        }

        [AOT.MonoPInvokeCallback(typeof(GetRendererFn))]
        static int GetRenderer()
        {
            Interlocked.Increment(ref RendererAsked);
            return (int)GfxRenderer.Null;
        }

        [AOT.MonoPInvokeCallback(typeof(DeviceCallbackFn))]
        static void Register(IntPtr callback) { Registered = callback; }

        [AOT.MonoPInvokeCallback(typeof(DeviceCallbackFn))]
        static void Unregister(IntPtr callback) { Unregistered = callback; }

        [AOT.MonoPInvokeCallback(typeof(ReserveFn))]
        static int Reserve(int count) { return 1; }
    }

    static class TidewireTests
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate void RenderEvent(int eventId);

        const string Unreachable = "rtmp://127.0.0.1:1/live/none";

        // Releases the receiver and waits until the plug-in has taken it out
        // of its slot (GetState answers 0, 0 without a receiver).
        static void ReleaseAndWait()
        {
            Tidewire.Release();
            Wait.For(() =>
            {
                TidewireStatus s = Tidewire.GetState();
                return s.State == TidewireReceiverState.Ended && s.Error == 0;
            }, "the release taken up");
        }

        [Test]
        static void RegistryInitAndReleaseWithoutAGraphicsDevice()
        {
            TidewireNative.UnityPluginLoad(ScriptRegistry.Registry);
            Check.True(ScriptRegistry.GraphicsAsked >= 1, "the plug-in asked for the graphics interface");
            Check.True(ScriptRegistry.Registered != IntPtr.Zero, "a device callback registered");
            Check.True(ScriptRegistry.RendererAsked >= 1, "the renderer read at the initialize event");
            IntPtr render = Tidewire.RenderEventFunc;
            Check.True(render != IntPtr.Zero, "render-event function");
            RenderEvent renderEvent = Marshal.GetDelegateForFunctionPointer<RenderEvent>(render);
            renderEvent(0);
            renderEvent(Tidewire.UpdateTextureEvent);  // no receiver: nothing to draw

            int streamInfo = 0;
            TidewireHandlers handlers = new TidewireHandlers { StreamInfo = (info, n, w, h) => streamInfo++ };
            Check.Equal(0, Tidewire.Init(Unreachable, handlers), "init");
            Gc.Between();
            Check.Equal(-1, Tidewire.Init(Unreachable, handlers), "a second init");
            Check.Equal(-1, TidewireNative.Init(NativeTextBytes(Unreachable), 0, false, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero,
                                                IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero),
                        "the plug-in refuses a second receiver too");
            Wait.For(() => Tidewire.GetState().State == TidewireReceiverState.Connecting, "connecting");
            Check.True(Tidewire.IsDecoding, "no decoders yet: decoding");
            Check.Equal(TidewireVideoCodec.H264, Tidewire.VideoCodec, "codec before the stream is known");
            float[] buffer = Enumerable.Repeat(0.5f, 256).ToArray();
            Tidewire.CopyAudioData(buffer, 2);
            Check.True(buffer.All(f => f == 0.5f), "no sound yet: the buffer is untouched");
            Tidewire.DiscardAudio();
            renderEvent(Tidewire.UpdateTextureEvent);

            ReleaseAndWait();
            Tidewire.Release();
            Check.Equal(0, Tidewire.Init(Unreachable, handlers), "init after the release");
            ReleaseAndWait();
            Check.Equal(0, streamInfo, "no stream, no stream info");
            Check.Equal(0, Tidewire.StreamBitrate, "no receiver: bitrate 0");
            Check.Equal(false, Tidewire.IsDecoding, "no receiver: not decoding");

            TidewireNative.UnityPluginUnload();
            Check.Equal(ScriptRegistry.Registered, ScriptRegistry.Unregistered, "the device callback unregistered");
        }

        static byte[] NativeTextBytes(string text)
        {
            return System.Text.Encoding.UTF8.GetBytes(text + "\0");
        }

        [Test]
        static void PlaysALiveStreamInsideTheEngineHost()
        {
            string url = TestHost.LiveStart(0, Media.LiveClip());
            Check.True(url.Length > 0, "a live stream: " + TestHost.LastError);
            try
            {
                string plugin = Path.Combine(Media.BuildDir, "lib", "libTidewire.so");
                Check.Equal(1, TestHost.qor_test_engine_start(plugin), "engine host: " + TestHost.LastError);
                Wait.For(() => TestHost.qor_test_engine_render_events() > 0, "render events");
                Check.Equal(1, TestHost.qor_test_engine_device_callback_registered(), "the plug-in registered with the engine");

                object gate = new object();
                List<SubStreamTextures> textures = new List<SubStreamTextures>();
                int[] info = null;
                int rate = 0, channels = 0;
                TidewireHandlers handlers = new TidewireHandlers
                {
                    StreamInfo = (extra, n, w, h) => { lock (gate) info = new[] { extra == null ? -1 : extra.Length, n, w, h }; },
                    Texture = t => { lock (gate) textures.Add(t); },
                    AudioConfig = (r, c) => { lock (gate) { rate = r; channels = c; } },
                };
                Check.Equal(0, Tidewire.Init(url, handlers), "init");
                handlers = null;
                Gc.Between();
                Wait.For(() => Tidewire.GetDebugInfo().FramesShown > 10, "pictures uploaded by the render events", 120000);
                lock (gate)
                {
                    Check.True(textures.Count >= 1, "the texture callback");
                    Check.Equal(0, textures[0].Index, "sub-stream");
                    Check.Equal(320, textures[0].Width, "texture width");
                    Check.Equal(240, textures[0].Height, "texture height");
                    Check.True(info != null, "the stream-info callback");
                    Check.Equal("-1,1,320,240", string.Join(",", info), "stream info (no extra information, one sub-stream)");
                    Check.Equal(48000, rate, "sample rate");
                    Check.Equal(1, channels, "channels");
                }
                int tw, th;
                TestHost.qor_test_engine_texture_size((uint)textures[0].Y, out tw, out th);
                Check.Equal(320 * 240, tw * th, "the Y texture on the render thread");
                Check.Equal(TidewireVideoCodec.H264, Tidewire.VideoCodec, "codec");

                // The host's audio thread, played here: a pull fills the
                // whole buffer once pictures are shown.
                float[] sound = new float[2048];
                Wait.For(() =>
                {
                    for (int i = 0; i < sound.Length; ++i) sound[i] = float.NaN;
                    Tidewire.CopyAudioData(sound, 2);
                    return !float.IsNaN(sound[0]);
                }, "sound pulled");
                Check.True(sound.All(f => !float.IsNaN(f) && f >= -1.01f && f <= 1.01f), "every value filled, in range");
                Check.True(sound.Any(f => f != 0), "a tone, not silence");
                Wait.For(() => Tidewire.IsDecoding, "decoding");
                Wait.For(() => Tidewire.StreamBitrate > 0, "an input rate");
                Check.Equal(TidewireReceiverState.Receiving, Tidewire.GetState().State, "data flowing");

                ReleaseAndWait();

                // Release from inside a handler returns there; the next Init
                // succeeds once the plug-in has taken the release up.
                int released = 0;
                Check.Equal(0, Tidewire.Init(url, new TidewireHandlers
                {
                    AudioConfig = (r, c) => { Tidewire.Release(); Volatile.Write(ref released, 1); },
                }), "init");
                Wait.For(() => Volatile.Read(ref released) == 1, "release inside the audio-config handler", 120000);
                Wait.For(() => Tidewire.Init(url, new TidewireHandlers()) == 0, "init after that release");
                ReleaseAndWait();
            }
            finally
            {
                Tidewire.Release();
                TestHost.qor_test_engine_stop();
                TestHost.qor_test_live_stop();
            }
        }
    }
}
