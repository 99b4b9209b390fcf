// vertiloom: panorama meshes for the camera's fisheye lenses. A mesh is a
// grid of 181 x 91 vertices (longitude 0..360, latitude 0 (bottom) .. 180
// in 2-degree steps), 3 floats per vertex, and up to 97200 indices.
//
//   int vertices, indices;
//   Qor.Vertiloom.GenerateMeshFromText(0, 0, stitchParam, 0f, 1f, out vertices, out indices);
//   var mesh = new Qor.MeshData();
//   Qor.Vertiloom.CopyMeshData(mesh.Positions, mesh.TexCoords, mesh.Indices);
//
// The library keeps the last mesh and the depth map process-wide; this
// binding calls it under one lock, so any thread may use it. The three
// exports that take C++ std::vector objects serve native callers built with
// the same C++ library and are not bound here.
using System;
using System.Runtime.InteropServices;

namespace Qor
{
    // Explicit lens values, letters as in the stitching-parameter text.
    public struct LensParameters
    {
        public float V;          // horizontal field of view, degrees
        public float A, B, C;    // radial distortion
        public float D, E;       // image shift, 1/1024 of the image height
        public float Y, P, R;    // yaw, pitch, roll, degrees
        public float S;          // usable field, degrees
        public float T;          // blend width
        public float F, G;       // lens-centre offsets (read, not applied)
        public float H, I, J, K; // read, not used
        public float X, U, Z;    // translation of the lens plane
        public float M, N;       // shear, 1/1024 units
    }

    // Buffers of the largest mesh; CopyMeshData fills what the mesh has.
    public sealed class MeshData
    {
        public readonly float[] Positions = new float[Vertiloom.MeshFloats];
        public readonly float[] TexCoords = new float[Vertiloom.MeshFloats];
        public readonly int[] Indices = new int[Vertiloom.MaxIndices];
    }

    public static class VertiloomNative
    {
        public const string Library = "vertiloom";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void LogCallback(IntPtr message);

        // The pointer-sized `reserved` argument is not read; bools are one byte.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GenerateMesh(int blendMode, float V, float A, float B, float C, float D, float E, float Y,
                                              float P, float R, float S, float T, float F, float G, float H, float I,
                                              float J, float K, float X, float U, float Z, float M, float N,
                                              ref int vertexCount, ref int indexCount, IntPtr reserved, float aspect,
                                              [MarshalAs(UnmanagedType.U1)] bool hardSeams,
                                              [MarshalAs(UnmanagedType.U1)] bool fourLens);

        // text: the stitching-parameter text, zero-terminated bytes. The
        // counts are left as they were when no build runs.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GenerateMeshByEncryptStringWin(int blendMode, int lensIndex, byte[] text, float fovAdjust,
                                                                float aspect, ref int vertexCount, ref int indexCount);

        // Null arrays are skipped; the others must hold the whole mesh.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void CopyMeshData([In, Out] float[] positions, [In, Out] float[] texCoords,
                                               [In, Out] int[] indices);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void CopyMeshDataSphere([In, Out] float[] positions, [In, Out] float[] texCoords,
                                                     [In, Out] int[] indices);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetDepthData(float[] depth);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void ClearDepthData();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetRollingShutterTextureSize(out int width, out int height);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetLogCallback(IntPtr callback);
    }

    public static class Vertiloom
    {
        public const int GridColumns = 181;
        public const int GridRows = 91;
        public const int VertexCount = GridColumns * GridRows;  // 16471
        public const int MeshFloats = VertexCount * 3;         // 49413
        public const int MaxIndices = 90 * 180 * 6;             // 97200
        public const int NoLensMaths = -1;                      // libpano13 is unusable: nothing was built

        private static readonly object s_lock = new object();

        // Scripts reloaded (the engine's editor unloads their domain): the
        // library's log callback must not point into the unloaded code.
        static Vertiloom()
        {
            AppDomain.CurrentDomain.DomainUnload += (sender, e) => SetLogHandler(null);
        }

        // Builds the kept mesh from explicit lens values. 0, or NoLensMaths.
        public static int GenerateMesh(LensParameters lens, int blendMode, float aspect, bool hardSeams, bool fourLens,
                                       out int vertexCount, out int indexCount)
        {
            int vertices = 0, indices = 0;
            int r;
            lock (s_lock)
                r = VertiloomNative.GenerateMesh(blendMode, lens.V, lens.A, lens.B, lens.C, lens.D, lens.E, lens.Y, lens.P,
                                                 lens.R, lens.S, lens.T, lens.F, lens.G, lens.H, lens.I, lens.J, lens.K,
                                                 lens.X, lens.U, lens.Z, lens.M, lens.N, ref vertices, ref indices,
                                                 IntPtr.Zero, aspect, hardSeams, fourLens);
            vertexCount = vertices;
            indexCount = indices;
            return r;
        }

        // Replaces the kept mesh by a build for lens `lensIndex` of a
        // stitching-parameter text (plain, or hexadecimal ciphertext with the
        // deployment's key). Without a build (no such lens, an unusable
        // text) the counts are 0 and the kept mesh is empty.
        public static int GenerateMeshFromText(int blendMode, int lensIndex, string text, float fovAdjust, float aspect,
                                               out int vertexCount, out int indexCount)
        {
            int vertices = 0, indices = 0;
            int r;
            lock (s_lock)
                r = VertiloomNative.GenerateMeshByEncryptStringWin(blendMode, lensIndex, NativeText.Utf8(text), fovAdjust,
                                                                   aspect, ref vertices, ref indices);
            vertexCount = vertices;
            indexCount = indices;
            return r;
        }

        // Copies the kept mesh: positions in degrees (longitude, latitude,
        // 0), texture records (u, v, alpha; u = v = -1 where the lens does
        // not see), indices. Null arrays are skipped; the others must hold
        // MeshFloats or MaxIndices values.
        public static void CopyMeshData(float[] positions, float[] texCoords, int[] indices)
        {
            Check(positions, texCoords, indices);
            lock (s_lock) VertiloomNative.CopyMeshData(positions, texCoords, indices);
        }

        // As CopyMeshData, with the positions on a sphere of radius 100.
        public static void CopyMeshDataSphere(float[] positions, float[] texCoords, int[] indices)
        {
            Check(positions, texCoords, indices);
            lock (s_lock) VertiloomNative.CopyMeshDataSphere(positions, texCoords, indices);
        }

        private static void Check(float[] positions, float[] texCoords, int[] indices)
        {
            if (positions != null && positions.Length < MeshFloats) throw new ArgumentException("too small", "positions");
            if (texCoords != null && texCoords.Length < MeshFloats) throw new ArgumentException("too small", "texCoords");
            if (indices != null && indices.Length < MaxIndices) throw new ArgumentException("too small", "indices");
        }

        // A depth map of VertexCount floats, its first row the top grid row;
        // it corrects the field of view of later builds.
        public static void SetDepthData(float[] depth)
        {
            if (depth == null) throw new ArgumentNullException("depth");
            if (depth.Length < VertexCount) throw new ArgumentException("too small", "depth");
            lock (s_lock) VertiloomNative.SetDepthData(depth);
        }

        public static void ClearDepthData()
        {
            lock (s_lock) VertiloomNative.ClearDepthData();
        }

        public static void GetRollingShutterTextureSize(out int width, out int height)
        {
            lock (s_lock) VertiloomNative.GetRollingShutterTextureSize(out width, out height);
        }

        // The library's diagnostics, one line each, on the thread of the call
        // that meets the problem (inside a call of this binding); null turns
        // them off. The callback has no user pointer: one handler for the
        // process.
        public static void SetLogHandler(Action<string> handler)
        {
            lock (s_lock)
            {
                s_logHandler = handler;
                VertiloomNative.SetLogCallback(handler != null ? s_logPtr : IntPtr.Zero);
            }
        }

        private static volatile Action<string> s_logHandler;
        private static readonly VertiloomNative.LogCallback s_log = OnLog;
        private static readonly IntPtr s_logPtr = Marshal.GetFunctionPointerForDelegate(s_log);

        [AOT.MonoPInvokeCallback(typeof(VertiloomNative.LogCallback))]
        private static void OnLog(IntPtr message)
        {
            NativeCallbacks.Run(s_logHandler, message, (handler, text) => { if (handler != null) handler(NativeText.CopyUtf8(text)); });
        }
    }
}
