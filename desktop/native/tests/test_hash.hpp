#pragma once

// The hash that an image's file name carries, computed directly, for tests that name images.

#include <openssl/evp.h>
#include <string>

namespace pelmor::test_support {

// The first 8 bytes of the SHA-256 of `bytes` as 16 lower-case hexadecimal digits.
inline std::string image_hash(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

} // namespace pelmor::test_support
