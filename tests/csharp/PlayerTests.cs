// The player core through the bindings: MediaPlayer (handles) and
// ReceiveStream (the process-wide player drawn into a texture).
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading;
using Qor;

namespace QorBindingsTests
{
    // What a player's handlers saw, from whichever threads they ran on.
    sealed class PlayerRecord
    {
        readonly object m_lock = new object();
        readonly List<int> m_codes = new List<int>();
        readonly List<byte[]> m_sei = new List<byte[]>();
        int m_frames, m_lastPts, m_afterStop, m_audioPackets, m_badPackets;
        long m_audioBytes;
        VideoFrame m_firstFrame;
        byte[] m_firstPixels;
        volatile bool m_stopped;

        public int Frames { get { return Volatile.Read(ref m_frames); } }
        public long AudioBytes { get { return Interlocked.Read(ref m_audioBytes); } }
        public int AudioPackets { get { return Volatile.Read(ref m_audioPackets); } }
        public int BadPackets { get { return Volatile.Read(ref m_badPackets); } }
        public int LastPtsCalls { get { return Volatile.Read(ref m_lastPts); } }
        public int CallsAfterStop { get { return Volatile.Read(ref m_afterStop); } }
        public VideoFrame FirstFrame { get { lock (m_lock) return m_firstFrame; } }
        public byte[] FirstPixels { get { lock (m_lock) return m_firstPixels; } }
        public int[] Codes { get { lock (m_lock) return m_codes.ToArray(); } }
        public byte[][] Sei { get { lock (m_lock) return m_sei.ToArray(); } }
        public bool Finished { get { return Codes.Contains((int)PlayerCode.PlayFinished); } }

        // From here on every handler call is one too many.
        public void StopReturned() { m_stopped = true; }

        void Seen()
        {
            if (m_stopped) Interlocked.Increment(ref m_afterStop);
        }

        public MediaPlayerOptions Options(bool sound)
        {
            return new MediaPlayerOptions
            {
                NoAudioOutput = !sound,
                SdkObject = 77,
                OnState = (p, state, code) => { Seen(); lock (m_lock) m_codes.Add(code); },
                OnVideoFrame = (p, frame) =>
                {
                    Seen();
                    if (Interlocked.Increment(ref m_frames) == 1)
                        lock (m_lock)
                        {
                            m_firstFrame = frame;
                            m_firstPixels = frame.ToArray();
                        }
                },
                OnAudio = (p, block) =>
                {
                    Seen();
                    Interlocked.Increment(ref m_audioPackets);
                    Interlocked.Add(ref m_audioBytes, block.Size);
                    // An AAC packet of 1024 samples of one channel.
                    if (block.Size <= 0 || block.Size > 1536 || block.ToArray().Length != block.Size)
                        Interlocked.Increment(ref m_badPackets);
                },
                OnLastPts = (p, pts, variablePts) => { Seen(); Interlocked.Increment(ref m_lastPts); },
                OnSei = (p, payload) => { Seen(); lock (m_lock) m_sei.Add(payload); },
            };
        }
    }

    static class PlayerTests
    {
        static long FileSize(string path)
        {
            return path != null && File.Exists(path) ? new FileInfo(path).Length : 0;
        }

        [Test]
        static void PlaysAGeneratedClipAndCountsPicturesAndSound()
        {
            // SDL's disk driver writes the sound into this file, made anew by
            // each player that opens the sound device.
            string disk = Environment.GetEnvironmentVariable("SDL_DISKAUDIOFILE");
            if (disk != null) File.Delete(disk);
            PlayerRecord record = new PlayerRecord();
            MediaPlayer player = MediaPlayer.Create("file://" + Media.SeiClip(), record.Options(true));
            try
            {
                // The handlers are referenced by nothing of the test's: the
                // binding keeps them while the player can call them.
                for (int i = 0; i < 3; ++i)
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
                Wait.For(() => record.Finished || record.Codes.Any(c => c < 0), "the end of play", 120000);
                Check.True(record.Codes.All(c => c >= 0), "no failure codes: " + string.Join(",", record.Codes));
                Gc.Between();

                int width, height;
                double fps;
                Check.True(player.TryGetVideoInfo(out width, out height, out fps), "video info");
                Check.Equal(320, width, "width");
                Check.Equal(240, height, "height");
                Check.Near(25.0, fps, 0.001, "fps");
                AudioInfo audio = player.AudioInfo;
                Check.Equal(48000, audio.SampleRate, "sample rate");
                Check.Equal(1, audio.Channels, "channels");
                Check.Equal(16, audio.Bits, "bits");
                Check.Equal(CodecId.H264, player.VideoCodec, "video codec");
                Check.Equal(CodecId.Aac, player.AudioCodec, "audio codec");
                Check.Equal(2000, player.DurationMs, "duration");
                Check.Equal(PlayerState.Paused, player.State, "paused at the end");

                // 50 pictures in the clip; a loaded machine may drop late ones.
                Check.True(record.Frames >= 25 && record.Frames <= 50, "pictures " + record.Frames);
                VideoFrame first = record.FirstFrame;
                Check.Equal(FrameFormat.I420, first.Format, "format");
                Check.Equal(320, first.Width, "frame width");
                Check.Equal(240, first.Height, "frame height");
                Check.Equal(320 * 240 * 3 / 2, record.FirstPixels.Length, "frame bytes copied");
                Check.True(record.FirstPixels.Any(b => b != 0), "a picture, not zeros");
                // The audio handler gets the stream's own AAC packets (2 s of
                // 48 kHz are 94 of 1024 samples) while the player plays.
                Check.True(record.AudioPackets >= 1 && record.AudioPackets <= 100, "sound packets " + record.AudioPackets);
                Check.Equal(0, record.BadPackets, "packets of an unexpected size");
                if (disk != null) Check.True(FileSize(disk) > 0, "SDL's disk driver wrote the sound");
                Check.True(record.LastPtsCalls >= 1, "last-pts callback");
                byte[][] sei = record.Sei;
                Check.True(sei.Length >= 1, "SEI payloads");
                Check.Equal(Media.SeiText + "\0", System.Text.Encoding.ASCII.GetString(sei[0]), "SEI payload");
            }
            finally
            {
                player.Stop();
                record.StopReturned();
            }
            Check.True(player.IsStopped, "stopped");
            Check.True(player.WaitUntilReleased(0), "released when Stop returned");
            Check.Equal(0, record.CallsAfterStop, "handler calls after Stop returned");
        }

        // Each handler stops its own player on its first call: the stop
        // returns there, the player is freed, and that handler is not
        // called again.
        [Test]
        static void StopFromInsideEachCallback()
        {
            string missing = "file://" + Path.Combine(Media.Dir, "missing.mp4");
            var cases = new[]
            {
                new { Name = "state", Url = missing, Set = (Action<MediaPlayerOptions, PlayerStateHandler>)((o, stop) => o.OnState = stop) },
                new { Name = "video", Url = "file://" + Media.Clip(), Set = (Action<MediaPlayerOptions, PlayerStateHandler>)((o, stop) => o.OnVideoFrame = (p, f) => stop(p, 0, 0)) },
                new { Name = "audio", Url = "file://" + Media.Clip(), Set = (Action<MediaPlayerOptions, PlayerStateHandler>)((o, stop) => o.OnAudio = (p, b) => stop(p, 0, 0)) },
                new { Name = "last pts", Url = "file://" + Media.Clip(), Set = (Action<MediaPlayerOptions, PlayerStateHandler>)((o, stop) => o.OnLastPts = (p, a, b) => stop(p, 0, 0)) },
                new { Name = "sei", Url = "file://" + Media.SeiClip(), Set = (Action<MediaPlayerOptions, PlayerStateHandler>)((o, stop) => o.OnSei = (p, s) => stop(p, 0, 0)) },
            };
            foreach (var c in cases)
            {
                int calls = 0, returned = 0;
                MediaPlayerOptions options = new MediaPlayerOptions { NoAudioOutput = true };
                c.Set(options, (p, s, code) =>
                {
                    if (Interlocked.Increment(ref calls) > 1) return;
                    p.Stop();
                    Gc.Between();
                    Volatile.Write(ref returned, 1);
                });
                MediaPlayer player = MediaPlayer.Create(c.Url, options);
                Gc.Between();
                Wait.For(() => Volatile.Read(ref returned) == 1, c.Name + ": Stop returned inside the handler");
                Check.True(player.WaitUntilReleased(60000), c.Name + ": the player was freed");
                Check.True(player.IsStopped, c.Name + ": stopped");
                Check.Equal(1, Volatile.Read(ref calls), c.Name + ": handler calls");
                Check.Throws<ObjectDisposedException>(() => { var s = player.State; }, c.Name + ": getter after the stop");
                player.Dispose();
            }
        }

        [Test]
        static void StopAndDisposeTwice()
        {
            PlayerRecord record = new PlayerRecord();
            MediaPlayer player = MediaPlayer.Create("file://" + Media.Clip(), record.Options(false));
            Wait.For(() => record.Frames > 0, "a picture");
            player.Stop();
            record.StopReturned();
            player.Stop();
            player.Dispose();
            player.Dispose();
            Check.True(player.WaitUntilReleased(0), "released");
            Check.Throws<ObjectDisposedException>(() => player.Pause(), "Pause after the stop");
            Check.Throws<ObjectDisposedException>(() => { var d = player.DurationMs; }, "a getter after the stop");
            Check.Equal(0, record.CallsAfterStop, "handler calls after Stop returned");
        }

        [Test]
        static void RefusedArguments()
        {
            Check.Throws<ArgumentNullException>(() => MediaPlayer.Create(null), "null url");
            QorException tooLong = Check.Throws<QorException>(
                () => MediaPlayer.Create("file://" + new string('a', 253), new MediaPlayerOptions { OnState = (p, s, c) => { } }),
                "a URL of 260 characters");
            Check.Equal((int)PlayerCode.InvalidParams, tooLong.Code, "code");
            QorException message = Check.Throws<QorException>(
                () => MediaPlayer.Create("file://" + Media.Clip(), new MediaPlayerOptions { VariableMessage = new string(' ', 260) }),
                "a variable-speed message of 260 characters");
            Check.Equal((int)PlayerCode.InvalidParams, message.Code, "code");
        }

        // The two stubs exported under decorated names, found per platform.
        [Test]
        static void HardwareDecoderInfoStubsByTheirDecoratedNames()
        {
            byte[] buffer = new byte[100];
            Check.Equal(-1, MediaPlayerNative.MediaPlayer_GetHardwareDecoderInfo(buffer, 100), "get, acceptable");
            Check.Equal(-10, MediaPlayerNative.MediaPlayer_GetHardwareDecoderInfo(buffer, 99), "get, short");
            Check.Equal(-10, MediaPlayerNative.MediaPlayer_GetHardwareDecoderInfo(null, 100), "get, null");
            Check.Equal(-1, MediaPlayerNative.MediaPlayer_SetHardwareDecoderInfo(new IntPtr(1), buffer, 100), "set, acceptable");
            Check.Equal(-10, MediaPlayerNative.MediaPlayer_SetHardwareDecoderInfo(IntPtr.Zero, buffer, 100), "set, null object");
            Check.True(buffer.All(b => b == 0), "nothing written");
        }
    }

    static class ReceiveStreamTests
    {
        [Test]
        static void DrawsIntoAnOpenGlTexture()
        {
            Check.True(TestHost.qor_test_gl_begin() == 1, "an OpenGL context: " + TestHost.LastError);
            uint texture = TestHost.qor_test_gl_texture();
            try
            {
                int thread = Thread.CurrentThread.ManagedThreadId;
                int firstFrameHere = 0, finished = 0;
                int r = ReceiveStream.Start("file://" + Media.Clip(), 5000, (state, code) =>
                {
                    if (code == (int)PlayerCode.FirstFrame && Thread.CurrentThread.ManagedThreadId == thread)
                        Volatile.Write(ref firstFrameHere, 1);
                    if (code == (int)PlayerCode.PlayFinished) Volatile.Write(ref finished, 1);
                });
                Check.Equal(0, r, "start");
                Check.Equal(0, ReceiveStream.SetVideoTextureForDisplay(new IntPtr(texture), GfxRenderer.OpenGLCore), "texture");
                int width = 0, height = 0;
                Wait.For(() =>
                {
                    Check.Equal(0, ReceiveStream.UpdateVideoImage(), "update");
                    TestHost.qor_test_gl_texture_size(texture, out width, out height);
                    return width == 320 && height == 240 && Volatile.Read(ref firstFrameHere) == 1;
                }, "the picture in the texture and the first-frame report on this thread");
                Gc.Between();
                int w, h;
                double fps;
                Check.True(ReceiveStream.TryGetVideoInfo(out w, out h, out fps), "video info");
                Check.Equal(320, w, "width");
                int ms;
                Check.Equal(0, ReceiveStream.GetFileDuration(out ms), "duration");
                Check.Equal(2000, ms, "duration ms");
                Wait.For(() => { ReceiveStream.UpdateVideoImage(); return Volatile.Read(ref finished) == 1; }, "the end of play");
            }
            finally
            {
                Check.Equal(0, ReceiveStream.Stop(), "stop");
                TestHost.qor_test_gl_end(texture);
            }
            Check.Equal(0, ReceiveStream.Stop(), "a second stop");
            Check.Equal(-1, ReceiveStream.UpdateVideoImage(), "update without a player");
            PlayerState gone;
            Check.Equal(-1, ReceiveStream.GetCurrentState(out gone), "state without a player");
        }

        [Test]
        static void StopFromInsideItsCallbacks()
        {
            // The state handler of a file that does not open.
            int calls = 0, startRefused = 0;
            ReceiveStream.Start("file://" + Path.Combine(Media.Dir, "missing.mp4"), 5000, (state, code) =>
            {
                if (Interlocked.Increment(ref calls) > 1) return;
                try
                {
                    ReceiveStream.Start("file:///elsewhere.mp4", 5000, null);
                }
                catch (InvalidOperationException)
                {
                    Volatile.Write(ref startRefused, 1);
                }
                ReceiveStream.Stop();
            });
            PlayerState gone;
            Wait.For(() => ReceiveStream.GetCurrentState(out gone) == -1, "the player gone after a stop in its state handler");
            Check.Equal(1, Volatile.Read(ref calls), "state handler calls");
            Check.Equal(1, Volatile.Read(ref startRefused), "a start inside a handler is refused");

            // The video handler.
            int frames = 0;
            Check.Equal(0, ReceiveStream.Start("file://" + Media.Clip(), 5000, null), "start");
            Check.Equal(0, ReceiveStream.SetVideoDecodeCallback(frame =>
            {
                if (Interlocked.Increment(ref frames) == 1) ReceiveStream.Stop();
            }), "video handler");
            Gc.Between();
            Wait.For(() => ReceiveStream.GetCurrentState(out gone) == -1, "the player gone after a stop in its video handler");
            Check.Equal(1, Volatile.Read(ref frames), "video handler calls");
            Check.Equal(-1, ReceiveStream.SetVideoDecodeCallback(null), "no player, no handler");
        }
    }
}
