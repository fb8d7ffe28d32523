#pragma once
// The exports of libvelc.so ("velc.dll"), bound by name at run time. One set
// of cipher values per process: pass phrase, salt, initialisation vector and
// the key SHA-1(pass phrase + salt) padded with twelve zero bytes; records
// are AES-256 in CFB mode with 128-bit feedback, each starting from the
// stored vector. File handles are file descriptors.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELC_EXPORT __attribute__((visibility("default")))

// Encrypts `plaintext` up to its NUL. Copies at most `capacity` bytes to
// `output` (which may be `plaintext` itself) and returns the full ciphertext
// length; 0 when `output` is null.
VELC_EXPORT int encrypt(const char* plaintext, char* output, int capacity);
// Decrypts `length` bytes. When `output` is given, stores the plaintext up to
// its first NUL, cut to `capacity` - 1 bytes, NUL-terminated. 1 on success.
VELC_EXPORT int decrypt(const char* ciphertext, int length, char* output, int capacity);
// Reads the 25-byte header (vector, salt, zero) at the descriptor's position
// and derives the key. 1 only when all 25 bytes were read; a short read leaves
// zeros in the missing bytes.
VELC_EXPORT int loadCipherValues(const char* passPhrase, int fd);
// Writes the 25-byte header. 1 when every byte was written.
VELC_EXPORT int saveCipherValues(int fd);
// Sets the values; a null salt or vector is drawn fresh from the random pool.
VELC_EXPORT void setCipherValues(const char* passPhrase, const unsigned char* salt, const unsigned char* iv);
// Copy min(count, 8) salt bytes / min(count, 16) vector bytes into `output`;
// the rest of `output` is left as it was. Return `output`.
VELC_EXPORT unsigned char* getSalt(unsigned char* output, int count);
VELC_EXPORT unsigned char* getIV(unsigned char* output, int count);
// Allocation pair for the library's own buffers; nulls restore malloc/free.
VELC_EXPORT void SetNewAndDeleteFromCryptoPP(void* (*allocate)(size_t), void (*release)(void*));

#ifdef __cplusplus
}
#endif
