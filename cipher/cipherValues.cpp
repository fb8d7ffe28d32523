/*
 * Holds the cipher values and runs the two AES-CFB objects over them. set and load store the
 * vector, salt and pass phrase, then call deriveKey, which rekeys both objects. encrypt and
 * decrypt rewind to the stored vector on each call. They write into the last-ciphertext or
 * last-plaintext buffer, allocated through the pair chosen by setAllocator.
 */
#include "cipher/cipherValues.h"

#include <cryptopp/sha.h>

#include <cstring>

#include "platform/File.h"

namespace velc {

cipherValues::cipherValues() {
    encryption_.SetKeyWithIV(key_.data(), key_.size(), iv_.data(), iv_.size());
    decryption_.SetKeyWithIV(key_.data(), key_.size(), iv_.data(), iv_.size());
}

void cipherValues::fillRandom(unsigned char* out, size_t count) {
    // The random pool is built only the first time a salt or vector must be drawn, so callers that
    // always supply both never create one.
    if (!random_) random_ = std::make_unique<CryptoPP::AutoSeededRandomPool>(false, 32);
    random_->GenerateBlock(out, count);
}

void cipherValues::deriveKey() {
    std::string material = passPhrase_;
    material.append(reinterpret_cast<const char*>(salt_.data()), salt_.size());
    // SHA-1 writes 20 bytes into the 32-byte key; zeroing first makes the last 12 bytes zero
    // rather than leftovers from an earlier key.
    key_.fill(0);
    CryptoPP::SHA1().CalculateDigest(key_.data(), reinterpret_cast<const unsigned char*>(material.data()),
                                     material.size());
    encryption_.SetKeyWithIV(key_.data(), key_.size(), iv_.data(), iv_.size());
    decryption_.SetKeyWithIV(key_.data(), key_.size(), iv_.data(), iv_.size());
}

void cipherValues::set(const char* passPhrase, const unsigned char* salt, const unsigned char* iv) {
    passPhrase_ = passPhrase ? passPhrase : "";
    if (iv)
        std::memcpy(iv_.data(), iv, iv_.size());
    else
        fillRandom(iv_.data(), iv_.size());
    if (salt)
        std::memcpy(salt_.data(), salt, salt_.size());
    else
        fillRandom(salt_.data(), salt_.size());
    deriveKey();
}

bool cipherValues::load(const char* passPhrase, int fd) {
    // Vector, salt, pass phrase and key change even when the read was short; the result only
    // reports whether every header byte arrived.
    unsigned char header[kHeaderSize] = {};
    auto got = platform::readUpTo(fd, header, sizeof header);
    std::memcpy(iv_.data(), header, kIvSize);
    std::memcpy(salt_.data(), header + kIvSize, kSaltSize);
    passPhrase_ = passPhrase ? passPhrase : "";
    deriveKey();
    return got.ok() && got.value() == sizeof header;
}

bool cipherValues::save(int fd) const {
    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, iv_.data(), kIvSize);
    std::memcpy(header + kIvSize, salt_.data(), kSaltSize);
    return platform::writeAll(fd, header, sizeof header).ok();
}

bool cipherValues::encrypt(const unsigned char* plaintext, size_t length) {
    // Resizing comes first, so a failed allocation returns false before the cipher is touched; a
    // zero length succeeds with an empty buffer.
    if (!lastCiphertext_.resize(length, allocate_, release_)) return false;
    encryption_.Resynchronize(iv_.data(), static_cast<int>(iv_.size()));
    if (length) encryption_.ProcessData(lastCiphertext_.data(), plaintext, length);
    return true;
}

bool cipherValues::decrypt(const unsigned char* ciphertext, size_t length) {
    if (!lastPlaintext_.resize(length, allocate_, release_)) return false;
    decryption_.Resynchronize(iv_.data(), static_cast<int>(iv_.size()));
    if (length) decryption_.ProcessData(lastPlaintext_.data(), ciphertext, length);
    return true;
}

void cipherValues::setAllocator(AllocateFn allocate, ReleaseFn release) {
    // Half a pair cannot be used safely; either missing restores the default.
    if (allocate && release) {
        // A new pair applies from the next growth on; blocks already held keep the release
        // function they were allocated with.
        allocate_ = allocate;
        release_ = release;
    } else {
        allocate_ = nullptr;
        release_ = nullptr;
    }
}

}  // namespace velc
