// Fuzzes the stitching-parameter text: plain records, hexadecimal
// ciphertext (decrypted with a fixed fuzzing key), the "TK" header.
#include <cstddef>
#include <cstdint>
#include <string>

#include "aes.h"
#include "param_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const vertiloom::AES cipher("fuzzing-key-0123456789");
  const int lensIndex = static_cast<int>(data[0] % 6) - 1;  // -1 .. 4
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // the exports take a C string
  if (text.size() >= 2 && text[0] == 'T' && text[1] == 'K') text = text.size() > 16 ? text.substr(16) : "";
  vertiloom::LensValues values;
  if (vertiloom::ParseLensRecord(text, lensIndex, cipher, &values)) {
    vertiloom::ApplyFourLensLayout(lensIndex, &values);
  }
  return 0;
}
