/*
 * Decrypts AES-128-ECB data in place through OpenSSL's EVP interface, with a key taken from the
 * first 16 bytes of a text and wiped when the object is destroyed. The constructor fixes the key
 * once; Decrypt can then be called any number of times, and each call makes and frees its own
 * cipher context.
 */
#include "aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace vertiloom {

AES::AES(const std::string& keyText) {
  std::memset(m_key, 0, sizeof(m_key));
  if (keyText.size() >= kKeyBytes) {
    std::memcpy(m_key, keyText.data(), kKeyBytes);
    m_valid = true;
  }
}

AES::~AES() { OPENSSL_cleanse(m_key, sizeof(m_key)); }

bool AES::Decrypt(uint8_t* data, size_t size) const {
  if (!m_valid) return false;
  // Only whole blocks are decrypted: a size of 40 gives 32, and the last 8 bytes stay as they
  // were.
  const size_t whole = size / kBlockBytes * kBlockBytes;
  if (whole == 0) return true;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, m_key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  // EVP takes int lengths: feed the buffer in bounded chunks of whole blocks.
  constexpr size_t kChunk = (INT_MAX / 2) / kBlockBytes * kBlockBytes;
  size_t done = 0;
  while (ok && done < whole) {
    const size_t n = whole - done < kChunk ? whole - done : kChunk;
    int outLen = 0;
    ok = EVP_DecryptUpdate(ctx, data + done, &outLen, data + done, static_cast<int>(n)) == 1 &&
         static_cast<size_t>(outLen) == n;
    done += n;
  }
  int finalLen = 0;
  uint8_t tail[kBlockBytes];
  if (ok) ok = EVP_DecryptFinal_ex(ctx, tail, &finalLen) == 1 && finalLen == 0;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace vertiloom
