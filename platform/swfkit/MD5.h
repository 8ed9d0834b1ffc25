// The MD5 message digest (RFC 1321), kept in this namespace so that it never
// meets another library's functions of the same names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace swfkit {

struct MD5_CTX {
    uint32_t state[4];
    uint64_t bitCount;
    uint8_t block[64];
};

void MD5_Init(MD5_CTX* context);
void MD5_Update(MD5_CTX* context, const void* data, size_t length);
// The 16-byte digest; the context is spent.
void MD5_Final(uint8_t digest[16], MD5_CTX* context);

}  // namespace swfkit
