// The raw declarations against the libraries: every entry point exists,
// the Windows names are those of the .def files, and a stale handle handed
// to a raw export twice is refused by the library, not followed.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using Qor;

namespace QorBindingsTests
{
    static class DeclarationTests
    {
        static readonly string[] s_libraries = { "tamrel_logger", "qordecode", "QorReceiver", "Tidewire", "Gyrometa", "vertiloom", "Atomscope" };

        // The exports that take C++ std::vector objects serve native callers
        // only.
        static readonly string[] s_nativeOnly = { "GenerateMeshByEncryptString", "GenStabilizationMesh", "GenRollingShutterTexture" };

        static IEnumerable<MethodInfo> Declarations()
        {
            return typeof(NativeCallbacks).Assembly.GetTypes()
                .Where(t => t.Namespace == "Qor")
                .SelectMany(t => t.GetMethods(BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.DeclaredOnly))
                .Where(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0);
        }

        static DllImportAttribute Import(MethodInfo m)
        {
            return (DllImportAttribute)m.GetCustomAttributes(typeof(DllImportAttribute), false).Single();
        }

        // The names a library's .def file exports (quoted decorated names
        // included).
        static HashSet<string> DefNames(string library)
        {
            string source = Environment.GetEnvironmentVariable("QOR_SOURCE_DIR");
            Check.True(source != null, "QOR_SOURCE_DIR names the source folder");
            HashSet<string> names = new HashSet<string>();
            bool inExports = false;
            foreach (string raw in File.ReadAllLines(Path.Combine(source, library, "exports.def")))
            {
                string line = raw.Trim();
                if (line.StartsWith(";") || line.Length == 0) continue;
                if (line == "EXPORTS")
                {
                    inExports = true;
                    continue;
                }
                if (!inExports) continue;
                Match m = Regex.Match(line, "^\"([^\"]+)\"|^([A-Za-z_][A-Za-z0-9_]*)");
                names.Add(m.Groups[1].Success ? m.Groups[1].Value : m.Groups[2].Value);
            }
            return names;
        }

        [Test]
        static void EveryDeclarationNamesAnExportOfItsPlatform()
        {
            List<MethodInfo> all = Declarations().ToList();
            Check.True(all.Count > 100, "declarations found: " + all.Count);
            Dictionary<string, HashSet<string>> declaredOnWindows = s_libraries.ToDictionary(l => l, l => new HashSet<string>());
            foreach (MethodInfo m in all)
            {
                DllImportAttribute import = Import(m);
                string where = m.DeclaringType.FullName + "." + m.Name;
                Check.True(s_libraries.Contains(import.Value), where + ": library " + import.Value);
                Check.Equal(CallingConvention.Cdecl, import.CallingConvention, where + ": calling convention");
                string entry = string.IsNullOrEmpty(import.EntryPoint) ? m.Name : import.EntryPoint;
                bool windowsOnly = m.DeclaringType.Name == "Win";
                bool linuxOnly = m.DeclaringType.Name == "Itanium";
                if (!linuxOnly) declaredOnWindows[import.Value].Add(entry);
                if (!windowsOnly)
                {
                    try
                    {
                        Marshal.Prelink(m);
                    }
                    catch (Exception e)
                    {
                        throw new TestFailure(where + ": " + entry + " not found in the library: " + e.Message);
                    }
                }
            }
            foreach (string library in s_libraries)
            {
                HashSet<string> exported = DefNames(library);
                HashSet<string> declared = declaredOnWindows[library];
                string[] unknown = declared.Where(n => !exported.Contains(n)).ToArray();
                Check.True(unknown.Length == 0, library + ": declared but not exported on Windows: " + string.Join(", ", unknown));
                string[] missing = exported.Where(n => !declared.Contains(n) && !s_nativeOnly.Contains(n)).ToArray();
                Check.True(missing.Length == 0, library + ": exported but not declared: " + string.Join(", ", missing));
            }
        }

        // A callback handler that throws reaches NativeCallbacks.
        // UnhandledException on the player's thread; the player goes on and
        // stops as usual.
        [Test]
        static void AHandlerThatThrowsReachesTheSink()
        {
            Action<Exception> before = NativeCallbacks.UnhandledException;
            int caught = 0;
            NativeCallbacks.UnhandledException = e => { if (e is InvalidOperationException) System.Threading.Interlocked.Increment(ref caught); };
            try
            {
                int frames = 0;
                MediaPlayer player = MediaPlayer.Create("file://" + Media.Clip(), new MediaPlayerOptions
                {
                    NoAudioOutput = true,
                    OnVideoFrame = (p, f) =>
                    {
                        System.Threading.Interlocked.Increment(ref frames);
                        throw new InvalidOperationException("a script's mistake");
                    },
                });
                Wait.For(() => System.Threading.Volatile.Read(ref frames) >= 3, "pictures after the first throw");
                player.Dispose();
                Check.True(System.Threading.Volatile.Read(ref caught) >= 3, "exceptions reported: " + caught);
            }
            finally
            {
                NativeCallbacks.UnhandledException = before;
            }
        }
    }

    // Handles handed to the raw exports after they were freed, and handles
    // never made: each library keeps a table of its live handles and refuses
    // the others. In a process of its own: a library that followed a freed
    // handle would end the process.
    [OwnProcess]
    static class StaleHandleTests
    {
        static readonly IntPtr s_neverMade = new IntPtr(0x5eed);

        [Test]
        static void PlayerStoppedTwice()
        {
            IntPtr player;
            byte[] url = System.Text.Encoding.UTF8.GetBytes("file://" + Path.Combine(Media.Dir, "missing.mp4") + "\0");
            Check.Equal(0, MediaPlayerNative.MediaPlayer_Create(out player, url, 1000, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero,
                                                                IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, null, IntPtr.Zero, 1, 0, 0, 0),
                        "create");
            Check.Equal(0, MediaPlayerNative.MediaPlayer_Stop(player), "stop");
            Gc.Between();
            Check.Equal(0, MediaPlayerNative.MediaPlayer_Stop(player), "a second stop does nothing");
            int state;
            Check.Equal(-10, MediaPlayerNative.MediaPlayer_GetCurrentState(player, out state), "a getter on the stopped handle");
            Check.Equal(-10, MediaPlayerNative.MediaPlayer_Pause(player), "pause on the stopped handle");
            Check.Equal(0, MediaPlayerNative.MediaPlayer_Stop(s_neverMade), "stop of a handle never made");
            Check.Equal(-10, MediaPlayerNative.MediaPlayer_Seek(s_neverMade, 10), "seek on a handle never made");
        }

        [Test]
        static void AnalyzerReleasedTwice()
        {
            IntPtr facts;
            Check.Equal(0, AtomscopeNative.QorAtomscope_Create(out facts, System.Text.Encoding.UTF8.GetBytes(Media.Clip() + "\0")), "create");
            AtomscopeNative.QorAtomscope_Release(facts);
            AtomscopeNative.QorAtomscope_Release(facts);
            double fps;
            Check.Equal(-4, AtomscopeNative.QorAtomscope_GetFps(facts, out fps), "a getter on the released handle");
            Check.True(AtomscopeNative.QorAtomscope_GetVideoCode(facts) == IntPtr.Zero, "no text from the released handle");
            Check.Equal(-4, AtomscopeNative.QorAtomscope_GetFps(s_neverMade, out fps), "a handle never made");
            AtomscopeNative.QorAtomscope_Release(s_neverMade);
        }

        [Test]
        static void DecoderDeinitTwice()
        {
            IntPtr decoder = QorDecodeNative.qor_decode_create();
            Check.Equal(0, QorDecodeNative.qor_decode_deinit(decoder), "deinit");
            Check.Equal(-1, QorDecodeNative.qor_decode_deinit(decoder), "a second deinit");
            Check.Equal(-1, QorDecodeNative.qor_decode_put_data(IntPtr.Zero, 0, -1, decoder), "put on the freed handle");
            int size = 0, format;
            ulong pts;
            ushort type;
            Check.Equal(-1, QorDecodeNative.qor_decode_get_yuv_nv12(IntPtr.Zero, ref size, out format, out pts, out type, decoder),
                        "get on the freed handle");
            Check.Equal(-1, QorDecodeNative.qor_decode_deinit(s_neverMade), "a handle never made");
        }
    }
}
