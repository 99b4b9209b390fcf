// The test program of the C# bindings, compiled by mcs from the binding
// files and these tests, run inside qor_csharp_host (Mono embedded in a
// native program, as the engine runs scripts).
//
//   qor_csharp_host QorBindingsTests.exe [--gc-stress] [--filter TEXT]
//
// Every [Test] method of the program runs in declaration order and the run
// ends with "N passed, N failed". --gc-stress runs everything twice while a
// thread forces collections without pause, and the tests force one more,
// with the finalizers, between their calls (Gc.Between): a delegate or handle
// the bindings let go of too early is collected while the libraries still
// use it.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using System.Threading;

namespace QorBindingsTests
{
    [AttributeUsage(AttributeTargets.Method)]
    sealed class TestAttribute : Attribute
    {
    }

    sealed class TestFailure : Exception
    {
        public TestFailure(string message) : base(message) { }
    }

    static class Check
    {
        public static void True(bool condition, string what)
        {
            if (!condition) throw new TestFailure(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new TestFailure(what + ": expected <" + expected + ">, got <" + actual + ">");
        }

        public static void Near(double expected, double actual, double tolerance, string what)
        {
            if (Math.Abs(expected - actual) > tolerance)
                throw new TestFailure(what + ": expected " + expected + " +- " + tolerance + ", got " + actual);
        }

        public static T Throws<T>(Action action, string what) where T : Exception
        {
            try
            {
                action();
            }
            catch (T e)
            {
                return e;
            }
            catch (Exception e)
            {
                throw new TestFailure(what + ": threw " + e.GetType().Name + " instead of " + typeof(T).Name + ": " + e.Message);
            }
            throw new TestFailure(what + ": did not throw " + typeof(T).Name);
        }
    }

    static class Wait
    {
        // Polls `condition` on the steady clock until it holds or the bound
        // (generous: the machine may be loaded) has passed.
        public static bool Until(Func<bool> condition, int timeoutMs = 60000, int pollMs = 10)
        {
            Stopwatch clock = Stopwatch.StartNew();
            while (true)
            {
                if (condition()) return true;
                if (clock.ElapsedMilliseconds > timeoutMs) return condition();
                Thread.Sleep(pollMs);
            }
        }

        public static void For(Func<bool> condition, string what, int timeoutMs = 60000)
        {
            if (!Until(condition, timeoutMs)) throw new TestFailure("timed out waiting for " + what);
        }
    }

    // Collections between the calls of a test, under --gc-stress.
    static class Gc
    {
        public static volatile bool Stress;

        public static void Between()
        {
            if (!Stress) return;
            GC.Collect();
            GC.WaitForPendingFinalizers();
            GC.Collect();
        }
    }

    // A class whose tests run in a child process of their own (the host
    // started again on this program with a filter), with the environment
    // given: its state must not reach the other tests' process.
    [AttributeUsage(AttributeTargets.Class)]
    sealed class OwnProcessAttribute : Attribute
    {
        // Also puts the tests' Media SDK runtime (QOR_FAKE_MFX_DIR) on the
        // child's library path.
        public bool MediaSdkRuntime;
    }

    static class Program
    {
        const string ChildMarker = "QOR_CSHARP_CHILD";

        static int s_passed, s_failed;

        static void Report(bool pass, string name, long ms, string why)
        {
            if (pass) s_passed++;
            else s_failed++;
            Console.WriteLine(Environment.NewLine + (pass ? "PASS " : "FAIL ") + name + " (" + ms + " ms)" +
                              (pass ? "" : ": " + why));
        }

        static void RunHere(MethodInfo test, string name)
        {
            Stopwatch clock = Stopwatch.StartNew();
            try
            {
                test.Invoke(null, null);
                Gc.Between();
                Report(true, name, clock.ElapsedMilliseconds, null);
            }
            catch (TargetInvocationException e)
            {
                Exception inner = e.InnerException ?? e;
                Report(false, name, clock.ElapsedMilliseconds, inner is TestFailure ? inner.Message : inner.ToString());
            }
        }

        // Runs the tests of `type` in a child and takes over its results.
        static void RunInChild(Type type, OwnProcessAttribute own, string prefix)
        {
            Stopwatch clock = Stopwatch.StartNew();
            ProcessStartInfo info = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
                                                         "\"" + Assembly.GetExecutingAssembly().Location + "\" --rounds 1 --filter " +
                                                             type.Name + "." + (Gc.Stress ? " --gc-stress" : ""));
            info.UseShellExecute = false;
            info.RedirectStandardOutput = true;
            info.RedirectStandardError = true;
            info.EnvironmentVariables[ChildMarker] = "1";
            if (own.MediaSdkRuntime)
            {
                string runtime = Environment.GetEnvironmentVariable("QOR_FAKE_MFX_DIR");
                if (runtime == null)
                {
                    Report(false, prefix + type.Name, 0, "QOR_FAKE_MFX_DIR does not name the tests' Media SDK runtime");
                    return;
                }
                info.EnvironmentVariables["LD_LIBRARY_PATH"] = runtime + ":" + Environment.GetEnvironmentVariable("LD_LIBRARY_PATH");
                info.EnvironmentVariables["INTEL_MEDIA_RUNTIME"] = "ONEVPL";
            }
            using (Process child = Process.Start(info))
            {
                var output = child.StandardOutput.ReadToEndAsync();
                var errors = child.StandardError.ReadToEndAsync();
                if (!child.WaitForExit(300000))
                {
                    child.Kill();
                    child.WaitForExit();
                }
                child.WaitForExit();
                int reported = 0, failedBefore = s_failed;
                foreach (string line in output.Result.Split('\n'))
                {
                    int at = Math.Max(line.IndexOf("PASS "), line.IndexOf("FAIL "));
                    if (at < 0 || !line.Substring(at + 5).StartsWith(type.Name + ".", StringComparison.Ordinal)) continue;
                    reported++;
                    bool pass = line.Substring(at).StartsWith("PASS");
                    if (pass) s_passed++;
                    else s_failed++;
                    Console.WriteLine(Environment.NewLine + line.Substring(at, 5) + prefix + line.Substring(at + 5).TrimEnd());
                }
                // A child that crashed or hung says so with its whole output.
                bool finished = output.Result.Contains(" passed, ");
                if (!finished || reported == 0 || (child.ExitCode != 0 && s_failed == failedBefore))
                    Report(false, prefix + type.Name, clock.ElapsedMilliseconds,
                           "child process (exit " + child.ExitCode + "):\n" + output.Result + errors.Result);
            }
        }

        static int Main(string[] args)
        {
            bool stress = args.Contains("--gc-stress");
            int filterAt = Array.IndexOf(args, "--filter");
            string filter = filterAt >= 0 && filterAt + 1 < args.Length ? args[filterAt + 1] : null;
            int roundsAt = Array.IndexOf(args, "--rounds");
            int rounds = roundsAt >= 0 && roundsAt + 1 < args.Length ? int.Parse(args[roundsAt + 1]) : stress ? 2 : 1;
            bool inChild = Environment.GetEnvironmentVariable(ChildMarker) == "1";

            List<MethodInfo> tests = new List<MethodInfo>();
            foreach (Type type in typeof(Program).Assembly.GetTypes().OrderBy(t => t.FullName, StringComparer.Ordinal))
                foreach (MethodInfo m in type.GetMethods(BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic)
                             .Where(m => m.GetCustomAttributes(typeof(TestAttribute), false).Length > 0)
                             .OrderBy(m => m.MetadataToken))
                    if (filter == null || (type.Name + "." + m.Name).Contains(filter)) tests.Add(m);

            // The libraries log into one file of this run beside the host.
            Qor.Logger.Init("csharp_bindings.log");
            Qor.NativeCallbacks.UnhandledException = e => Console.Error.WriteLine("handler threw: " + e);
            Media.Begin();

            Thread collector = null;
            bool stop = false;
            if (stress)
            {
                Gc.Stress = true;
                collector = new Thread(() =>
                {
                    // Collections only: the test thread's Gc.Between waits for the
                    // finalizers (Mono's wait for them is not made from two
                    // threads at once here).
                    while (!Volatile.Read(ref stop))
                    {
                        GC.Collect();
                        Thread.Sleep(1);
                    }
                });
                collector.IsBackground = true;
                collector.Start();
            }

            for (int round = 1; round <= rounds; ++round)
            {
                string prefix = rounds > 1 ? "round " + round + ": " : "";
                HashSet<Type> ranInChild = new HashSet<Type>();
                foreach (MethodInfo test in tests)
                {
                    Type type = test.DeclaringType;
                    OwnProcessAttribute own = (OwnProcessAttribute)type.GetCustomAttributes(typeof(OwnProcessAttribute), false)
                                                  .FirstOrDefault();
                    if (own != null && !inChild)
                    {
                        if (ranInChild.Add(type)) RunInChild(type, own, prefix);
                        continue;
                    }
                    RunHere(test, prefix + type.Name + "." + test.Name);
                }
            }

            Volatile.Write(ref stop, true);
            if (collector != null) collector.Join();
            Media.End();
            Console.WriteLine(Environment.NewLine + s_passed + " passed, " + s_failed + " failed");
            return s_failed == 0 && s_passed > 0 ? 0 : 1;
        }
    }
}
