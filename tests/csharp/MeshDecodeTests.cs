// vertiloom's meshes and qordecode's decoder handles through the bindings.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
using Qor;

namespace QorBindingsTests
{
    static class VertiloomTests
    {
        static LensParameters FrontLens()
        {
            return new LensParameters { V = 200, Y = 180, S = 190, T = 10 };
        }

        static MeshData Copy()
        {
            MeshData mesh = new MeshData();
            Vertiloom.CopyMeshData(mesh.Positions, mesh.TexCoords, mesh.Indices);
            return mesh;
        }

        // Scripts in a domain of their own set the log handler; unloading the
        // domain takes it back from the library, which would otherwise call
        // into the unloaded code at its next diagnostic.
        [Test]
        static void ADomainUnloadTakesTheLogHandlerBack()
        {
            AppDomain scripts = AppDomain.CreateDomain("scripts");
            scripts.DoCallBack(SetLogHandlerHere);
            AppDomain.Unload(scripts);
            Gc.Between();
            int vertices, indices;
            Vertiloom.GenerateMeshFromText(0, 0, "V200,Y1e39,S190,T10", 0f, 1f, out vertices, out indices);
            Check.Equal(Vertiloom.VertexCount, vertices, "a mesh after the unload");
        }

        static void SetLogHandlerHere()
        {
            Vertiloom.SetLogHandler(message => { });
        }

        [Test]
        static void AMeshAndItsData()
        {
            int vertices, indices;
            // Hard seams and four lenses: no masks, so every position is the
            // grid's own.
            Check.Equal(0, Vertiloom.GenerateMesh(FrontLens(), 0, 1.0f, true, true, out vertices, out indices), "generate");
            Check.Equal(Vertiloom.VertexCount, vertices, "vertices");
            Check.True(indices > 0 && indices % 3 == 0 && indices <= Vertiloom.MaxIndices, "indices " + indices);
            Gc.Between();
            MeshData mesh = Copy();
            for (int i = 0; i < vertices; ++i)
            {
                // Rows 0 and 1 meet at latitude 0.
                int row = i / 181;
                if (mesh.Positions[3 * i] != 2 * (i % 181) || mesh.Positions[3 * i + 1] != (row < 2 ? 0 : 2 * row) ||
                    mesh.Positions[3 * i + 2] != 0)
                    throw new TestFailure("position of vertex " + i + " is not on the grid");
                float u = mesh.TexCoords[3 * i], v = mesh.TexCoords[3 * i + 1], alpha = mesh.TexCoords[3 * i + 2];
                bool unseen = u == -1 && v == -1;
                if (!unseen && (u < -0.05f || u > 1.05f || v < -0.05f || v > 1.05f || alpha < 0 || alpha > 1))
                    throw new TestFailure("texture record of vertex " + i + ": " + u + ", " + v + ", " + alpha);
            }
            Check.True(mesh.Indices.Take(indices).All(n => n >= 0 && n < vertices), "indices name vertices");
            Check.True(mesh.Indices.Skip(indices).All(n => n == 0), "nothing written past the index count");

            MeshData sphere = new MeshData();
            Vertiloom.CopyMeshDataSphere(sphere.Positions, null, null);
            for (int i = 0; i < vertices; ++i)
            {
                double x = sphere.Positions[3 * i], y = sphere.Positions[3 * i + 1], z = sphere.Positions[3 * i + 2];
                Check.Near(100.0, Math.Sqrt(x * x + y * y + z * z), 0.01, "radius of vertex " + i);
            }
            Check.Equal(mesh.Positions[3 * 200], Copy().Positions[3 * 200], "the kept mesh stays in degrees");

            int w, h;
            Vertiloom.GetRollingShutterTextureSize(out w, out h);
            Check.Equal(181, w, "texture width");
            Check.Equal(91, h, "texture height");
            Check.Throws<ArgumentException>(() => Vertiloom.CopyMeshData(new float[10], null, null), "a buffer too small");
        }

        [Test]
        static void MeshesFromParameterTexts()
        {
            int vertices, indices;
            Check.Equal(0, Vertiloom.GenerateMeshFromText(0, 1, "V190,Y90;V200,Y180,S190,T10", 0f, 1f, out vertices, out indices), "text");
            Check.Equal(Vertiloom.VertexCount, vertices, "vertices of the second lens");
            Check.True(indices > 0, "triangles of the second lens");
            MeshData fromText = Copy();
            Vertiloom.GenerateMesh(FrontLens(), 0, 1f, false, false, out vertices, out indices);
            Check.True(fromText.TexCoords.SequenceEqual(Copy().TexCoords), "the text's lens is the explicit one");

            // No such lens: nothing is built and nothing is copied.
            Check.Equal(0, Vertiloom.GenerateMeshFromText(0, 5, "V200;V190", 0f, 1f, out vertices, out indices), "no lens 5");
            Check.Equal(0, vertices, "no vertices");
            MeshData untouched = new MeshData();
            for (int i = 0; i < untouched.Positions.Length; ++i) untouched.Positions[i] = 7;
            Vertiloom.CopyMeshData(untouched.Positions, null, null);
            Check.True(untouched.Positions.All(f => f == 7), "an empty mesh copies nothing");
            Check.Equal(0, Vertiloom.GenerateMeshFromText(0, 0, null, 0f, 1f, out vertices, out indices), "null text");
        }

        [Test]
        static void TheLogHandlerHearsValuesBeyondFloat()
        {
            List<string> messages = new List<string>();
            Vertiloom.SetLogHandler(m => { lock (messages) messages.Add(m); });
            try
            {
                int vertices, indices;
                Gc.Between();
                Vertiloom.GenerateMeshFromText(0, 0, "V200,Y1e39,S190,T10", 0f, 1f, out vertices, out indices);
                lock (messages)
                {
                    Check.True(messages.Count >= 1, "a diagnostic");
                    Check.True(messages.Any(m => m.Contains("beyond the range of float")), "about the value: " + string.Join(" | ", messages));
                }
            }
            finally
            {
                Vertiloom.SetLogHandler(null);
            }
            int before;
            lock (messages) before = messages.Count;
            int v, n;
            Vertiloom.GenerateMeshFromText(0, 0, "V200,Y1e39,S190,T10", 0f, 1f, out v, out n);
            lock (messages) Check.Equal(before, messages.Count, "no diagnostics after the handler is removed");
        }

        // A depth map of 0.25 everywhere narrows the field of view by 7.37
        // degrees; clearing it gives the mesh of before.
        [Test]
        static void DepthDataUntilCleared()
        {
            int vertices, indices;
            Vertiloom.GenerateMesh(FrontLens(), 0, 1f, false, false, out vertices, out indices);
            float[] before = Copy().TexCoords;
            LensParameters narrower = FrontLens();
            narrower.V = 200f - 7.37f;
            Vertiloom.GenerateMesh(narrower, 0, 1f, false, false, out vertices, out indices);
            float[] expected = Copy().TexCoords;
            Vertiloom.SetDepthData(Enumerable.Repeat(0.25f, Vertiloom.VertexCount).ToArray());
            try
            {
                Vertiloom.GenerateMesh(FrontLens(), 0, 1f, false, false, out vertices, out indices);
                float[] corrected = Copy().TexCoords;
                int compared = 0;
                for (int i = 0; i < Vertiloom.VertexCount; ++i)
                {
                    if (corrected[3 * i] < -0.5f || expected[3 * i] < -0.5f) continue;
                    Check.Near(expected[3 * i], corrected[3 * i], 1e-5, "u of vertex " + i);
                    compared++;
                }
                Check.True(compared > 1000, "vertices compared: " + compared);
            }
            finally
            {
                Vertiloom.ClearDepthData();
            }
            Vertiloom.GenerateMesh(FrontLens(), 0, 1f, false, false, out vertices, out indices);
            Check.True(Copy().TexCoords.SequenceEqual(before), "the mesh of before the depth map");
            Check.Throws<ArgumentException>(() => Vertiloom.SetDepthData(new float[100]), "a depth map too small");
        }
    }

    // The tests' software Media SDK runtime is on the library path of these
    // tests' process only: on the others', the players would decode through
    // it too.
    [OwnProcess(MediaSdkRuntime = true)]
    static class DecodeTests
    {
        // An H.264 stream decoded through the Media SDK dispatcher and the
        // tests' software runtime.
        [Test]
        static void DecodesAnAnnexBStream()
        {
            List<byte[]> units = Media.AccessUnits(Media.AnnexB());
            Check.Equal(25, units.Count, "access units");
            byte[] frame = new byte[HardwareDecoder.FrameLength(320, 240)];
            List<ulong> shown = new List<ulong>();
            using (HardwareDecoder decoder = new HardwareDecoder())
            {
                Check.Equal(0, decoder.Init(0, DecodeCodec.H264, true, DecodeMemory.System, 320, 240, 25), "init");
                Check.Equal(-1, decoder.Init(0, DecodeCodec.H264, true, DecodeMemory.System, 320, 240, 25), "a second init");
                for (int i = 0; i < units.Count; ++i)
                {
                    Check.Equal(DecodeResult.Ok, decoder.PutPacket(units[i], i * 40000L), "put " + i);
                    Gc.Between();
                    int length;
                    ulong pts;
                    if (decoder.GetFrame(frame, out length, out pts) == DecodeResult.Ok)
                    {
                        Check.Equal(frame.Length, length, "frame length");
                        shown.Add(pts);
                    }
                }
                Check.Equal(DecodeResult.Ok, decoder.Flush(), "flush");
                Wait.For(() =>
                {
                    int length;
                    ulong pts;
                    DecodeResult r = decoder.GetFrame(frame, out length, out pts);
                    if (r == DecodeResult.Ok) shown.Add(pts);
                    return r == DecodeResult.Done;
                }, "the end of the flush");
            }
            Check.Equal(units.Count, shown.Count, "frames");
            Check.True(shown.SequenceEqual(Enumerable.Range(0, units.Count).Select(i => (ulong)(i * 40000L))), "pts in order");
        }

        [Test]
        static void InitFailuresAndDisposeTwice()
        {
            HardwareDecoder decoder = new HardwareDecoder();
            // Video memory needs a Direct3D device.
            if (!Qor.NativePlatform.IsWindows)
                Check.Equal(-1, decoder.Init(0, DecodeCodec.H264, true, DecodeMemory.D3D11, 320, 240, 25), "video memory");
            Check.Equal(DecodeResult.Failed, decoder.PutPacket(new byte[] { 0, 0, 0, 1, 9, 0xf0 }, 0), "put before a good init");
            byte[] frame = new byte[16];
            int length;
            ulong pts;
            Check.Equal(DecodeResult.Failed, decoder.GetFrame(frame, out length, out pts), "nothing to take");
            decoder.Dispose();
            decoder.Dispose();
            Check.True(decoder.Handle.IsClosed, "closed");
            Check.Throws<ObjectDisposedException>(() => decoder.Flush(), "flush after dispose");
        }
    }
}
