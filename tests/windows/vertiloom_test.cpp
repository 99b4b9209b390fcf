// The mesh DLL under Windows: a host loads vertiloom.dll by path from a
// folder of its own; the key file and libpano13 (pano13-qor.dll) are taken
// from that folder (the library's own module path, a load of pano13-qor.dll
// there),
// and an encrypted text made by the openssl command line decrypts to the
// same mesh as its plain text. The lens maths itself is checked against
// FFmpeg's v360 filter by the shared oracle test built beside this one.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cipher_text.h"
#include "qortest/env.h"
#include "qortest/tempdir.h"
#include "vertiloom_lib.h"

namespace {

struct VectorMesh {
  std::vector<float> positions, tex;
  std::vector<int> indices;
};

VectorMesh FromText(const vltest::Library& lib, const std::string& text, int lens) {
  VectorMesh m;
  lib.GenerateMeshByEncryptString(0, lens, text.c_str(), 0.0f, 1.0f, false, false, &m.positions, &m.tex, &m.indices);
  return m;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST(WindowsVertiloom, KeyFileAndLensMathsComeFromTheLibrarysFolder) {
  const std::string plain = "V200,Y180,S190,T10;V200,Y0,S190,T10";
  const std::string key = vltest::MakeKeyText();
  const std::string cipher = vltest::Encrypt(plain, key, false);
  ASSERT_FALSE(cipher.empty());

  qortest::TempDir dir("vlwin");
  const std::string folder = dir.Path();
  ASSERT_TRUE(qortest::WriteFile(folder + "\\vertiloom.dll", qortest::ReadFile(qortest::LibDir() + "\\vertiloom.dll")));
  ASSERT_TRUE(qortest::WriteFile(folder + "\\pano13-qor.dll", qortest::ReadFile(qortest::LibDir() + "\\pano13-qor.dll")));
  ASSERT_TRUE(qortest::WriteFile(folder + "\\vertiloom.key", key + "\r\n"));

  vltest::Library lib;
  ASSERT_TRUE(lib.Open(folder + "\\vertiloom.dll"));
  for (int lens = 0; lens < 2; ++lens) {
    const VectorMesh fromCipher = FromText(lib, cipher, lens);
    const VectorMesh fromPlain = FromText(lib, plain, lens);
    EXPECT_FALSE(fromCipher.indices.empty()) << "lens " << lens;
    EXPECT_EQ(fromCipher.tex, fromPlain.tex) << "lens " << lens;
    EXPECT_EQ(fromCipher.indices, fromPlain.indices) << "lens " << lens;
  }

  // The lens maths was loaded from the copy beside the library, not from the
  // search path (which holds the package's own).
  HMODULE pano = ::GetModuleHandleA("pano13-qor.dll");
  ASSERT_NE(pano, nullptr);
  char path[MAX_PATH] = {0};
  ASSERT_GT(::GetModuleFileNameA(pano, path, MAX_PATH), 0u);
  std::string expected = folder + "\\pano13-qor.dll";
  std::replace(expected.begin(), expected.end(), '/', '\\');
  EXPECT_EQ(Lower(path), Lower(expected));
  lib.Close();
}

TEST(WindowsVertiloom, WithoutAKeyAnEncryptedTextGivesNoTriangles) {
  const std::string cipher = vltest::Encrypt("V200,Y180,S190,T10", vltest::MakeKeyText(), true);
  vltest::Library lib;
  ASSERT_TRUE(lib.Open());
  EXPECT_TRUE(FromText(lib, cipher, 0).indices.empty());
  EXPECT_FALSE(FromText(lib, "V200,Y180,S190,T10", 0).indices.empty());
}

}  // namespace
