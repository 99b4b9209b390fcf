// Direct3D 9 shader code written as tokens: Direct3D 9 takes vertex and
// pixel shaders as token streams (IDirect3DDevice9::CreateVertexShader and
// CreatePixelShader), so the conversion pass needs no HLSL compiler at run
// time (Wine's d3dcompiler compiles no shader model 3 HLSL). The encoding
// is Direct3D 9's shader code format: a version token, instructions (an
// opcode token holding the count of tokens that follow it, then a
// destination and source parameter tokens), comment blocks, an end token.
//
// Also the reading side, for the Linux stand-in, which checks the streams
// it is given and finds the model a stream names. Only what the conversion
// pass uses: temporaries, inputs, constants, outputs, samplers and vPos;
// write masks, swizzles, negation and saturation. Pure: no Direct3D calls.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qor_platform::d3d9code {

// Register types (D3DSHADER_PARAM_REGISTER_TYPE).
enum class Reg : uint32_t {
  kTemp = 0,      // r#
  kInput = 1,     // v#
  kConst = 2,     // c#
  kOutput = 6,    // o# of a vs_3_0
  kColorOut = 8,  // oC#
  kSampler = 10,  // s#
  kMisc = 17,     // vPos (0) and vFace (1) of a ps_3_0
};

// Opcodes (D3DSHADER_INSTRUCTION_OPCODE_TYPE).
enum Opcode : uint32_t {
  kMov = 1,
  kAdd = 2,
  kMad = 4,
  kMul = 5,
  kMin = 10,
  kMax = 11,
  kFrc = 19,
  kDcl = 31,
  kTexld = 66,
  kDef = 81,
  kCmp = 88,
  kComment = 0xFFFE,
  kEnd = 0xFFFF,
};

constexpr uint32_t kVertexShader30 = 0xFFFE0300u;
constexpr uint32_t kPixelShader30 = 0xFFFF0300u;
constexpr uint32_t kEndToken = 0x0000FFFFu;
// The first word of the comment that names a shader's model for the Linux
// stand-in ("QORM", little-endian); real Direct3D skips comments.
constexpr uint32_t kModelComment = 0x4D524F51u;

// A destination: register, write mask ("xyzw" order, e.g. "xy"), saturation.
struct Dst {
  Reg type;
  uint32_t number;
  const char* mask = "xyzw";
  bool saturate = false;
};
// A source: register, swizzle (one to four of x, y, z, w; the last one
// repeats), negation.
struct Src {
  Reg type;
  uint32_t number;
  const char* swizzle = "xyzw";
  bool negate = false;
};

uint32_t DstToken(const Dst& dst);
uint32_t SrcToken(const Src& src);

class ShaderWriter {
 public:
  explicit ShaderWriter(uint32_t version) { m_tokens.push_back(version); }
  // A comment block carrying `text` (zero-padded to whole words) after the
  // first word `tag`.
  void Comment(uint32_t tag, const std::string& text);
  // dcl_usage for a vs_3_0 input or output or a ps_3_0 input.
  void DclUsage(const Dst& reg, uint32_t usage, uint32_t usageIndex);
  void DclSampler2d(uint32_t sampler);
  void Def(uint32_t constant, float x, float y, float z, float w);
  void Op(Opcode opcode, const Dst& dst, std::initializer_list<Src> sources);
  // The stream with its end token.
  std::vector<uint32_t> Finish();

 private:
  void Instruction(Opcode opcode, uint32_t following);
  std::vector<uint32_t> m_tokens;
};

// The tokens of a stream up to and with its end token, walking the
// instructions by their lengths (a runtime gets no count); 0 when no end
// token comes within `limit` tokens.
size_t TokenCount(const uint32_t* tokens, size_t limit);
// Walks a token stream the way a runtime parses it: a version token of a
// vertex or pixel shader 3.0, instructions whose lengths hold their
// parameter tokens (bit 31 set, but for a def's four values), comments, and
// the end token exactly at `count`. Empty when well formed, else why not.
std::string CheckTokens(const uint32_t* tokens, size_t count);
// The model name a comment of `tokens` carries (kModelComment), or "".
// Reads up to the end token.
std::string ModelName(const uint32_t* tokens);

}  // namespace qor_platform::d3d9code
