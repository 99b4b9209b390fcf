// AES: the decryption side of AES-128 in electronic-codebook mode, as the
// camera encrypts its stitching-parameter texts. Backed by OpenSSL's
// libcrypto; the library never encrypts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vertiloom {

class AES {
 public:
  static constexpr size_t kKeyBytes = 16;
  static constexpr size_t kBlockBytes = 16;

  // The key is the first 16 bytes of keyText; a shorter text leaves the
  // object without a key (Valid() false).
  explicit AES(const std::string& keyText);
  virtual ~AES();
  AES(const AES&) = delete;
  AES& operator=(const AES&) = delete;

  bool Valid() const { return m_valid; }
  // Decrypts every whole 16-byte block of data in place, each on its own (no
  // IV, no padding). Bytes after the last whole block are left alone.
  // False when there is no key or libcrypto fails.
  bool Decrypt(uint8_t* data, size_t size) const;

 private:
  uint8_t m_key[kKeyBytes];  // wiped in the destructor
  bool m_valid = false;
};

}  // namespace vertiloom
