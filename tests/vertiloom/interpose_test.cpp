// A host program that exports functions with libpano13's generic names
// (this test is linked with its symbols exported, like a host built with
// -rdynamic). The lens maths must still be libpano13's own, also after the
// host has unloaded and reloaded the library many times. The program also
// exports fopen, to see which files the library reads through stdio.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cipher_text.h"
#include "pano_oracle.h"
#include "qortest/env.h"
#include "qortest/tempdir.h"
#include "vertiloom_lib.h"

namespace {

std::mutex g_openedLock;
std::vector<std::string> g_opened;  // paths given to fopen; guarded by g_openedLock

void RecordOpen(const char* path) {
  std::lock_guard<std::mutex> guard(g_openedLock);
  g_opened.emplace_back(path ? path : "");
}

}  // namespace

extern "C" {
// Same names and signatures as libpano13's, with other results.
__attribute__((visibility("default"), used)) int resize(double xd, double yd, double* xs, double* ys, void*) {
  *xs = xd * 3.0 + 0.25;
  *ys = yd * 3.0 - 0.25;
  return 1;
}
__attribute__((visibility("default"), used)) int radial(double xd, double yd, double* xs, double* ys, void*) {
  *xs = 0.0;
  *ys = 0.0;
  return 1;
}
__attribute__((visibility("default"), used)) void matrix_inv_mult(double m[3][3], double v[3]) {
  v[0] = v[1] = v[2] = 0.5;
}

// The C library's own, after noting the path.
__attribute__((visibility("default"), used)) FILE* fopen(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fopen"));
  RecordOpen(path);
  return next(path, mode);
}
__attribute__((visibility("default"), used)) FILE* fopen64(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fopen64"));
  RecordOpen(path);
  return next(path, mode);
}
}

namespace {

vltest::Letters TiltedLens() {
  vltest::Letters l;
  l.V = 200;
  l.Y = 60;
  l.P = 15;
  l.R = -10;
  l.A = 0.01f;
  l.C = -0.02f;
  l.S = 190;
  l.T = 10;
  return l;
}

// Every covered vertex where libpano13's own set-up puts it.
void ExpectOracleMesh(const vltest::Library::Mesh& mesh, const vltest::Letters& l) {
  ASSERT_GT(mesh.indexCount, 0);
  vltest::OracleLens o;
  o.fov = l.V;
  o.yaw = l.Y;
  o.pitch = l.P;
  o.roll = l.R;
  o.a = l.A;
  o.c = l.C;
  vltest::PanoOracle oracle;
  ASSERT_TRUE(oracle.Setup(o));
  int compared = 0;
  for (int i = 0; i < vltest::kVertices; ++i) {
    if (mesh.tex[3 * i] < -0.5f) continue;
    double xs, ys;
    oracle.Map(2.0 * (i % 181) / 180.0 - 1.0, (1.0 - 2.0 * (i / 181) / 180.0) - 0.5, &xs, &ys);
    ASSERT_NEAR(mesh.tex[3 * i], xs + 0.5, 2e-6) << i;
    ASSERT_NEAR(mesh.tex[3 * i + 1], 1.0 - (ys + 0.5), 2e-6) << i;
    ++compared;
  }
  EXPECT_GT(compared, 1000);
}

std::vector<std::string> g_messages;  // the log callback's texts
void Collect(const char* message) { g_messages.emplace_back(message); }

TEST(VertiloomInterpose, HostExportsOfTheSameNamesDoNotReachTheMesh) {
  // The trap is live: a global lookup finds the host's functions.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "resize"), reinterpret_cast<void*>(&resize));
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "matrix_inv_mult"), reinterpret_cast<void*>(&matrix_inv_mult));

  vltest::Library lib;
  ASSERT_TRUE(lib.Open());
  ExpectOracleMesh(lib.Build(TiltedLens(), 1.0f, true, true), TiltedLens());
}

// The process has about a dozen link-map namespaces; a library that took a
// new one per load would fall back to the host's symbol scope (and its
// trap functions) after a few reloads.
TEST(VertiloomInterpose, ReloadsKeepThePrivateNamespace) {
  const std::string path = qortest::LibDir() + "/libvertiloom.so";
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("load " + std::to_string(round + 1));
    vltest::Library lib;
    ASSERT_TRUE(lib.Open()) << dlerror();
    lib.SetLogCallback(Collect);
    ExpectOracleMesh(lib.Build(TiltedLens(), 1.0f, true, true), TiltedLens());
    lib.SetLogCallback(nullptr);
    lib.Close();
    void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still) dlclose(still);
    ASSERT_EQ(still, nullptr) << "the library must really unload for this test to mean anything";
  }
  for (const std::string& m : g_messages) ADD_FAILURE() << m;
}

TEST(VertiloomKeyFile, ReadWithoutStdio) {
  const std::string plain = "V200,Y180,S190,T10";
  const std::string key = vltest::MakeKeyText();
  const std::string cipher = vltest::Encrypt(plain, key, false);
  ASSERT_EQ(::unsetenv("VERTILOOM_KEY"), 0);
  qortest::TempDir dir("vlkeyread");
  // A private copy of the library, so its folder can hold a key file.
  ASSERT_TRUE(qortest::WriteFile(dir / "libvertiloom.so", qortest::ReadFile(qortest::LibDir() + "/libvertiloom.so")));
  ASSERT_TRUE(qortest::WriteFile(dir / "vertiloom.key", key + "\r\n"));
  vltest::Library copy;
  ASSERT_TRUE(copy.Open(dir / "libvertiloom.so")) << dlerror();
  {
    std::lock_guard<std::mutex> guard(g_openedLock);
    g_opened.clear();
  }
  std::vector<float> pos, fromFile, fromPlain;
  std::vector<int> idxFile, idxPlain;
  copy.GenerateMeshByEncryptString(0, 0, cipher.c_str(), 0.0f, 1.0f, false, false, &pos, &fromFile, &idxFile);
  copy.GenerateMeshByEncryptString(0, 0, plain.c_str(), 0.0f, 1.0f, false, false, &pos, &fromPlain, &idxPlain);
  EXPECT_FALSE(idxFile.empty()) << "the key file was read";
  EXPECT_EQ(fromFile, fromPlain);
  std::lock_guard<std::mutex> guard(g_openedLock);
  for (const std::string& p : g_opened) {
    EXPECT_EQ(p.find("vertiloom.key"), std::string::npos) << "read through stdio, whose buffer is freed unwiped: " << p;
  }
  copy.Close();
}

TEST(VertiloomKeyFile, OnlyARegularFileIsRead) {
  qortest::TempDir dir("vlkeyfifo");
  ASSERT_TRUE(qortest::WriteFile(dir / "libvertiloom.so", qortest::ReadFile(qortest::LibDir() + "/libvertiloom.so")));
  // A FIFO without a writer would block an open for reading forever.
  ASSERT_EQ(::mkfifo((dir / "vertiloom.key").c_str(), 0600), 0);
  ASSERT_EQ(::unsetenv("VERTILOOM_KEY"), 0);
  vltest::Library copy;
  ASSERT_TRUE(copy.Open(dir / "libvertiloom.so")) << dlerror();
  std::vector<float> pos, tex;
  std::vector<int> idx;
  copy.GenerateMeshByEncryptString(0, 0, "00112233445566778899aabbccddeeff", 0.0f, 1.0f, false, false, &pos, &tex,
                                   &idx);
  EXPECT_TRUE(idx.empty()) << "no key";
  copy.Close();
}

}  // namespace
