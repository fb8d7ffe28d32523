// The C entry points. Each takes the library's lock, so that calls from
// several threads never tear the values; keeping one file's values across
// several calls is the caller's business. No exception leaves the library.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "cipher/cipherValues.h"
#include "cipher/velc.h"

namespace {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

// Built on first use rather than at load, so a failure to seed the random
// pool surfaces as an exception inside an export, where it is caught.
velc::cipherValues& values() {
    static velc::cipherValues v;
    return v;
}

}  // namespace

extern "C" {

int encrypt(const char* plaintext, char* output, int capacity) {
    if (!plaintext) return 0;
    try {
        std::lock_guard guard(lock());
        auto& v = values();
        if (!v.encrypt(reinterpret_cast<const unsigned char*>(plaintext), std::strlen(plaintext))) return 0;
        if (!output) return 0;
        auto& out = v.lastCiphertext();
        const size_t copy = std::min(out.size(), static_cast<size_t>(std::max(capacity, 0)));
        if (copy) std::memmove(output, out.data(), copy);
        return static_cast<int>(out.size());
    } catch (...) {
        return 0;
    }
}

int decrypt(const char* ciphertext, int length, char* output, int capacity) {
    if (length < 0 || (!ciphertext && length > 0)) return 0;
    try {
        std::lock_guard guard(lock());
        auto& v = values();
        if (!v.decrypt(reinterpret_cast<const unsigned char*>(ciphertext), static_cast<size_t>(length))) return 0;
        if (output && capacity > 0) {
            auto& plain = v.lastPlaintext();
            const size_t limit = std::min(plain.size(), static_cast<size_t>(capacity) - 1);
            const void* nul = limit ? std::memchr(plain.data(), 0, limit) : nullptr;
            const size_t copy =
                nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - plain.data()) : limit;
            if (copy) std::memmove(output, plain.data(), copy);
            output[copy] = '\0';
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int loadCipherValues(const char* passPhrase, int fd) {
    try {
        std::lock_guard guard(lock());
        return values().load(passPhrase, fd) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int saveCipherValues(int fd) {
    try {
        std::lock_guard guard(lock());
        return values().save(fd) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void setCipherValues(const char* passPhrase, const unsigned char* salt, const unsigned char* iv) {
    try {
        std::lock_guard guard(lock());
        values().set(passPhrase, salt, iv);
    } catch (...) {
    }
}

unsigned char* getSalt(unsigned char* output, int count) {
    if (!output || count <= 0) return output;
    try {
        std::lock_guard guard(lock());
        const auto& salt = values().salt();
        std::memcpy(output, salt.data(), std::min(salt.size(), static_cast<size_t>(count)));
    } catch (...) {
    }
    return output;
}

unsigned char* getIV(unsigned char* output, int count) {
    if (!output || count <= 0) return output;
    try {
        std::lock_guard guard(lock());
        const auto& iv = values().iv();
        std::memcpy(output, iv.data(), std::min(iv.size(), static_cast<size_t>(count)));
    } catch (...) {
    }
    return output;
}

void SetNewAndDeleteFromCryptoPP(void* (*allocate)(size_t), void (*release)(void*)) {
    try {
        std::lock_guard guard(lock());
        values().setAllocator(allocate, release);
    } catch (...) {
    }
}

}  // extern "C"
