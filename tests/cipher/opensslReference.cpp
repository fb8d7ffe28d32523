/*
 * Computes the rule-file cipher independently of the code under test. Inputs are written to files
 * in a scratch folder, and the openssl command-line tool runs on them through popen. Its raw
 * output is returned for byte-by-byte comparison.
 */
#include "tests/cipher/opensslReference.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vel::test {
namespace {

// Returns the tool's standard output, or an empty string when popen fails or the command exits
// with a nonzero status, so a failed run is never mistaken for output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    if (::pclose(pipe) != 0) return {};
    return out;
}

}  // namespace

// Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5".
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// An unreadable path yields an empty string.
std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// -binary makes openssl print the 20 raw digest bytes instead of a hex line.
std::string opensslSha1(const std::string& scratchDir, const std::string& data) {
    const std::string input = scratchDir + "/sha1-input";
    writeFileBytes(input, data);
    return run("openssl dgst -sha1 -binary '" + input + "'");
}

std::string opensslRecordCipher(const std::string& scratchDir, const std::string& passPhrase, const std::string& salt,
                                const std::string& iv, const std::string& plaintext) {
    const std::string digest = opensslSha1(scratchDir, passPhrase + salt);
    // A digest of any other length means openssl failed, so no cipher run is attempted.
    if (digest.size() != 20) return {};
    // Twenty digest bytes plus twelve zero bytes make the 32-byte key AES-256 needs. With -nosalt
    // and an explicit -K and -iv, openssl neither derives its own key nor adds a salt header.
    const std::string key = digest + std::string(12, '\0');
    const std::string input = scratchDir + "/cfb-input";
    writeFileBytes(input, plaintext);
    return run("openssl enc -aes-256-cfb -nosalt -K " + toHex(key) + " -iv " + toHex(iv) + " -in '" + input + "'");
}

}  // namespace vel::test
