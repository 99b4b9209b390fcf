// qordecode: H.264 and HEVC decoding on Intel Quick Sync into packed NV12
// frames (the luma plane W x H, then the interleaved U/V plane W x H/2,
// rows packed at the picture's width).
//
// The exports carry C++ decorated names, which differ between the Windows
// DLL and the Linux library; QorDecodeNative picks the right ones.
//
//   using (var decoder = new Qor.HardwareDecoder())
//   {
//       if (decoder.Init(0, Qor.DecodeCodec.H264, true, Qor.DecodeMemory.System, 1920, 1080, 30) == 0)
//           foreach (byte[] packet in packets)
//           {
//               decoder.PutPacket(packet, pts);
//               if (decoder.GetFrame(frame, out int length, out ulong framePts) == Qor.DecodeResult.Ok) Show(frame, length);
//           }
//   }
using System;
using System.Runtime.InteropServices;

namespace Qor
{
    public enum DecodeResult
    {
        Ok = 0,              // done; GetFrame: one frame copied out
        Failed = -1,         // failure, nothing ready, or the handle cannot be used
        BufferTooSmall = -2, // GetFrame: the next frame did not fit and was dropped
        Done = 1,            // Reset: done; GetFrame: the flush is complete
    }

    public enum DecodeCodec
    {
        H264 = 0,
        Hevc = 1,
    }

    // Where the decoder's surfaces live; video memory needs a Direct3D
    // device (Windows only).
    public enum DecodeMemory
    {
        System = 0,
        D3D9 = 1,
        D3D11 = 2,
    }

    // The seven exports, under the entry-point names of the platform.
    public static class QorDecodeNative
    {
        public const string Library = "qordecode";

        public static IntPtr qor_decode_create()
        {
            return NativePlatform.IsWindows ? Win.qor_decode_create() : Itanium.qor_decode_create();
        }

        public static int qor_decode_init(int id, int codec, int hw, int mem, int width, int height, int fps,
                                          IntPtr extradata, int extradataLen, IntPtr handle)
        {
            return NativePlatform.IsWindows
                       ? Win.qor_decode_init(id, codec, hw, mem, width, height, fps, extradata, extradataLen, handle)
                       : Itanium.qor_decode_init(id, codec, hw, mem, width, height, fps, extradata, extradataLen, handle);
        }

        public static int qor_decode_put_data(IntPtr data, int len, long pts, IntPtr handle)
        {
            return NativePlatform.IsWindows ? Win.qor_decode_put_data(data, len, pts, handle)
                                            : Itanium.qor_decode_put_data(data, len, pts, handle);
        }

        // pts and frameType are C++ references: pointers at the ABI.
        public static int qor_decode_get_yuv_nv12(IntPtr output, ref int size, out int format, out ulong pts,
                                                  out ushort frameType, IntPtr handle)
        {
            return NativePlatform.IsWindows
                       ? Win.qor_decode_get_yuv_nv12(output, ref size, out format, out pts, out frameType, handle)
                       : Itanium.qor_decode_get_yuv_nv12(output, ref size, out format, out pts, out frameType, handle);
        }

        public static int qor_decode_deinit(IntPtr handle)
        {
            return NativePlatform.IsWindows ? Win.qor_decode_deinit(handle) : Itanium.qor_decode_deinit(handle);
        }

        public static int qor_decode_get_decode_data_len(IntPtr handle)
        {
            return NativePlatform.IsWindows ? Win.qor_decode_get_decode_data_len(handle)
                                            : Itanium.qor_decode_get_decode_data_len(handle);
        }

        public static int qor_decode_get_show_surface_info(IntPtr handle)
        {
            return NativePlatform.IsWindows ? Win.qor_decode_get_show_surface_info(handle)
                                            : Itanium.qor_decode_get_show_surface_info(handle);
        }

        // Microsoft's decoration (qordecode.dll).
        private static class Win
        {
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "?qor_decode_create@@YAPEAXXZ")]
            internal static extern IntPtr qor_decode_create();

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "?qor_decode_init@@YAHHHHHHHHPEAEHPEAX@Z")]
            internal static extern int qor_decode_init(int id, int codec, int hw, int mem, int width, int height, int fps,
                                                       IntPtr extradata, int extradataLen, IntPtr handle);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "?qor_decode_put_data@@YAHPEAEH_JPEAX@Z")]
            internal static extern int qor_decode_put_data(IntPtr data, int len, long pts, IntPtr handle);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "?qor_decode_get_yuv_nv12@@YAHPEAEPEAH1AEA_KAEAGPEAX@Z")]
            internal static extern int qor_decode_get_yuv_nv12(IntPtr output, ref int size, out int format,
                                                               out ulong pts, out ushort frameType, IntPtr handle);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "?qor_decode_deinit@@YAHPEAX@Z")]
            internal static extern int qor_decode_deinit(IntPtr handle);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "?qor_decode_get_decode_data_len@@YAHPEAX@Z")]
            internal static extern int qor_decode_get_decode_data_len(IntPtr handle);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "?qor_decode_get_show_surface_info@@YAHPEAX@Z")]
            internal static extern int qor_decode_get_show_surface_info(IntPtr handle);
        }

        // The Itanium decoration (libqordecode.so); int64_t is long there.
        private static class Itanium
        {
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "_Z17qor_decode_createv")]
            internal static extern IntPtr qor_decode_create();

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "_Z15qor_decode_initiiiiiiiPhiPv")]
            internal static extern int qor_decode_init(int id, int codec, int hw, int mem, int width, int height, int fps,
                                                       IntPtr extradata, int extradataLen, IntPtr handle);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "_Z19qor_decode_put_dataPhilPv")]
            internal static extern int qor_decode_put_data(IntPtr data, int len, long pts, IntPtr handle);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "_Z23qor_decode_get_yuv_nv12PhPiS0_RmRtPv")]
            internal static extern int qor_decode_get_yuv_nv12(IntPtr output, ref int size, out int format,
                                                               out ulong pts, out ushort frameType, IntPtr handle);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "_Z17qor_decode_deinitPv")]
            internal static extern int qor_decode_deinit(IntPtr handle);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "_Z30qor_decode_get_decode_data_lenPv")]
            internal static extern int qor_decode_get_decode_data_len(IntPtr handle);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                       EntryPoint = "_Z32qor_decode_get_show_surface_infoPv")]
            internal static extern int qor_decode_get_show_surface_info(IntPtr handle);
        }
    }

    // A decoder handle: qor_decode_deinit frees it once, when the last call
    // using it has returned.
    public sealed class DecoderHandle : SafeHandle
    {
        public DecoderHandle() : base(IntPtr.Zero, true) { }

        internal DecoderHandle(IntPtr raw) : base(IntPtr.Zero, true)
        {
            SetHandle(raw);
        }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            return QorDecodeNative.qor_decode_deinit(handle) == 0;
        }
    }

    // One decoder: Init once, then per packet PutPacket and at most one
    // GetFrame; Reset after a seek; Flush at the end of the stream and
    // GetFrame until it answers Done. The calls of one decoder are
    // serialised here, so any thread may make them. The decoder runs a
    // decode thread of its own from Init until Dispose.
    public sealed class HardwareDecoder : IDisposable
    {
        private readonly DecoderHandle m_handle;
        private readonly object m_lock = new object();

        public HardwareDecoder()
        {
            m_handle = new DecoderHandle(QorDecodeNative.qor_decode_create());
        }

        public DecoderHandle Handle { get { return m_handle; } }

        // The length of a packed NV12 frame of width x height.
        public static int FrameLength(int width, int height)
        {
            return width * height + width * (height / 2);
        }

        // 0 when the decoder is ready; -1 without a Media SDK runtime, for
        // video memory without a Direct3D device, or a second Init; other
        // negative values are the Media SDK's status.
        public int Init(int id, DecodeCodec codec, bool hardware, DecodeMemory memory, int width, int height, int fps)
        {
            lock (m_lock)
            {
                IntPtr h;
                using (HandleUse.Of(m_handle, out h))
                    return QorDecodeNative.qor_decode_init(id, (int)codec, hardware ? 1 : 0, (int)memory, width, height,
                                                           fps, IntPtr.Zero, 0, h);
            }
        }

        // Appends one packet (Annex-B) with its presentation time. Packets
        // with a negative pts are decoded but not counted for the flush.
        public DecodeResult PutPacket(byte[] data, long pts)
        {
            if (data == null) throw new ArgumentNullException("data");
            return PutPacket(data, 0, data.Length, pts);
        }

        public DecodeResult PutPacket(byte[] data, int offset, int count, long pts)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (offset < 0 || count < 0 || offset + count > data.Length) throw new ArgumentOutOfRangeException("count");
            GCHandle pin = GCHandle.Alloc(data, GCHandleType.Pinned);
            try
            {
                return Put(Marshal.UnsafeAddrOfPinnedArrayElement(data, offset), count, pts);
            }
            finally
            {
                pin.Free();
            }
        }

        // After a seek: queued frames and undecoded input are dropped.
        public DecodeResult Reset()
        {
            return Put(IntPtr.Zero, 0, 0);
        }

        // At the end of the stream: GetFrame hands out what is left, then
        // answers Done.
        public DecodeResult Flush()
        {
            return Put(IntPtr.Zero, 0, -1);
        }

        private DecodeResult Put(IntPtr data, int count, long pts)
        {
            lock (m_lock)
            {
                IntPtr h;
                using (HandleUse.Of(m_handle, out h))
                    return (DecodeResult)QorDecodeNative.qor_decode_put_data(data, count, pts, h);
            }
        }

        // Takes the oldest decoded frame into buffer: Ok (length and pts
        // set), Failed (nothing ready), BufferTooSmall (that frame is
        // dropped), Done (the flush is complete).
        public DecodeResult GetFrame(byte[] buffer, out int length, out ulong pts)
        {
            if (buffer == null) throw new ArgumentNullException("buffer");
            length = 0;
            pts = 0;
            GCHandle pin = GCHandle.Alloc(buffer, GCHandleType.Pinned);
            try
            {
                lock (m_lock)
                {
                    IntPtr h;
                    using (HandleUse.Of(m_handle, out h))
                    {
                        int size = buffer.Length;
                        int format;
                        ulong framePts;
                        ushort frameType;
                        int r = QorDecodeNative.qor_decode_get_yuv_nv12(pin.AddrOfPinnedObject(), ref size, out format,
                                                                        out framePts, out frameType, h);
                        if (r == 0)
                        {
                            length = size;
                            pts = framePts;
                        }
                        return (DecodeResult)r;
                    }
                }
            }
            finally
            {
                pin.Free();
            }
        }

        // Stops the decode thread and frees the decoder; a second call does
        // nothing.
        public void Dispose()
        {
            lock (m_lock) m_handle.Dispose();
        }
    }
}
