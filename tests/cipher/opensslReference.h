#pragma once
// An independent reference for the rule-file cipher: the openssl command-line
// tool, run through popen on files in a temporary folder.
#include <string>

namespace vel::test {

std::string toHex(const std::string& bytes);
std::string readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::string& bytes);

// SHA-1 of `data` (20 bytes), computed by openssl; empty when openssl fails.
std::string opensslSha1(const std::string& scratchDir, const std::string& data);
// AES-256-CFB128 of `plaintext` under key SHA-1(passPhrase + salt) followed
// by twelve zero bytes and vector `iv`, computed by openssl.
std::string opensslRecordCipher(const std::string& scratchDir, const std::string& passPhrase, const std::string& salt,
                                const std::string& iv, const std::string& plaintext);

}  // namespace vel::test
