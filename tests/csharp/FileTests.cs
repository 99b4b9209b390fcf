// The file libraries: Atomscope's facts, Gyrometa's metadata written and
// read back, and paths outside ASCII through both and through the player.
using System;
using System.IO;
using Qor;

namespace QorBindingsTests
{
    static class AtomscopeTests
    {
        [Test]
        static void FactsOfAGeneratedClip()
        {
            string clip = Media.Clip();
            using (Mp4Analyzer facts = Mp4Analyzer.Open(clip))
            {
                Gc.Between();
                Check.Equal(320, facts.Width, "width");
                Check.Equal(240, facts.Height, "height");
                Check.Equal(50u, facts.FrameCount, "frames");
                Check.Near(25.0, facts.Fps, 0.01, "fps");
                Check.Equal("avc1", facts.VideoCode, "codec");
                Check.Equal((ulong)new FileInfo(clip).Length, facts.FileSize, "file size");
                Check.True(facts.Duration > 0, "duration " + facts.Duration);
                Check.Equal<string>(null, facts.Maker, "no vendor box: no maker");
                Check.Equal<string>(null, facts.Model, "model");
                Check.Equal<string>(null, facts.Firmware, "firmware");
            }
        }

        [Test]
        static void FilesThatGiveNoFacts()
        {
            string text = Path.Combine(Media.Dir, "text.mp4");
            File.WriteAllText(text, "not a movie at all, just text");
            var cases = new[]
            {
                new { Name = "missing", Path = Path.Combine(Media.Dir, "missing.mp4"), Result = AtomscopeResult.CannotOpen },
                new { Name = "not a box tree", Path = text, Result = AtomscopeResult.Malformed },
                new { Name = "sound only", Path = Media.AudioOnly(), Result = AtomscopeResult.NoVideoTrack },
            };
            foreach (var c in cases)
            {
                Mp4Analyzer analyzer;
                Check.Equal(c.Result, Mp4Analyzer.TryOpen(c.Path, out analyzer), c.Name);
                Check.True(analyzer == null, c.Name + ": no analyzer");
                Check.Equal((int)c.Result, Check.Throws<QorException>(() => Mp4Analyzer.Open(c.Path), c.Name).Code, c.Name);
            }
        }

        [Test]
        static void DisposeTwice()
        {
            Mp4Analyzer facts = Mp4Analyzer.Open(Media.Clip());
            string code = facts.VideoCode;
            facts.Dispose();
            facts.Dispose();
            Check.Equal("avc1", code, "a text copied before the release stays");
            Check.Throws<ObjectDisposedException>(() => { var w = facts.Width; }, "a getter after dispose");
            Check.True(facts.Handle.IsClosed, "handle closed");
        }

        // Analyzers dropped without Dispose are released by their handles'
        // finalizers, and one disposed first is not released again.
        [Test]
        static void FinalizersReleaseOnceAfterDispose()
        {
            string clip = Media.Clip();
            for (int i = 0; i < 100; ++i)
            {
                Mp4Analyzer facts = Mp4Analyzer.Open(clip);
                if (i % 2 == 0) facts.Dispose();
            }
            GC.Collect();
            GC.WaitForPendingFinalizers();
            GC.Collect();
            using (Mp4Analyzer facts = Mp4Analyzer.Open(clip)) Check.Equal(320, facts.Width, "the library still answers");
        }
    }

    static class GyrometaTests
    {
        const string StitchParam = "V204.5,Y0,P0,R0,S190,T10;V204.5,Y180,P0,R0,S190,T10";

        // Writes the metadata into a copy of the clip at `name`, reads it
        // back through every getter and the analyzer.
        internal static void InjectAndRead(string name)
        {
            string serial = Path.Combine(Media.Dir, "serial.properties");
            File.WriteAllText(serial, "SN-CSHARP-42");
            Environment.SetEnvironmentVariable("GYROMETA_DEVICE_SERIAL_FILE", serial);
            string path = Media.CopyTo(Media.Clip(), name);

            Check.Equal(GyrometaResult.Ok,
                        Gyrometa.Inject(path, StitchParam, "1.5", CameraModel.Kel, "1.2.3", -42000001), "inject " + name);
            Gc.Between();
            Check.Equal(StitchParam, Gyrometa.GetQorStitchParam(path), "stitch param");
            Check.Equal("1.5", Gyrometa.GetStitchDistance(path), "stitch distance");
            Check.Equal(-42000001L, Gyrometa.GetFirstFrameUsUTC(path), "first frame time");
            Check.Equal("SN-CSHARP-42", Gyrometa.GetDeviceSN(path), "device serial in the file");
            Check.Equal("SN-CSHARP-42", Gyrometa.GetDeviceSNFromZerin(), "device serial");
            Check.Equal(false, Gyrometa.GetUseOpticalFlow(path), "optical flow");
            Check.Equal<string>(null, Gyrometa.GetHeading(path), "no heading in an MP4");
            Check.Equal(false, Gyrometa.IsGoogleStreetViewVideo(path), "no camera-motion track");
            using (Mp4Analyzer facts = Mp4Analyzer.Open(path))
            {
                Check.Equal("Tovanel", facts.Maker, "maker");
                Check.Equal("Zerin Kel", facts.Model, "model");
                Check.Equal("1.2.3", facts.Firmware, "firmware");
                Check.Equal(320, facts.Width, "the pictures are untouched");
            }
            // The audio track's first two time-to-sample entries: the repair
            // runs through the code-page path too.
            GyrometaTimestampResult repair = Gyrometa.ChangeAudioTimestamp(path);
            Check.True(repair != GyrometaTimestampResult.CannotOpen && repair != GyrometaTimestampResult.NoPath,
                       "the repair opened the file: " + repair);
        }

        [Test]
        static void InjectThenReadSphericalMetadata()
        {
            InjectAndRead("inject.mp4");
        }

        [Test]
        static void PhotoAttributesAndTheOpticalFlowFlag()
        {
            string jpeg = Media.JpegWithXmp("photo.jpg", "GPano:QorStitchParam=\"V200,Y0\" GPano:PoseHeadingDegrees=\"12.5\" " +
                                                         "GPano:QorFirstFrameUsUTC=\"0x10\"");
            byte[] before = File.ReadAllBytes(jpeg);
            Check.Equal("V200,Y0", Gyrometa.GetQorStitchParam(jpeg), "stitch param");
            Check.Equal("12.5", Gyrometa.GetHeading(jpeg), "heading");
            Check.Equal(string.Empty, Gyrometa.GetRotationVector(jpeg), "an absent attribute is an empty text");
            Check.Equal(16L, Gyrometa.GetFirstFrameUsUTC(jpeg), "hexadecimal time");
            string document = Gyrometa.SetUseOpticalFlow(jpeg, true);
            Check.True(document.Contains("GPano:QorUseOpticalFlow=\"1\""), "the flag in the document: " + document);
            Check.True(document.Contains("GPano:PoseHeadingDegrees=\"12.5\""), "the other attributes stay");
            Check.Equal(Convert.ToBase64String(before), Convert.ToBase64String(File.ReadAllBytes(jpeg)), "the file is unchanged");
            Check.Equal(string.Empty, Gyrometa.SetUseOpticalFlow(Media.Clip(), true), "an MP4 path gives an empty text");
        }

        [Test]
        static void FailuresAreResultsNotCrashes()
        {
            string missing = Path.Combine(Media.Dir, "missing.mp4");
            Check.Equal(GyrometaResult.NoPath, Gyrometa.Inject(null, null, null, CameraModel.Vos, null, 0), "null path");
            Check.Equal(GyrometaResult.CannotRead, Gyrometa.Inject(missing, null, null, CameraModel.Vos, null, 0), "missing");
            Check.Equal(GyrometaResult.UnknownType,
                        Gyrometa.Inject(Media.CopyTo(Media.Clip(), "UPPER.MP4"), null, null, CameraModel.Vos, null, 0), ".MP4");
            Check.Equal<string>(null, Gyrometa.GetQorStitchParam(missing), "getter on a missing file");
            Check.Equal<string>(null, Gyrometa.GetQorStitchParam(Media.Clip()), "getter on a file without metadata");
            Check.Equal(0L, Gyrometa.GetFirstFrameUsUTC(missing), "time of a missing file");
            Check.Equal(GyrometaTimestampResult.NoPath, Gyrometa.ChangeAudioTimestamp(null), "repair without a path");
            Check.Equal(GyrometaTimestampResult.CannotOpen, Gyrometa.ChangeAudioTimestamp(missing), "repair of a missing file");
        }
    }

    static class NonAsciiPathTests
    {
        const string Folder = "\u043a\u0430\u0442\u0430\u043b\u043e\u0433 \u5168\u666f";  // "каталог 全景"
        const string Name = "\u00e9t\u00e9 \u03c0 \u6e2c\u8a66.mp4";                        // "été π 測試.mp4"

        [Test]
        static void AnalyzerAndMetadataOnAPathOutsideAscii()
        {
            string path = Media.CopyTo(Media.Clip(), Path.Combine(Folder, "facts " + Name));
            using (Mp4Analyzer facts = Mp4Analyzer.Open(path)) Check.Equal(50u, facts.FrameCount, "frames");
            GyrometaTests.InjectAndRead(Path.Combine(Folder, Name));
        }

        [Test]
        static void LogFileNamedOutsideAscii()
        {
            string name = "\u0436\u0443\u0440\u043d\u0430\u043b " + System.Diagnostics.Process.GetCurrentProcess().Id + ".log";
            string path = Path.Combine(Media.ProgramDir, "tamrel_log", name);
            try
            {
                Logger.Init(name);
                Logger.Log(LogLevel.Error, "a line in a file named outside ASCII");
                Check.True(File.Exists(path), "the log file under its own name");
                Check.True(File.ReadAllText(path).Contains("a line in a file named outside ASCII"), "the line");
            }
            finally
            {
                Logger.Init("csharp_bindings.log");
                File.Delete(path);
            }
        }

        [Test]
        static void PlayerOnAPathOutsideAscii()
        {
            string path = Media.CopyTo(Media.Clip(), Path.Combine(Folder, "play " + Name));
            int frames = 0;
            int finished = 0;
            MediaPlayer player = MediaPlayer.Create("file://" + path, new MediaPlayerOptions
            {
                NoAudioOutput = true,
                OnVideoFrame = (p, f) => System.Threading.Interlocked.Increment(ref frames),
                OnState = (p, s, code) => { if (code == (int)PlayerCode.PlayFinished) finished = 1; else if (code < 0) finished = code; },
            });
            try
            {
                Wait.For(() => System.Threading.Volatile.Read(ref finished) != 0, "the end of play");
                Check.Equal(1, finished, "the clip played to its end");
                Check.True(frames > 0, "pictures");
            }
            finally
            {
                player.Dispose();
            }
        }
    }
}
