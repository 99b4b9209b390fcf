// Media made at test time by the ffmpeg command line, in a folder of this
// run; and the helpers of the native host (qor_csharp_host) the tests reach
// through [DllImport("__Internal")].
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace QorBindingsTests
{
    static class Media
    {
        public static string Dir { get; private set; }

        private static readonly Dictionary<string, string> s_made = new Dictionary<string, string>();

        public static void Begin()
        {
            Dir = Path.Combine(Path.GetTempPath(), "qor-csharp-" + Process.GetCurrentProcess().Id);
            Directory.CreateDirectory(Dir);
        }

        public static void End()
        {
            try
            {
                Directory.Delete(Dir, true);
            }
            catch (IOException)
            {
            }
        }

        // The folder of the running program (the host): the logger's
        // "tamrel_log" is there.
        public static string ProgramDir
        {
            get { return Path.GetDirectoryName(Process.GetCurrentProcess().MainModule.FileName); }
        }

        public static string BuildDir
        {
            get { return Environment.GetEnvironmentVariable("QOR_BUILD_DIR") ?? Path.GetDirectoryName(ProgramDir); }
        }

        static string Quote(string arg)
        {
            return "\"" + arg.Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"";
        }

        // Runs ffmpeg with args and the output path last; fails the test
        // when it fails.
        public static void Ffmpeg(string output, params string[] args)
        {
            StringBuilder line = new StringBuilder("-y -hide_banner -loglevel error -nostdin");
            foreach (string a in args) line.Append(' ').Append(Quote(a));
            line.Append(' ').Append(Quote(output));
            ProcessStartInfo info = new ProcessStartInfo("ffmpeg", line.ToString());
            info.UseShellExecute = false;
            info.RedirectStandardError = true;
            using (Process p = Process.Start(info))
            {
                string err = p.StandardError.ReadToEnd();
                if (!p.WaitForExit(180000))
                {
                    p.Kill();
                    throw new TestFailure("ffmpeg did not finish: " + line);
                }
                if (p.ExitCode != 0) throw new TestFailure("ffmpeg failed (" + p.ExitCode + "): " + line + "\n" + err);
            }
        }

        // One clip per name in this run's folder, made on first use.
        static string Made(string name, params string[] args)
        {
            lock (s_made)
            {
                string path;
                if (s_made.TryGetValue(name, out path)) return path;
                path = Path.Combine(Dir, name);
                Ffmpeg(path, args);
                s_made[name] = path;
                return path;
            }
        }

        // 2 s of 320x240 H.264 at 25 fps and 48 kHz mono AAC.
        public static string Clip()
        {
            return Made("clip.mp4", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        "-c:a", "aac", "-shortest");
        }

        public const string SeiText = "csharp sei text";

        // The same with an SEI user-data message on every key frame.
        public static string SeiClip()
        {
            return Made("sei.mp4", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        "-g", "10", "-bsf:v",
                        "filter_units=remove_types=6,h264_metadata=sei_user_data=086f3693b7b34f2c965321492feee5b8+" + SeiText,
                        "-c:a", "aac", "-shortest");
        }

        // Sound only.
        public static string AudioOnly()
        {
            return Made("audio.mp4", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac");
        }

        // 10 s of FLV (H.264 with a key frame each second, AAC) for a live
        // server to loop.
        public static string LiveClip()
        {
            return Made("live.flv", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "ultrafast",
                        "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest");
        }

        // H.264 Annex-B, an access-unit delimiter before every picture, no
        // B-frames.
        public static string AnnexB()
        {
            return Made("stream.h264", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", "-bf", "0", "-x264-params", "aud=1", "-f", "h264");
        }

        // The access units of an Annex-B stream made by AnnexB().
        public static List<byte[]> AccessUnits(string path)
        {
            byte[] all = File.ReadAllBytes(path);
            List<int> starts = new List<int>();
            for (int i = 0; i + 4 < all.Length; ++i)
                if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 0 && all[i + 3] == 1 && (all[i + 4] & 0x1f) == 9)
                    starts.Add(i);
            List<byte[]> units = new List<byte[]>();
            for (int n = 0; n < starts.Count; ++n)
            {
                int end = n + 1 < starts.Count ? starts[n + 1] : all.Length;
                byte[] unit = new byte[end - starts[n]];
                Array.Copy(all, starts[n], unit, 0, unit.Length);
                units.Add(unit);
            }
            return units;
        }

        // A JPEG whose XMP packet has one rdf:Description with `attributes`
        // (for example "GPano:QorStitchParam=\"x\"").
        public static string JpegWithXmp(string name, string attributes)
        {
            string plain = Made("plain.jpg", "-f", "lavfi", "-i", "testsrc2=size=64x32", "-frames:v", "1");
            string xmp = "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>" +
                         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
                         "<rdf:Description rdf:about=\"\" xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\" " +
                         attributes + "/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
            byte[] id = Encoding.ASCII.GetBytes("http://ns.adobe.com/xap/1.0/\0");
            byte[] packet = Encoding.UTF8.GetBytes(xmp);
            int length = 2 + id.Length + packet.Length;
            byte[] jpeg = File.ReadAllBytes(plain);
            using (MemoryStream s = new MemoryStream())
            {
                s.Write(jpeg, 0, 2);  // SOI
                s.WriteByte(0xFF);
                s.WriteByte(0xE1);
                s.WriteByte((byte)(length >> 8));
                s.WriteByte((byte)length);
                s.Write(id, 0, id.Length);
                s.Write(packet, 0, packet.Length);
                s.Write(jpeg, 2, jpeg.Length - 2);
                string path = Path.Combine(Dir, name);
                File.WriteAllBytes(path, s.ToArray());
                return path;
            }
        }

        // A copy of `source` at `name` (folders created), for a test that
        // changes the file.
        public static string CopyTo(string source, string name)
        {
            string path = Path.Combine(Dir, name);
            Directory.CreateDirectory(Path.GetDirectoryName(path));
            File.Copy(source, path, true);
            return path;
        }
    }

    // The helpers of qor_csharp_host.
    static class TestHost
    {
        [DllImport("__Internal")]
        static extern IntPtr qor_test_last_error();

        public static string LastError { get { return Marshal.PtrToStringAnsi(qor_test_last_error()); } }

        [DllImport("__Internal")]
        public static extern int qor_test_engine_start(string pluginPath);

        [DllImport("__Internal")]
        public static extern long qor_test_engine_render_events();

        [DllImport("__Internal")]
        public static extern int qor_test_engine_device_callback_registered();

        [DllImport("__Internal")]
        public static extern int qor_test_engine_texture_size(uint name, out int width, out int height);

        [DllImport("__Internal")]
        public static extern void qor_test_engine_stop();

        [DllImport("__Internal")]
        static extern IntPtr qor_test_live_start(int kind, string flvClip);

        public static string LiveStart(int kind, string flvClip)
        {
            return Marshal.PtrToStringAnsi(qor_test_live_start(kind, flvClip));
        }

        [DllImport("__Internal")]
        public static extern void qor_test_live_stop();

        [DllImport("__Internal")]
        public static extern int qor_test_gl_begin();

        [DllImport("__Internal")]
        public static extern uint qor_test_gl_texture();

        [DllImport("__Internal")]
        public static extern void qor_test_gl_texture_size(uint name, out int width, out int height);

        [DllImport("__Internal")]
        public static extern void qor_test_gl_end(uint texture);
    }
}
