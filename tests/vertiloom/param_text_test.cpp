// Stitching-parameter texts: the plain grammar, the "TK" header, the
// four-lens layout, and ciphertext made by the openssl command line with a
// key the test makes itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "aes.h"
#include "cipher_text.h"
#include "param_text.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/tempdir.h"
#include "vertiloom_lib.h"

namespace {

using vertiloom::AES;
using vertiloom::LensValues;

// Lists all 22 letters so a case checks every field, not only those it sets.
std::map<char, float> AsMap(const LensValues& v) {
  return {{'V', v.V}, {'A', v.A}, {'B', v.B}, {'C', v.C}, {'D', v.D}, {'E', v.E}, {'Y', v.Y}, {'P', v.P},
          {'R', v.R}, {'S', v.S}, {'T', v.T}, {'F', v.F}, {'G', v.G}, {'H', v.H}, {'I', v.I}, {'J', v.J},
          {'K', v.K}, {'X', v.X}, {'U', v.U}, {'Z', v.Z}, {'M', v.M}, {'N', v.N}};
}

// parses is the expected return of ParseLensRecord; when it is false the values are not checked.
struct ParseCase {
  const char* name;
  const char* text;
  int lensIndex;
  bool parses;
  std::map<char, float> set;  // every other letter stays 0
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// A number of 400 digits: beyond double as well as float.
const char* FourHundredDigits() {
  // Static, so the pointer handed to the case table stays valid for the whole run.
  static const std::string text = "V" + std::string(400, '9') + ",Y90";
  return text.c_str();
}

class VertiloomParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VertiloomParse, LettersOfTheChosenRecord) {
  const ParseCase& c = GetParam();
  // Plain records need no key; the single ciphertext case must fail to parse with this cipher.
  AES noKey("");
  LensValues values;
  ASSERT_EQ(vertiloom::ParseLensRecord(c.text, c.lensIndex, noKey, &values), c.parses);
  if (!c.parses) return;
  for (const auto& [letter, value] : AsMap(values)) {
    auto want = c.set.find(letter);
    EXPECT_FLOAT_EQ(value, want == c.set.end() ? 0.0f : want->second) << "letter " << letter;
  }
}

// Worked cases: 'A1E-5' reads A as 1e-5 and also E as -5; 'V1V2' keeps the first V; hexadecimal,
// inf and nan set nothing, while 'R12abc' keeps the leading 12; values past float range, like
// 1e39, read as 0; index 2 of 'V200;V190;' is an empty record that parses with all letters 0.
INSTANTIATE_TEST_SUITE_P(
    Vertiloom, VertiloomParse,
    ::testing::Values(
        ParseCase{"TwoLetters", "V200,Y90", 0, true, {{'V', 200}, {'Y', 90}}},
        ParseCase{"SecondRecord", "V200;V190", 1, true, {{'V', 190}}},
        ParseCase{"NoThirdRecord", "V200;V190", 2, false, {}},
        ParseCase{"TrailingSeparatorMakesAnEmptyRecord", "V200;V190;", 2, true, {}},
        ParseCase{"NegativeIndex", "V200;V190", -1, false, {}},
        ParseCase{"OneCharacterTokenIgnored", "V,Y-45.5", 0, true, {{'Y', -45.5f}}},
        ParseCase{"LowerCaseSetsNothing", "q5,v7,V1", 0, true, {{'V', 1}}},
        ParseCase{"LettersWithoutValue", "L5,O6,Q7,W8,V9", 0, true, {{'V', 9}}},
        ParseCase{"UpperCaseExponentAlsoSetsE", "A1E-5,V3", 0, true, {{'A', 1e-5f}, {'E', -5}, {'V', 3}}},
        ParseCase{"FirstOccurrenceInAToken", "V1V2,Y3", 0, true, {{'V', 1}, {'Y', 3}}},
        ParseCase{"LaterTokenOverwrites", "V1,V2", 0, true, {{'V', 2}}},
        ParseCase{"SpaceSignAndExponent", "V 2.045e2,P+3,R-.5", 0, true, {{'V', 204.5f}, {'P', 3}, {'R', -0.5f}}},
        ParseCase{"DecimalOnly", "V0x1A,Yinf,Pnan,R12abc", 0, true, {{'R', 12}}},
        ParseCase{"BeyondFloatReadsAsZero", "V1e39,Y1e39,P-1e39,R1e39,S190", 0, true, {{'S', 190}}},
        ParseCase{"FourHundredDigitsReadAsZero", FourHundredDigits(), 0, true, {{'Y', 90}}},
        ParseCase{"LargestFloatsKept", "V3.4e38,Y-3.4e38,T1e-39", 0, true, {{'V', 3.4e38f}, {'Y', -3.4e38f}, {'T', 1e-39f}}},
        ParseCase{"AllLetters",
                  "V1,A2,B3,C4,D5,E6,Y7,P8,R9,S10,T11,F12,G13,H14,I15,J16,K17,X18,U19,Z20,M21,N22",
                  0,
                  true,
                  {{'V', 1},   {'A', 2},   {'B', 3},   {'C', 4},   {'D', 5},   {'E', 6},   {'Y', 7},   {'P', 8},
                   {'R', 9},   {'S', 10},  {'T', 11},  {'F', 12},  {'G', 13},  {'H', 14},  {'I', 15},  {'J', 16},
                   {'K', 17},  {'X', 18},  {'U', 19},  {'Z', 20},  {'M', 21},  {'N', 22}}},
        ParseCase{"CiphertextWithoutKey", "00112233445566778899aabbccddeeff", 0, false, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Nine characters give four bytes, the odd last digit dropped; hex digits take either case and any
// other character counts -1, so '7z' is 16*7-1 = 111 and 'zz' is 16*-1-1, which wraps to 239.
TEST(VertiloomHex, TwoDigitsPerByteOthersCountAsMinusOne) {
  const std::vector<unsigned char> bytes = vertiloom::DecodeHex("0aFf7zzz1");
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], (16 * 7 - 1) & 0xFF);
  EXPECT_EQ(bytes[3], (16 * -1 - 1) & 0xFF);
}

// lensIndex goes to ApplyFourLensLayout; y, p, r are the angles expected after it from Y 10, P 20,
// R 30.
struct LayoutCase {
  int lensIndex;
  float y, p, r;
};

class VertiloomFourLens : public ::testing::TestWithParam<LayoutCase> {};

// Index 4 leaves the angles as they were, yet every index, 4 included, forces S to 100 and T to 0.
TEST_P(VertiloomFourLens, AnglesFollowTheLensPosition) {
  LensValues v;
  v.Y = 10;
  v.P = 20;
  v.R = 30;
  v.S = 80;
  v.T = 7;
  vertiloom::ApplyFourLensLayout(GetParam().lensIndex, &v);
  EXPECT_FLOAT_EQ(v.Y, GetParam().y);
  EXPECT_FLOAT_EQ(v.P, GetParam().p);
  EXPECT_FLOAT_EQ(v.R, GetParam().r);
  EXPECT_EQ(v.S, 100.0f);
  EXPECT_EQ(v.T, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Vertiloom, VertiloomFourLens,
                         ::testing::Values(LayoutCase{0, 30, -70, 10}, LayoutCase{1, 70, -80, -60},
                                           LayoutCase{2, 150, 110, 190}, LayoutCase{3, 290, 260, 120},
                                           LayoutCase{4, 10, 20, 30}));

// Through the exports.

struct VectorMesh {
  std::vector<float> positions, tex;
  std::vector<int> indices;
};

class VertiloomParameterText : public ::testing::Test {
 protected:
  // Clears any key left in the environment, including one an earlier test set, so each test starts
  // without a key.
  void SetUp() override {
    ::unsetenv("VERTILOOM_KEY");
    ASSERT_TRUE(lib.Open());
  }
  // The tests treat empty indices as a failed build.
  VectorMesh FromText(const char* text, int lensIndex, bool fourLens = false) {
    VectorMesh m;
    lib.GenerateMeshByEncryptString(0, lensIndex, text, 0.0f, 1.0f, false, fourLens, &m.positions, &m.tex,
                                    &m.indices);
    return m;
  }
  vltest::Library lib;
};

// Record 1 with the layout of index 1 becomes Y 70, P -80, R -60, S 100, T 0, the
// VertiloomFourLens row for index 1, so the direct build is given exactly those letters.
TEST_F(VertiloomParameterText, FourLensModeRearrangesTheParsedAngles) {
  VectorMesh fromText = FromText("V190,Y5;V200,Y10,P20,R30,S80,T7", 1, /*fourLens=*/true);
  vltest::Letters l;
  l.V = 200;
  l.Y = 70;
  l.P = -80;
  l.R = -60;
  l.S = 100;
  l.T = 0;
  auto direct = lib.Build(l, 1.0f, false, true);
  EXPECT_EQ(fromText.tex, direct.tex);
  EXPECT_EQ(fromText.indices, direct.indices);
}

TEST_F(VertiloomParameterText, TkHeaderIsSkipped) {
  VectorMesh plain = FromText("V200,Y180,S190,T10", 0);
  ASSERT_FALSE(plain.indices.empty());
  // The header is 'TK' plus 14 characters, 16 in all, and the record after it parses as if the
  // header were absent.
  VectorMesh headed = FromText("TK0123456789abcdV200,Y180,S190,T10", 0);
  EXPECT_EQ(headed.tex, plain.tex);
  EXPECT_EQ(headed.indices, plain.indices);
  // Too short a header leaves nothing: an empty ciphertext, and no key here.
  VectorMesh nothing = FromText("TK12345", 0);
  EXPECT_TRUE(nothing.indices.empty());
}

using vltest::Encrypt;
using vltest::MakeKeyText;

TEST_F(VertiloomParameterText, CiphertextGivesTheSameMeshAsThePlainText) {
  const std::string plain = "V200,Y180,S190,T10;V195,Y0,P5,S185,T8";
  const std::string key = MakeKeyText();
  // Longer than 16 characters, so the 15-character prefix used later is strictly shorter than the
  // key text.
  ASSERT_GT(key.size(), 16u);
  const std::string cipher = Encrypt(plain, key, false);
  // The 37-byte plain text pads to three 16-byte blocks, 48 bytes, written as 96 hex digits.
  ASSERT_EQ(cipher.size(), 96u);
  // Without ';' or ',' the ciphertext cannot be read as plain records.
  ASSERT_EQ(cipher.find_first_of(";,"), std::string::npos);

  VectorMesh noKey = FromText(cipher.c_str(), 0);
  EXPECT_TRUE(noKey.indices.empty()) << "no key configured: the ciphertext is unusable";

  ASSERT_EQ(::setenv("VERTILOOM_KEY", key.c_str(), 1), 0);
  // Both records, 0 and 1, must decrypt to the same mesh as their plain form.
  for (int lens = 0; lens < 2; ++lens) {
    VectorMesh fromPlain = FromText(plain.c_str(), lens);
    VectorMesh fromCipher = FromText(cipher.c_str(), lens);
    ASSERT_FALSE(fromPlain.indices.empty());
    EXPECT_EQ(fromCipher.tex, fromPlain.tex) << "lens " << lens;
    EXPECT_EQ(fromCipher.indices, fromPlain.indices) << "lens " << lens;
  }
  // Upper-case hex digits decode the same.
  const std::string upper = Encrypt(plain, key, true);
  EXPECT_EQ(FromText(upper.c_str(), 1).tex, FromText(plain.c_str(), 1).tex);
  // 14 filler characters complete the 16-character header ahead of the ciphertext.
  const std::string headed = "TK" + std::string(14, 'x') + cipher;
  EXPECT_EQ(FromText(headed.c_str(), 0).indices, FromText(plain.c_str(), 0).indices);
  EXPECT_TRUE(FromText(cipher.c_str(), 2).indices.empty()) << "two records only";
  // An odd trailing digit and a partial last block are dropped.
  const std::string ragged = cipher + "abc";
  // 99 digits: the odd 'c' is dropped and 'ab' makes a 49th byte, a partial fourth block that is
  // ignored.
  EXPECT_EQ(FromText(ragged.c_str(), 0).tex, FromText(plain.c_str(), 0).tex);

  // A key text shorter than a key is no key.
  ASSERT_EQ(::setenv("VERTILOOM_KEY", key.substr(0, 15).c_str(), 1), 0);
  EXPECT_TRUE(FromText(cipher.c_str(), 0).indices.empty());

  // Another key decrypts to noise: no crash, and nothing like the real mesh.
  ASSERT_EQ(::setenv("VERTILOOM_KEY", "0123456789abcdef-other", 1), 0);
  VectorMesh wrong = FromText(cipher.c_str(), 0);
  // Only a difference from the real mesh is checked; the decrypted noise may or may not parse.
  EXPECT_NE(wrong.tex, FromText(plain.c_str(), 0).tex);
}

// SetUp cleared VERTILOOM_KEY, so the copy can only find the key in vertiloom.key in its own
// folder.
TEST_F(VertiloomParameterText, KeyFileBesideTheLibrary) {
  const std::string plain = "V200,Y180,S190,T10";
  const std::string key = MakeKeyText();
  const std::string cipher = Encrypt(plain, key, false);
  qortest::TempDir dir("vlkeyfile");
  // A private copy of the library, so its folder can hold a key file.
  ASSERT_TRUE(qortest::WriteFile(dir / "libvertiloom.so", qortest::ReadFile(qortest::LibDir() + "/libvertiloom.so")));
  ASSERT_TRUE(qortest::WriteFile(dir / "vertiloom.key", key + "\n"));
  // Loaded from the temporary folder as a separate library, not the already open one.
  void* copy = dlopen((dir / "libvertiloom.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(copy, nullptr) << dlerror();
  auto generate = reinterpret_cast<vltest::GenerateMeshByEncryptStringFn>(dlsym(copy, "GenerateMeshByEncryptString"));
  ASSERT_NE(generate, nullptr);
  VectorMesh fromFile;
  generate(0, 0, cipher.c_str(), 0.0f, 1.0f, false, false, &fromFile.positions, &fromFile.tex, &fromFile.indices);
  // Reference mesh from the plain text through the normal library.
  VectorMesh fromPlain = FromText(plain.c_str(), 0);
  EXPECT_FALSE(fromFile.indices.empty());
  EXPECT_EQ(fromFile.tex, fromPlain.tex);
  dlclose(copy);
}

TEST_F(VertiloomParameterText, NumbersIgnoreTheProcessLocale) {
  // A German locale writes decimals with a comma; the text still uses points.
  if (!qortest::FileExists("/usr/share/i18n/locales/de_DE")) GTEST_SKIP() << "locale sources missing (package locales)";
  // Compiled into the fixture folder; LOCPATH makes it loadable by name.
  const std::string locale = qortest::CommandFixture(
      "vertiloom_locale_de", {"localedef", "-i", "de_DE", "-f", "UTF-8", "{out}"});
  ASSERT_FALSE(locale.empty());
  ASSERT_EQ(::setenv("LOCPATH", qortest::FixtureDir().c_str(), 1), 0);
  ASSERT_NE(::setlocale(LC_ALL, "vertiloom_locale_de"), nullptr);
  // strtod stops at the point here and reads 204, so the library's reading of 204.5 cannot lean on
  // the locale.
  ASSERT_EQ(std::strtod("204.5", nullptr), 204.0) << "the locale is active";
  VectorMesh fromText = FromText("V204.5,Y180,S190,T10.5", 0);
  ::setlocale(LC_ALL, "C");
  vltest::Letters l;
  l.V = 204.5f;
  l.Y = 180;
  l.S = 190;
  l.T = 10.5f;
  auto direct = lib.Build(l);
  EXPECT_EQ(fromText.tex, direct.tex);
}

}  // namespace
