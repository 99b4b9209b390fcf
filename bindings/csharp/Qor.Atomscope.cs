// Atomscope: facts of an MP4/MOV file's first video track and the vendor
// texts (maker, model, firmware), read once when the file is opened.
//
//   using (var facts = Qor.Mp4Analyzer.Open(path))
//       Debug.Log(facts.Width + "x" + facts.Height + " " + facts.Fps + " fps " + facts.Maker);
//
// No threads of its own; Open blocks while it reads the box headers. A
// handle may be queried from any thread; it is released once, when the last
// query using it has returned.
using System;
using System.Runtime.InteropServices;

namespace Qor
{
    public enum AtomscopeResult
    {
        Ok = 0,
        Malformed = -1,    // a required box of the video track is missing or cannot be read
        CannotOpen = -2,
        NoVideoTrack = -3,
        NullArgument = -4,
    }

    // The exports as the library has them. Paths are UTF-8; the texts are
    // the handle's and stay valid until QorAtomscope_Release (never freed
    // by the caller).
    public static class AtomscopeNative
    {
        public const string Library = "Atomscope";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QorAtomscope_Create(out IntPtr handle, byte[] path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void QorAtomscope_Release(IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QorAtomscope_GetResolution(IntPtr handle, out uint width, out uint height);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QorAtomscope_GetDuration(IntPtr handle, out uint duration);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QorAtomscope_GetCreateionTime(IntPtr handle, out uint creationTime);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QorAtomscope_GetModificationTime(IntPtr handle, out uint modificationTime);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QorAtomscope_GetFrameCount(IntPtr handle, out uint frameCount);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QorAtomscope_GetFileSize(IntPtr handle, out ulong fileSize);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int QorAtomscope_GetFps(IntPtr handle, out double fps);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr QorAtomscope_GetVideoCode(IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr QorAtomscope_GetMak(IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr QorAtomscope_GetMod(IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr QorAtomscope_GetFirm(IntPtr handle);
    }

    public sealed class AnalyzerHandle : SafeHandle
    {
        public AnalyzerHandle() : base(IntPtr.Zero, true) { }

        internal AnalyzerHandle(IntPtr raw) : base(IntPtr.Zero, true)
        {
            SetHandle(raw);
        }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            AtomscopeNative.QorAtomscope_Release(handle);
            return true;
        }
    }

    public sealed class Mp4Analyzer : IDisposable
    {
        private readonly AnalyzerHandle m_handle;

        private Mp4Analyzer(IntPtr raw)
        {
            m_handle = new AnalyzerHandle(raw);
        }

        // Reads the file's facts; on failure the result says why and
        // analyzer is null.
        public static AtomscopeResult TryOpen(string path, out Mp4Analyzer analyzer)
        {
            if (path == null) throw new ArgumentNullException("path");
            analyzer = null;
            IntPtr raw;
            int r = AtomscopeNative.QorAtomscope_Create(out raw, NativeText.Utf8(path));
            if (r == 0 && raw != IntPtr.Zero) analyzer = new Mp4Analyzer(raw);
            return (AtomscopeResult)r;
        }

        // As TryOpen; throws QorException with the result on failure.
        public static Mp4Analyzer Open(string path)
        {
            Mp4Analyzer analyzer;
            AtomscopeResult r = TryOpen(path, out analyzer);
            if (analyzer == null) throw new QorException("QorAtomscope_Create", (int)r);
            return analyzer;
        }

        public AnalyzerHandle Handle { get { return m_handle; } }

        private delegate int NumberGetter<T>(IntPtr handle, out T value);

        private T Number<T>(NumberGetter<T> getter)
        {
            T value;
            IntPtr h;
            using (HandleUse.Of(m_handle, out h)) getter(h, out value);
            return value;
        }

        private string Text(Func<IntPtr, IntPtr> getter)
        {
            IntPtr h;
            using (HandleUse.Of(m_handle, out h)) return NativeText.CopyUtf8(getter(h));
        }

        // Track header width and height (integer parts).
        public int Width { get { uint w, h; Resolution(out w, out h); return (int)w; } }
        public int Height { get { uint w, h; Resolution(out w, out h); return (int)h; } }

        private void Resolution(out uint width, out uint height)
        {
            IntPtr h;
            using (HandleUse.Of(m_handle, out h)) AtomscopeNative.QorAtomscope_GetResolution(h, out width, out height);
        }

        // In the movie's time scale.
        public uint Duration { get { return Number<uint>(AtomscopeNative.QorAtomscope_GetDuration); } }

        // Seconds since 1904-01-01.
        public uint CreationTime { get { return Number<uint>(AtomscopeNative.QorAtomscope_GetCreateionTime); } }
        public uint ModificationTime { get { return Number<uint>(AtomscopeNative.QorAtomscope_GetModificationTime); } }

        public uint FrameCount { get { return Number<uint>(AtomscopeNative.QorAtomscope_GetFrameCount); } }
        public ulong FileSize { get { return Number<ulong>(AtomscopeNative.QorAtomscope_GetFileSize); } }

        // 0 for a track without samples or duration in moov.
        public double Fps { get { return Number<double>(AtomscopeNative.QorAtomscope_GetFps); } }

        // "avc1", "hvc1", ...
        public string VideoCode { get { return Text(AtomscopeNative.QorAtomscope_GetVideoCode); } }

        // The vendor texts; null unless the file has all three.
        public string Maker { get { return Text(AtomscopeNative.QorAtomscope_GetMak); } }
        public string Model { get { return Text(AtomscopeNative.QorAtomscope_GetMod); } }
        public string Firmware { get { return Text(AtomscopeNative.QorAtomscope_GetFirm); } }

        // Frees the facts; a second call does nothing.
        public void Dispose()
        {
            m_handle.Dispose();
        }
    }
}
