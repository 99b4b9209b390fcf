// Ciphertext of stitching-parameter texts made by the openssl command line,
// with a key text the test makes itself (never the deployment's).
#pragma once
#include <string>

namespace vltest {

// A key text like the deployment's: longer than 16 bytes, of which only the
// first 16 are the key.
std::string MakeKeyText();

// AES-128-ECB without padding of `plain` zero-filled to whole blocks (as the
// camera does), as hexadecimal digits.
std::string Encrypt(const std::string& plain, const std::string& keyText, bool upperHex);

}  // namespace vltest
