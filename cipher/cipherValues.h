#pragma once
// The process's one set of cipher values and the two cipher objects keyed
// from them. Not thread-safe by itself: the exports serialise every call.
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "cipher/byteBuffer.h"

namespace velc {

inline constexpr size_t kSaltSize = 8;
inline constexpr size_t kIvSize = 16;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kDigestSize = 20;
inline constexpr size_t kHeaderSize = kIvSize + kSaltSize + 1;

class cipherValues {
public:
    cipherValues();

    // The pass phrase is hashed whole with the salt, however long it is.
    void set(const char* passPhrase, const unsigned char* salt, const unsigned char* iv);
    bool load(const char* passPhrase, int fd);
    bool save(int fd) const;

    // Fills the last-ciphertext / last-plaintext buffer; false when memory ran out.
    bool encrypt(const unsigned char* plaintext, size_t length);
    bool decrypt(const unsigned char* ciphertext, size_t length);
    byteBuffer& lastCiphertext() { return lastCiphertext_; }
    byteBuffer& lastPlaintext() { return lastPlaintext_; }

    const std::array<unsigned char, kSaltSize>& salt() const { return salt_; }
    const std::array<unsigned char, kIvSize>& iv() const { return iv_; }

    void setAllocator(AllocateFn allocate, ReleaseFn release);

private:
    void deriveKey();
    void fillRandom(unsigned char* out, size_t count);

    std::string passPhrase_;
    std::array<unsigned char, kSaltSize> salt_{};
    std::array<unsigned char, kIvSize> iv_{};
    std::array<unsigned char, kKeySize> key_{};
    // Keyed once per change of values and resynchronised to the vector per
    // call: the same bytes as a fresh cipher object each call, without
    // repeating the key schedule.
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption encryption_;
    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption decryption_;
    std::unique_ptr<CryptoPP::AutoSeededRandomPool> random_;
    byteBuffer lastCiphertext_;
    byteBuffer lastPlaintext_;
    AllocateFn allocate_ = nullptr;
    ReleaseFn release_ = nullptr;
};

}  // namespace velc
