// The Direct3D 9 token writer of platform/d3d9_shader_code.h: instructions
// encoded as Direct3D 9's shader code format has them (the tokens Microsoft's
// shader assembler gives for the same lines), and the reading side the
// Linux stand-in checks streams with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/d3d9_shader_code.h"

namespace {

using namespace qor_platform::d3d9code;

struct EncodingCase {
  const char* assembly;
  std::vector<uint32_t> (*write)();
  std::vector<uint32_t> tokens;  // after the version token, without the end token
};

std::vector<uint32_t> Body(ShaderWriter& w) {
  std::vector<uint32_t> all = w.Finish();
  return std::vector<uint32_t>(all.begin() + 1, all.end() - 1);
}

const EncodingCase kEncodings[] = {
    {"mov oC0, r0",
     [] {
       ShaderWriter w(kPixelShader30);
       w.Op(kMov, Dst{Reg::kColorOut, 0}, {Src{Reg::kTemp, 0}});
       return Body(w);
     },
     {0x02000001, 0x800F0800, 0x80E40000}},
    {"dcl_2d s0",
     [] {
       ShaderWriter w(kPixelShader30);
       w.DclSampler2d(0);
       return Body(w);
     },
     {0x0200001F, 0x90000000, 0xA00F0800}},
    {"dcl vPos.xy",
     [] {
       ShaderWriter w(kPixelShader30);
       w.DclUsage(Dst{Reg::kMisc, 0, "xy"}, 0, 0);
       return Body(w);
     },
     {0x0200001F, 0x80000000, 0x90031000}},
    {"dcl_position o0 (vs_3_0)",
     [] {
       ShaderWriter w(kVertexShader30);
       w.DclUsage(Dst{Reg::kOutput, 0}, 0, 0);
       return Body(w);
     },
     {0x0200001F, 0x80000000, 0xE00F0000}},
    {"dcl_texcoord1 v2",
     [] {
       ShaderWriter w(kVertexShader30);
       w.DclUsage(Dst{Reg::kInput, 2}, 5, 1);
       return Body(w);
     },
     {0x0200001F, 0x80010005, 0x900F0002}},
    {"def c4, 0.5, 0.25, 255, 1",
     [] {
       ShaderWriter w(kPixelShader30);
       w.Def(4, 0.5f, 0.25f, 255.0f, 1.0f);
       return Body(w);
     },
     {0x05000051, 0xA00F0004, 0x3F000000, 0x3E800000, 0x437F0000, 0x3F800000}},
    {"texld r3, r2, s0",
     [] {
       ShaderWriter w(kPixelShader30);
       w.Op(kTexld, Dst{Reg::kTemp, 3}, {Src{Reg::kTemp, 2}, Src{Reg::kSampler, 0}});
       return Body(w);
     },
     {0x03000042, 0x800F0003, 0x80E40002, 0xA0E40800}},
    {"add r0.xy, vPos.xy, c4.yy",
     [] {
       ShaderWriter w(kPixelShader30);
       w.Op(kAdd, Dst{Reg::kTemp, 0, "xy"}, {Src{Reg::kMisc, 0, "xy"}, Src{Reg::kConst, 4, "yy"}});
       return Body(w);
     },
     {0x03000002, 0x80030000, 0x90541000, 0xA0550004}},
    {"add r0.xy, r0.xy, -r1.xy",
     [] {
       ShaderWriter w(kPixelShader30);
       w.Op(kAdd, Dst{Reg::kTemp, 0, "xy"}, {Src{Reg::kTemp, 0, "xy"}, Src{Reg::kTemp, 1, "xy", true}});
       return Body(w);
     },
     {0x03000002, 0x80030000, 0x80540000, 0x81540001}},
    {"mul_sat r13.xyz, r13.xyz, c4.w",
     [] {
       ShaderWriter w(kPixelShader30);
       w.Op(kMul, Dst{Reg::kTemp, 13, "xyz", true}, {Src{Reg::kTemp, 13, "xyz"}, Src{Reg::kConst, 4, "w"}});
       return Body(w);
     },
     {0x03000005, 0x8017000D, 0x80A4000D, 0xA0FF0004}},
    {"cmp r7.yz, -r11.x, r10.yz, r7.yz",
     [] {
       ShaderWriter w(kPixelShader30);
       w.Op(kCmp, Dst{Reg::kTemp, 7, "yz"},
            {Src{Reg::kTemp, 11, "x", true}, Src{Reg::kTemp, 10, "yz"}, Src{Reg::kTemp, 7, "yz"}});
       return Body(w);
     },
     {0x04000058, 0x80060007, 0x8100000B, 0x80A9000A, 0x80A90007}},
};

TEST(D3d9ShaderCode, InstructionsAreEncodedAsDirect3D9ReadsThem) {
  for (const EncodingCase& c : kEncodings) EXPECT_EQ(c.write(), c.tokens) << c.assembly;
}

TEST(D3d9ShaderCode, StreamsAreWalkedByTheirInstructionLengths) {
  ShaderWriter w(kPixelShader30);
  w.Comment(kModelComment, "QorYuvPixel9");
  w.DclSampler2d(0);
  w.Def(1, 1.0f, 2.0f, 3.0f, 4.0f);
  w.Op(kMov, Dst{Reg::kColorOut, 0}, {Src{Reg::kConst, 1}});
  const std::vector<uint32_t> tokens = w.Finish();
  EXPECT_EQ(TokenCount(tokens.data(), tokens.size()), tokens.size());
  EXPECT_EQ(CheckTokens(tokens.data(), tokens.size()), "");
  EXPECT_EQ(ModelName(tokens.data()), "QorYuvPixel9");

  struct Broken {
    const char* name;
    size_t at;       // token changed
    uint32_t value;  // its new value
  };
  // Positions: 0 version, 1-6 comment (its token, the tag, 16 bytes of
  // text), 7-9 dcl, 10-15 def, 16-18 mov, 19 end.
  ASSERT_EQ(tokens.size(), 20u);
  const Broken broken[] = {
      {"not a shader", 0, 0xFFFF0200u},
      {"a mov that claims one parameter", 16, 0x01000001u},
      {"a parameter without bit 31", 18, 0x20E40001u},
      {"a def of four tokens", 10, 0x04000051u},
  };
  for (const Broken& b : broken) {
    std::vector<uint32_t> bad = tokens;
    bad[b.at] = b.value;
    EXPECT_NE(CheckTokens(bad.data(), bad.size()), "") << b.name;
  }
  std::vector<uint32_t> unended(tokens.begin(), tokens.end() - 1);
  EXPECT_NE(CheckTokens(unended.data(), unended.size()), "");
  EXPECT_EQ(TokenCount(unended.data(), unended.size()), 0u);
  ShaderWriter plain(kPixelShader30);
  const std::vector<uint32_t> nameless = plain.Finish();
  EXPECT_EQ(ModelName(nameless.data()), "");
}

}  // namespace
