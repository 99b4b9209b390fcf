// The test program of the C# bindings, compiled by mcs from the binding
// files and these tests, run inside qor_csharp_host (Mono embedded in a
// native program, as the engine runs scripts).
//
//   qor_csharp_host QorBindingsTests.exe [--gc-stress] [--filter TEXT]
//
// Every [Test] method of the program runs in declaration order and the run
// ends with "N passed, N failed". --gc-stress runs everything twice while a
// thread forces collections (and finalizers) without pause, and the tests
// force one more between their calls (Gc.Between): a delegate or handle the
// bindings let go of too early is collected while the libraries still use
// it.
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

    static class Program
    {
        static int Main(string[] args)
        {
            bool stress = args.Contains("--gc-stress");
            int filterAt = Array.IndexOf(args, "--filter");
            string filter = filterAt >= 0 && filterAt + 1 < args.Length ? args[filterAt + 1] : null;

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
                    while (!Volatile.Read(ref stop))
                    {
                        GC.Collect();
                        GC.WaitForPendingFinalizers();
                        Thread.Sleep(1);
                    }
                });
                collector.IsBackground = true;
                collector.Start();
            }

            int passed = 0, failed = 0;
            int rounds = stress ? 2 : 1;
            for (int round = 1; round <= rounds; ++round)
            {
                foreach (MethodInfo test in tests)
                {
                    string name = (rounds > 1 ? "round " + round + ": " : "") + test.DeclaringType.Name + "." + test.Name;
                    Stopwatch clock = Stopwatch.StartNew();
                    try
                    {
                        test.Invoke(null, null);
                        Gc.Between();
                        passed++;
                        Console.WriteLine(Environment.NewLine + "PASS " + name + " (" + clock.ElapsedMilliseconds + " ms)");
                    }
                    catch (TargetInvocationException e)
                    {
                        failed++;
                        Exception inner = e.InnerException ?? e;
                        Console.WriteLine(Environment.NewLine + "FAIL " + name + " (" + clock.ElapsedMilliseconds + " ms): " +
                                          (inner is TestFailure ? inner.Message : inner.ToString()));
                    }
                }
            }

            Volatile.Write(ref stop, true);
            if (collector != null) collector.Join();
            Media.End();
            Console.WriteLine(Environment.NewLine + passed + " passed, " + failed + " failed");
            return failed == 0 && passed > 0 ? 0 : 1;
        }
    }
}
