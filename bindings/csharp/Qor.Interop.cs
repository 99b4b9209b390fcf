// What every binding file of the Qor libraries shares: the platform test,
// text in and out of the native side, the bracket around native callbacks,
// the engine's renderer codes, and the ahead-of-time attribute outside the
// engine.
//
// C# 7.3, the base class library only, no unsafe code. Copy this file with
// the binding files of the libraries you use.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

#if !UNITY_5_3_OR_NEWER
namespace AOT
{
    // The engine's ahead-of-time compiler keeps a native entry for every
    // static method marked with this attribute; outside the engine this
    // stand-in only keeps the binding files compiling.
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type) { }
    }
}
#endif

namespace Qor
{
    // The engine's graphics renderer numbers, as the player core's texture
    // call and the live-stream plug-in's graphics interface use them.
    public enum GfxRenderer
    {
        D3D9 = 1,
        D3D11 = 2,
        Null = 4,
        OpenGLES20 = 8,
        OpenGLES30 = 11,
        Metal = 16,
        OpenGLCore = 17,
        D3D12 = 18,
    }

    // Where a native callback ends up when a handler throws: an exception
    // must never unwind into the library's thread (the process would end).
    public static class NativeCallbacks
    {
        // Called on the callback's thread with what a handler threw; by
        // default the exception is written to standard error. In the engine,
        // hand it to the engine's own log here.
        public static Action<Exception> UnhandledException;

        internal static void Report(Exception e)
        {
            try
            {
                Action<Exception> sink = UnhandledException;
                if (sink != null) sink(e);
                else Console.Error.WriteLine("Qor callback handler threw: " + e);
            }
            catch
            {
                // Nothing may leave a callback.
            }
        }

        // Counts how deep the current thread is inside callbacks of the
        // libraries: a Stop or Release asked for there must not wait for
        // the very thread that asks.
        [ThreadStatic] private static int t_depth;

        internal static bool OnCallbackThread { get { return t_depth > 0; } }

        // The body of every static entry point: marks the thread as inside a
        // callback and keeps what a handler throws from the library's thread.
        // `deliver` is a lambda that captures nothing (one cached delegate).
        internal static void Run<TRoute, TValue>(TRoute route, TValue value, Action<TRoute, TValue> deliver)
        {
            t_depth++;
            try
            {
                deliver(route, value);
            }
            catch (Exception e)
            {
                Report(e);
            }
            finally
            {
                t_depth--;
            }
        }
    }

    // A failure a library reported with its code, thrown where the binding
    // cannot answer with the code itself (a constructor-like Create).
    public sealed class QorException : Exception
    {
        public QorException(string export, int code) : base(export + " failed: " + code)
        {
            Export = export;
            Code = code;
        }

        public string Export { get; private set; }
        public int Code { get; private set; }
    }

    internal static class NativePlatform
    {
        // The decorated C++ entry points differ between the Windows DLLs
        // (Microsoft's decoration) and the Linux libraries (the Itanium one).
        internal static readonly bool IsWindows =
            Environment.OSVersion.Platform == PlatformID.Win32NT || Path.DirectorySeparatorChar == '\\';
    }

    internal static class NativeText
    {
        // Text handed in as UTF-8 with its terminating zero; null stays null.
        internal static byte[] Utf8(string text)
        {
            if (text == null) return null;
            int count = Encoding.UTF8.GetByteCount(text);
            byte[] bytes = new byte[count + 1];
            Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        // Text handed out by a library: copied out of the library's storage
        // as UTF-8, never freed (the library owns it). Null stays null.
        internal static string CopyUtf8(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) length++;
            if (length == 0) return string.Empty;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        internal static byte[] CopyBytes(IntPtr data, int size)
        {
            if (data == IntPtr.Zero || size <= 0) return new byte[0];
            byte[] bytes = new byte[size];
            Marshal.Copy(data, bytes, 0, size);
            return bytes;
        }
    }

    // A SafeHandle held for the length of one native call: a handle that is
    // closed meanwhile is released only after the call (so no export ever
    // gets a freed handle), and a handle already closed throws
    // ObjectDisposedException instead of reaching the library.
    internal struct HandleUse : IDisposable
    {
        private SafeHandle m_handle;

        internal static HandleUse Of(SafeHandle handle, out IntPtr value)
        {
            if (handle == null || handle.IsClosed || handle.IsInvalid)
                throw new ObjectDisposedException(handle == null ? "handle" : handle.GetType().Name);
            bool added = false;
            handle.DangerousAddRef(ref added);
            HandleUse use = new HandleUse();
            if (added) use.m_handle = handle;
            value = handle.DangerousGetHandle();
            return use;
        }

        public void Dispose()
        {
            if (m_handle != null) m_handle.DangerousRelease();
            m_handle = null;
        }
    }

    // Work that must wait for the player's threads and so must not run on
    // one of them: a Stop asked for inside a callback is finished here.
    internal static class Deferred
    {
        internal static void Run(Action work)
        {
            ThreadPool.QueueUserWorkItem(delegate
            {
                try { work(); }
                catch (Exception e) { NativeCallbacks.Report(e); }
            });
        }
    }
}
