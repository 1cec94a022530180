// MD5 (RFC 1321).
#include "core/common/md5.h"

#include <bit>
#include <cstring>

namespace Common {
namespace {

// Entry i is added in step i, counted from 0 through all four rounds, so the order matters as much
// as the values.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must be 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit value.
// The steps below use 4 to 23.
uint32_t RotateLeft(uint32_t x, int n) { return x << n | x >> (32 - n); }

constexpr uint32_t kInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// MD5's words are little-endian: on such a machine they are copied as they stand.
void StateToDigest(const uint32_t state[4], uint8_t digest[16]) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(digest, state, 16);
    return;
  }
  // The lowest byte of each word goes first: 0x67452301 is written as 01 23 45 67.
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(state[i] >> (8 * k));
  }
}

}  // namespace

void Md5Init(Md5Context& context) {
  std::memcpy(context.state, kInitialState, sizeof kInitialState);
  // The fill of `block` is not stored but derived as count % 64, so a zero count also means an
  // empty block.
  context.count = 0;
  std::memset(context.block, 0, sizeof context.block);
}

// The 64 steps written out, four rounds of sixteen: every message index, shift and sine constant
// is a constant of its step, which takes the branches and the index arithmetic out of the loop.
void Md5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  if constexpr (std::endian::native == std::endian::little) {
    // A copy rather than a cast, because `block` may point anywhere into a caller's data and need
    // not be aligned for 32-bit words.
    std::memcpy(m, block, sizeof m);
  } else {
    for (int i = 0; i < 16; ++i) {
      m[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
             uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
    }
  }
  // The steps work on copies; the old state is still needed for the additions at the end.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // One step overwrites a single word `w`, which on entry still holds its value from four steps
  // before.
  auto step = [](uint32_t& w, uint32_t x, uint32_t f, uint32_t k, int s) {
    w = x + RotateLeft(w + f + k, s);
  };
#define TARNWICK_MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define TARNWICK_MD5_G(x, y, z) (((z) & (x)) | (~(z) & (y)))
#define TARNWICK_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define TARNWICK_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Four steps with the roles of a, b, c and d turned by one place each time. After the fourth they
// are back where they began, so the words never have to be moved around between steps.
#define TARNWICK_MD5_ROUND(FN, i, g0, g1, g2, g3, s0, s1, s2, s3) \
  step(a, b, FN(b, c, d) + m[g0], kSine[i], s0);                  \
  step(d, a, FN(a, b, c) + m[g1], kSine[i + 1], s1);              \
  step(c, d, FN(d, a, b) + m[g2], kSine[i + 2], s2);              \
  step(b, c, FN(c, d, a) + m[g3], kSine[i + 3], s3);
  // The message word for step i is i in the first round, (5i + 1) % 16 in the second, (3i + 5) %
  // 16 in the third and 7i % 16 in the fourth. For example step 17 takes word 86 % 16 = 6.
  TARNWICK_MD5_ROUND(TARNWICK_MD5_F, 0, 0, 1, 2, 3, 7, 12, 17, 22)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_F, 4, 4, 5, 6, 7, 7, 12, 17, 22)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_F, 8, 8, 9, 10, 11, 7, 12, 17, 22)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_F, 12, 12, 13, 14, 15, 7, 12, 17, 22)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_G, 16, 1, 6, 11, 0, 5, 9, 14, 20)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_G, 20, 5, 10, 15, 4, 5, 9, 14, 20)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_G, 24, 9, 14, 3, 8, 5, 9, 14, 20)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_G, 28, 13, 2, 7, 12, 5, 9, 14, 20)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_H, 32, 5, 8, 11, 14, 4, 11, 16, 23)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_H, 36, 1, 4, 7, 10, 4, 11, 16, 23)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_H, 40, 13, 0, 3, 6, 4, 11, 16, 23)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_H, 44, 9, 12, 15, 2, 4, 11, 16, 23)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_I, 48, 0, 7, 14, 5, 6, 10, 15, 21)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_I, 52, 12, 3, 10, 1, 6, 10, 15, 21)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_I, 56, 8, 15, 6, 13, 6, 10, 15, 21)
  TARNWICK_MD5_ROUND(TARNWICK_MD5_I, 60, 4, 11, 2, 9, 6, 10, 15, 21)
#undef TARNWICK_MD5_ROUND
#undef TARNWICK_MD5_I
#undef TARNWICK_MD5_H
#undef TARNWICK_MD5_G
#undef TARNWICK_MD5_F
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void Md5Update(Md5Context& context, const uint8_t* data, uint64_t size) {
  // Taken before `count` grows, since it must tell where the earlier bytes end.
  uint64_t used = context.count % 64;
  context.count += size;
  // The second test is strict because a block that becomes full must be transformed, which only
  // the loop does: with 60 bytes used, 3 more are stored here, but 4 go to the loop.
  if (size <= 8 && size < 64 - used) {
    // The encoders feed tags and counts a few bytes at a time: no library call for those.
    for (uint64_t i = 0; i < size; ++i) context.block[used + i] = data[i];
    return;
  }
  while (size > 0) {
    const uint64_t take = size < 64 - used ? size : 64 - used;
    std::memcpy(context.block + used, data, take);
    used += take;
    data += take;
    size -= take;
    if (used == 64) {
      Md5Transform(context.state, context.block);
      used = 0;
    }
  }
}

void Md5Final(Md5Context& context, uint8_t digest[16]) {
  // Read before the padding goes in, since Md5Update counts padding bytes as well.
  const uint64_t bits = context.count * 8;
  static const uint8_t kPadding[64] = {0x80};
  const uint64_t used = context.count % 64;
  // Pads up to 8 bytes before a block's end: 3 used bytes get 53 more, while 56 used bytes get 64
  // and run into the next block. At least the 0x80 byte is added, and the 64 bytes of kPadding are
  // the most ever needed.
  Md5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  // These 8 bytes fill the block exactly, so this call also runs the last transform and the state
  // is complete.
  Md5Update(context, length, 8);
  StateToDigest(context.state, digest);
  std::memset(&context, 0, sizeof context);
}

void Md5(const uint8_t* data, uint64_t size, uint8_t digest[16]) {
  uint32_t state[4];
  std::memcpy(state, kInitialState, sizeof state);
  const uint64_t whole = size - size % 64;
  // Whole blocks are hashed straight from the input; only the remainder is copied.
  for (uint64_t at = 0; at < whole; at += 64) Md5Transform(state, data + at);
  // The rest, the padding and the bit count fill one block, or two when fewer than 9 bytes of the
  // first are left.
  uint8_t tail[128] = {};
  const uint64_t rest = size - whole;
  // With no remainder there is nothing to copy, and `data` may then be null, which memcpy must not
  // be given.
  if (rest > 0) std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  // With 55 bytes left, 0x80 lands at 55 and the count fits in 56 to 63. With 56 left only 7 bytes
  // would remain, so the count moves to the end of a second block.
  const uint64_t end = rest < 56 ? 64 : 128;
  const uint64_t bits = size * 8;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(tail + end - 8, &bits, 8);
  } else {
    for (int i = 0; i < 8; ++i) tail[end - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  Md5Transform(state, tail);
  if (end == 128) Md5Transform(state, tail + 64);
  StateToDigest(state, digest);
}

}  // namespace Common
