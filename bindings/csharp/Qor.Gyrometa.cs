// Gyrometa: spherical-video metadata of the camera's MP4/MOV and JPEG files.
//
//   int r = Qor.Gyrometa.Inject(path, stitchParam, "1.5", Qor.CameraModel.Kel, "1.2.3", firstFrameUs);
//   string param = Qor.Gyrometa.GetQorStitchParam(path);
//
// Every call runs on the caller's thread and blocks until its file work is
// done. The library keeps process-wide result texts; this binding calls it
// under one lock and copies each text before the next call, so any thread
// may use it.
using System;
using System.Runtime.InteropServices;

namespace Qor
{
    // Results of Inject (gyrometa). From 22 on the file is unchanged.
    public enum GyrometaResult
    {
        Ok = 0,
        NoPath = 1,
        CannotRead = 10,
        NoLength = 11,
        UnknownType = 12,        // the extension is not .mp4 or .mov (case-sensitive)
        CannotWrite = 20,
        NotLoaded = 21,          // the box tree does not load
        SiblingFailed = 22,      // the new file could not be written; the source is untouched
        InPlaceFailed = 23,
        OffsetsNotMovable = 24,
    }

    // Results of ChangeAudioTimestamp.
    public enum GyrometaTimestampResult
    {
        Ok = 0,
        NoPath = 1,
        CannotOpen = 2,
        BoxMissing = 3,
        SttsTooSmall = 4,
        SttsUnreadable = 5,
        TooFewSamples = 6,
        AlreadyDone = 7,
        WriteFailed = 8,
        NotAudio = 9,
    }

    // The model text of the vendor box.
    public enum CameraModel
    {
        Vos = 0,
        Kel = 1,
    }

    // The exports as the library has them. Path encodings: the injection,
    // the camera-motion test and the timestamp repair take narrow text in
    // the user's ANSI code page on Windows (LPStr); the getters take UTF-8.
    // On Linux both are UTF-8 bytes. Returned texts are the library's and
    // are never freed: copy them (NativeText.CopyUtf8) before the next call.
    public static class GyrometaNative
    {
        public const string Library = "Gyrometa";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int gyrometa([MarshalAs(UnmanagedType.LPStr)] string path,
                                          [MarshalAs(UnmanagedType.U1)] bool printStructure, byte[] stitchParam,
                                          byte[] stitchDistance, int model, byte[] firmware, long firstFrameUsUTC);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool isGoogleStreetViewVideo([MarshalAs(UnmanagedType.LPStr)] string path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int changeAudioTimestamp([MarshalAs(UnmanagedType.LPStr)] string path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr getQorStitchParam(byte[] path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr getDeviceSN(byte[] path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr getStitchDistance(byte[] path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern long getFirstFrameUsUTC(byte[] path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool getUseOpticalFlow(byte[] path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr getHeading(byte[] path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr getRotationVector(byte[] path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr getVerticalVector(byte[] path);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr setUseOpticalFlow(byte[] path, [MarshalAs(UnmanagedType.U1)] bool flag);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr getDeviceSNFromZerin();
    }

    public static class Gyrometa
    {
        private static readonly object s_lock = new object();

        // Writes the spherical XML into every video track and the vendor
        // box into moov (in place when moov is last, else through a new file
        // renamed over the source). Null texts and firstFrameUsUTC 0 leave
        // their elements out. Diagnostics go to standard output.
        public static GyrometaResult Inject(string path, string stitchParam, string stitchDistance, CameraModel model,
                                            string firmware, long firstFrameUsUTC, bool printStructure = false)
        {
            lock (s_lock)
                return (GyrometaResult)GyrometaNative.gyrometa(path, printStructure, NativeText.Utf8(stitchParam),
                                                               NativeText.Utf8(stitchDistance), (int)model,
                                                               NativeText.Utf8(firmware), firstFrameUsUTC);
        }

        // True when a track carries a camera-motion ("camm") sample entry;
        // the path must contain ".mp4".
        public static bool IsGoogleStreetViewVideo(string path)
        {
            lock (s_lock) return GyrometaNative.isGoogleStreetViewVideo(path);
        }

        // Gives the first 32 samples of the second (audio) track duration 0.
        public static GyrometaTimestampResult ChangeAudioTimestamp(string path)
        {
            lock (s_lock) return (GyrometaTimestampResult)GyrometaNative.changeAudioTimestamp(path);
        }

        // The getters read MP4 files (a path containing ".mp4" or ".MP4")
        // and otherwise JPEG files. Null when the value is absent or the file
        // does not read; an empty text when a JPEG lacks the attribute.
        private static string Text(Func<byte[], IntPtr> getter, string path)
        {
            lock (s_lock) return NativeText.CopyUtf8(getter(NativeText.Utf8(path)));
        }

        public static string GetQorStitchParam(string path)
        {
            return Text(GyrometaNative.getQorStitchParam, path);
        }

        public static string GetDeviceSN(string path)
        {
            return Text(GyrometaNative.getDeviceSN, path);
        }

        public static string GetStitchDistance(string path)
        {
            return Text(GyrometaNative.getStitchDistance, path);
        }

        public static long GetFirstFrameUsUTC(string path)
        {
            lock (s_lock) return GyrometaNative.getFirstFrameUsUTC(NativeText.Utf8(path));
        }

        public static bool GetUseOpticalFlow(string path)
        {
            lock (s_lock) return GyrometaNative.getUseOpticalFlow(NativeText.Utf8(path));
        }

        public static string GetHeading(string path)
        {
            return Text(GyrometaNative.getHeading, path);
        }

        public static string GetRotationVector(string path)
        {
            return Text(GyrometaNative.getRotationVector, path);
        }

        public static string GetVerticalVector(string path)
        {
            return Text(GyrometaNative.getVerticalVector, path);
        }

        // A JPEG's XMP document with the flag set (the file is not
        // changed); an empty text for MP4 paths and on failure.
        public static string SetUseOpticalFlow(string path, bool flag)
        {
            lock (s_lock) return NativeText.CopyUtf8(GyrometaNative.setUseOpticalFlow(NativeText.Utf8(path), flag));
        }

        // The camera's device serial; empty without the camera's file.
        public static string GetDeviceSNFromZerin()
        {
            lock (s_lock) return NativeText.CopyUtf8(GyrometaNative.getDeviceSNFromZerin());
        }
    }
}
