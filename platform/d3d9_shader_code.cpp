/*
 * Builds and reads Direct3D 9 shader model 3.0 token streams made of 32-bit words. DstToken and
 * SrcToken pack a register reference into a parameter token with bit 31 set. ShaderWriter appends
 * instruction tokens, which carry their count of following parameters in bits 24-27, and comment
 * blocks, which carry their word count in bits 16-30; Finish returns a copy of the stream closed
 * by the end token. TokenCount, CheckTokens and ModelName walk a stream from index 1, past the
 * leading version token, stepping by each instruction's or comment's length until they reach the
 * end token.
 */
#include "platform/d3d9_shader_code.h"

#include <cstring>

namespace qor_platform::d3d9code {

namespace {

// Bit 31 marks a parameter token; instruction tokens leave it clear, and CheckTokens tells the two
// apart by it.
constexpr uint32_t kParameter = 0x80000000u;

// A register type's five bits: the low three at 28-30, the high two at 11-12.
uint32_t TypeBits(Reg type) {
  const uint32_t t = static_cast<uint32_t>(type);
  // For a type value of 10 (binary 01010), the low three bits give 2 at bit 28 and the high two
  // give 1 at bit 11, so the result is (2 << 28) | (1 << 11).
  return ((t & 7u) << 28) | (((t >> 3) & 3u) << 11);
}

// Maps a mask or swizzle letter to its component index; 'x' and any other character give 0.
uint32_t Component(char c) {
  switch (c) {
    case 'y':
      return 1;
    case 'z':
      return 2;
    case 'w':
      return 3;
    default:
      return 0;
  }
}

}  // namespace

uint32_t DstToken(const Dst& dst) {
  uint32_t mask = 0;
  // Each letter sets one bit of a four-bit write mask, so "xw" gives 0b1001, which is 9; a null or
  // empty mask gives 0.
  for (const char* c = dst.mask; c && *c; ++c) mask |= 1u << Component(*c);
  // The register number keeps only its low 11 bits, the mask sits at bits 16-19 and saturate sets
  // bit 20.
  return kParameter | TypeBits(dst.type) | (dst.number & 0x7FFu) | (mask << 16) | (dst.saturate ? 1u << 20 : 0u);
}

uint32_t SrcToken(const Src& src) {
  uint32_t swizzle = 0;
  // Each of the four components takes two bits; with no swizzle string each slot selects itself,
  // giving 0xE4.
  const size_t n = src.swizzle ? std::strlen(src.swizzle) : 0;
  for (size_t i = 0; i < 4; ++i) {
    // A short string repeats its last letter, so "xy" reads as x,y,y,y and packs to 0 | 1<<2 |
    // 1<<4 | 1<<6 = 0x54.
    const uint32_t c = n == 0 ? static_cast<uint32_t>(i) : Component(src.swizzle[i < n ? i : n - 1]);
    swizzle |= c << (2 * i);
  }
  // The swizzle lands at bits 16-23 and negate sets bit 24.
  return kParameter | TypeBits(src.type) | (src.number & 0x7FFu) | (swizzle << 16) | (src.negate ? 1u << 24 : 0u);
}

void ShaderWriter::Instruction(Opcode opcode, uint32_t following) {
  // The following count goes into bit 24 and up; TokenCount and CheckTokens read back only bits
  // 24-27.
  m_tokens.push_back(static_cast<uint32_t>(opcode) | (following << 24));
}

void ShaderWriter::Comment(uint32_t tag, const std::string& text) {
  // The text always gets room for at least one zero byte: 3 characters give (3+4)/4 = 1 text word,
  // so words = 2, while 4 characters give 2 text words and words = 3.
  const uint32_t words = 1 + static_cast<uint32_t>((text.size() + 4) / 4);  // the tag, the text and a zero
  m_tokens.push_back(static_cast<uint32_t>(kComment) | (words << 16));
  m_tokens.push_back(tag);
  // The body is zero-filled, so the bytes after the text end the string where ModelName's strnlen
  // stops.
  std::vector<uint32_t> body(words - 1, 0);
  std::memcpy(body.data(), text.data(), text.size());
  m_tokens.insert(m_tokens.end(), body.begin(), body.end());
}

void ShaderWriter::DclUsage(const Dst& reg, uint32_t usage, uint32_t usageIndex) {
  Instruction(kDcl, 2);
  // The usage goes in the low five bits and the usage index in bits 16-19.
  m_tokens.push_back(kParameter | (usage & 0x1Fu) | ((usageIndex & 0xFu) << 16));
  m_tokens.push_back(DstToken(reg));
}

void ShaderWriter::DclSampler2d(uint32_t sampler) {
  Instruction(kDcl, 2);
  m_tokens.push_back(kParameter | (2u << 27));  // D3DSTT_2D
  m_tokens.push_back(DstToken({Reg::kSampler, sampler}));
}

void ShaderWriter::Def(uint32_t constant, float x, float y, float z, float w) {
  // A def is followed by five tokens, the constant register and four raw float words; CheckTokens
  // requires exactly five.
  Instruction(kDef, 5);
  m_tokens.push_back(DstToken({Reg::kConst, constant}));
  for (float v : {x, y, z, w}) {
    uint32_t bits;
    // memcpy carries the float's bit pattern into the word without converting its value.
    std::memcpy(&bits, &v, sizeof bits);
    m_tokens.push_back(bits);
  }
}

void ShaderWriter::Op(Opcode opcode, const Dst& dst, std::initializer_list<Src> sources) {
  // The following count is one destination token plus one token per source.
  Instruction(opcode, static_cast<uint32_t>(1 + sources.size()));
  m_tokens.push_back(DstToken(dst));
  for (const Src& s : sources) m_tokens.push_back(SrcToken(s));
}

std::vector<uint32_t> ShaderWriter::Finish() {
  // Copying leaves m_tokens without the end token, so the writer can still append and Finish can
  // be called again.
  std::vector<uint32_t> out = m_tokens;
  out.push_back(kEndToken);
  return out;
}

size_t TokenCount(const uint32_t* tokens, size_t limit) {
  // Returns the number of words up to and including the end token, or 0 when the pointer is null,
  // limit is under 2, or no end token is reached before limit.
  if (!tokens || limit < 2) return 0;
  size_t at = 1;
  while (at < limit) {
    const uint32_t t = tokens[at];
    if (t == kEndToken) return at + 1;
    // A comment header gives its length in bits 16-30, while an instruction gives its length in
    // bits 24-27.
    at += 1 + ((t & 0xFFFFu) == kComment ? (t >> 16) & 0x7FFFu : (t >> 24) & 0xFu);
  }
  return 0;
}

std::string CheckTokens(const uint32_t* tokens, size_t count) {
  if (!tokens || count < 2) return "too short";
  if (tokens[0] != kVertexShader30 && tokens[0] != kPixelShader30) return "not a vertex or pixel shader 3.0";
  size_t at = 1;
  while (at < count) {
    const uint32_t t = tokens[at];
    // The end token must be the last word of the given count.
    if (t == kEndToken) return at + 1 == count ? "" : "tokens after the end token";
    if ((t & 0xFFFFu) == kComment) {
      at += 1 + ((t >> 16) & 0x7FFFu);
      continue;
    }
    // Reached only at a spot where an instruction token should start, so bit 31 means the stream
    // has lost step.
    if (t & kParameter) return "a parameter token where an instruction was due at " + std::to_string(at);
    const uint32_t length = (t >> 24) & 0xFu;
    const bool def = (t & 0xFFFFu) == kDef;
    if (def && length != 5) return "a def of " + std::to_string(length) + " tokens";
    // at + length must stay below count so that the instruction and all of its parameters lie
    // inside the array.
    if (at + length >= count) return "an instruction runs past the end";
    for (uint32_t i = 1; i <= length; ++i) {
      // Parameters 2 to 5 of a def are float words, and bit 31 there is only the sign, so they
      // skip the bit-31 check.
      const bool value = def && i >= 2;  // a def's four floats
      if (!value && !(tokens[at + i] & kParameter))
        return "a parameter token without bit 31 at " + std::to_string(at + i);
    }
    at += 1 + length;
  }
  return "no end token";
}

// Takes no length, so the walk ends only at the end token or at the first comment tagged
// kModelComment; the name is the text after the tag, cut at its first zero byte and at most (words
// - 1) * 4 bytes long.
std::string ModelName(const uint32_t* tokens) {
  if (!tokens) return "";
  for (size_t at = 1;;) {
    const uint32_t t = tokens[at];
    if (t == kEndToken) return "";
    if ((t & 0xFFFFu) == kComment) {
      const uint32_t words = (t >> 16) & 0x7FFFu;
      if (words >= 2 && tokens[at + 1] == kModelComment) {
        const char* text = reinterpret_cast<const char*>(tokens + at + 2);
        return std::string(text, strnlen(text, (words - 1) * 4));
      }
      at += 1 + words;
      continue;
    }
    at += 1 + ((t >> 24) & 0xFu);
  }
}

}  // namespace qor_platform::d3d9code
