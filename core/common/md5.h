// The MD5 digest (RFC 1321).
#pragma once

#include <cstdint>

namespace Common {

struct Md5Context {
  uint32_t state[4];
  uint64_t count;  // bytes hashed
  uint8_t block[64];
};

void Md5Init(Md5Context& context);
void Md5Update(Md5Context& context, const uint8_t* data, uint64_t size);
// Writes the digest and clears the context; a new digest starts with Md5Init.
void Md5Final(Md5Context& context, uint8_t digest[16]);
void Md5Transform(uint32_t state[4], const uint8_t block[64]);
// The digest of `size` bytes in one call, without a context.
void Md5(const uint8_t* data, uint64_t size, uint8_t digest[16]);

}  // namespace Common
