/*
 * Makes test ciphertext with the openssl command line. MakeKeyText draws a random base64 key text.
 * Encrypt zero-fills the plaintext to whole 16-byte blocks, writes it to a temporary folder, has
 * openssl encrypt it with AES-128-ECB under the hex of the key text's first 16 bytes, and returns
 * the ciphertext as hex. Hex encodes both the key argument and the result.
 */
#include "cipher_text.h"

#include <gtest/gtest.h>

#include "qortest/env.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace vltest {
namespace {

// High nibble first, so byte 0xAF becomes "af", or "AF" when upper is set.
std::string Hex(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string MakeKeyText() {
  // 48 random bytes give 64 base64 characters, well over the 16 the key uses.
  auto r = qortest::Run({"openssl", "rand", "-base64", "48"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string text = r.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string Encrypt(const std::string& plain, const std::string& keyText, bool upperHex) {
  qortest::TempDir dir("vlcipher");
  std::string padded = plain;
  // Rounds up to whole blocks: 18 bytes become 32, 16 stay 16, and an empty text stays empty.
  padded.resize((plain.size() + 15) / 16 * 16, '\0');
  EXPECT_TRUE(qortest::WriteFile(dir / "plain.bin", padded));
  auto r = qortest::Run({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", Hex(keyText.substr(0, 16), false), "-in",
                         dir / "plain.bin", "-out", dir / "cipher.bin"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return Hex(qortest::ReadFile(dir / "cipher.bin"), upperHex);
}

}  // namespace vltest
