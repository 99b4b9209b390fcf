// The mesh DLL under Windows: a host loads vertiloom.dll by path from a
// folder of its own, also one whose name the ANSI code page cannot hold;
// the key file and libpano13 (pano13-qor.dll) are taken from that folder
// (GetModuleHandleExW of the library, LoadLibraryExW of pano13-qor.dll
// there), and an encrypted text made by the openssl command line decrypts to
// the same mesh as its plain text. The lens maths itself is checked against
// FFmpeg's v360 filter by the shared oracle test built beside this one.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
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

std::wstring Wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
  return w;
}

std::wstring Lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return s;
}

struct FolderCase {
  const char* name;
  const char* folder;  // UTF-8, under a temporary folder
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class WindowsVertiloomFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(WindowsVertiloomFolder, KeyFileAndLensMathsComeFromTheLibrarysFolder) {
  const std::string plain = "V200,Y180,S190,T10;V200,Y0,S190,T10";
  const std::string key = vltest::MakeKeyText();
  const std::string cipher = vltest::Encrypt(plain, key, false);
  ASSERT_FALSE(cipher.empty());

  qortest::TempDir dir("vlwin");
  const std::string folder = dir.Path() + "\\" + GetParam().folder;
  std::filesystem::create_directories(std::filesystem::u8path(folder));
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
  HMODULE pano = ::GetModuleHandleW(L"pano13-qor.dll");
  ASSERT_NE(pano, nullptr);
  wchar_t path[4096] = {0};
  ASSERT_GT(::GetModuleFileNameW(pano, path, 4096), 0u);
  std::wstring expected = Wide(folder + "\\pano13-qor.dll");
  std::replace(expected.begin(), expected.end(), L'/', L'\\');
  EXPECT_EQ(Lower(path), Lower(expected));
  lib.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, WindowsVertiloomFolder,
    ::testing::Values(FolderCase{"Plain", "plain"},
                      // "游戏 Jürgen": outside code page 1252, Wine's ANSI code page for English.
                      FolderCase{"OutsideTheCodePage", "\xE6\xB8\xB8\xE6\x88\x8F J\xC3\xBCrgen"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsVertiloom, WithoutAKeyAnEncryptedTextGivesNoTriangles) {
  const std::string cipher = vltest::Encrypt("V200,Y180,S190,T10", vltest::MakeKeyText(), true);
  vltest::Library lib;
  ASSERT_TRUE(lib.Open());
  EXPECT_TRUE(FromText(lib, cipher, 0).indices.empty());
  EXPECT_FALSE(FromText(lib, "V200,Y180,S190,T10", 0).indices.empty());
}

}  // namespace
