// The base64 encoder and decoder.
#include "core/common/base64.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Common {

uint8_t* Base64Encode(uint8_t* destination, const uint8_t* begin, const uint8_t* end,
                      const char* alphabet, bool pad) {
  uint8_t* out = destination;
  for (; end - begin >= 3; begin += 3) {
    const uint32_t group = uint32_t{begin[0]} << 16 | uint32_t{begin[1]} << 8 | begin[2];
    *out++ = alphabet[group >> 18];
    *out++ = alphabet[(group >> 12) & 0x3F];
    *out++ = alphabet[(group >> 6) & 0x3F];
    *out++ = alphabet[group & 0x3F];
  }
  if (end - begin == 1) {
    *out++ = alphabet[begin[0] >> 2];
    *out++ = alphabet[(begin[0] & 0x03) << 4];
    if (pad) {
      *out++ = '=';
      *out++ = '=';
    }
  } else if (end - begin == 2) {
    *out++ = alphabet[begin[0] >> 2];
    *out++ = alphabet[(begin[0] & 0x03) << 4 | begin[1] >> 4];
    *out++ = alphabet[(begin[1] & 0x0F) << 2];
    if (pad) *out++ = '=';
  }
  return out;
}

namespace {

constexpr std::array<uint8_t, 128> MakeDecodeTable() {
  std::array<uint8_t, 128> table{};
  for (auto& entry : table) entry = kBase64Invalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
  for (char c : {'\t', '\n', '\r', ' '}) table[static_cast<uint8_t>(c)] = kBase64Skip;
  table[static_cast<uint8_t>('=')] = kBase64Pad;
  return table;
}

// The mark of one unit: codes above 127 are invalid without looking at the table.
uint8_t Classify(const uint8_t* table, char16_t unit) {
  return unit > 127 ? kBase64Invalid : table[unit];
}

#ifdef __SSE2__
// Sixteen characters of kBase64Alphabet into twelve bytes at `out`; false, with nothing
// written, when any unit is something else (which the careful path then looks at).
bool DecodeSixteen(const char16_t* p, uint8_t* out) {
  const auto at = [](const char16_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  };
  // Units from 256 on saturate to 0 or 255, neither of them in the alphabet.
  const __m128i v = _mm_packus_epi16(at(p), at(p + 8));
  // Signed compares: bytes from 0x80 on are negative and fall in no range.
  const auto in = [&](char first, char last) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(first - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(last + 1))));
  };
  const __m128i upper = in('A', 'Z');
  const __m128i lower = in('a', 'z');
  const __m128i digit = in('0', '9');
  const __m128i plus = _mm_cmpeq_epi8(v, _mm_set1_epi8('+'));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('/'));
  const __m128i valid =
      _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
  if (_mm_movemask_epi8(valid) != 0xFFFF) return false;
  const __m128i values =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(upper, _mm_sub_epi8(v, _mm_set1_epi8('A'))),
                                _mm_and_si128(lower, _mm_sub_epi8(v, _mm_set1_epi8('a' - 26)))),
                   _mm_or_si128(_mm_and_si128(digit, _mm_add_epi8(v, _mm_set1_epi8(52 - '0'))),
                                _mm_or_si128(_mm_and_si128(plus, _mm_set1_epi8(62)),
                                             _mm_and_si128(slash, _mm_set1_epi8(63)))));
  // Pairs of 6-bit values into 12 bits, pairs of those into 24: one group per 32-bit lane.
  const __m128i twelve = _mm_or_si128(
      _mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0xFF)), 6), _mm_srli_epi16(values, 8));
  const __m128i groups =
      _mm_or_si128(_mm_slli_epi32(_mm_and_si128(twelve, _mm_set1_epi32(0xFFFF)), 12),
                   _mm_srli_epi32(twelve, 16));
  uint32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), groups);
  for (const uint32_t group : lanes) {
    out[0] = static_cast<uint8_t>(group >> 16);
    out[1] = static_cast<uint8_t>(group >> 8);
    out[2] = static_cast<uint8_t>(group);
    out += 3;
  }
  return true;
}
#endif

}  // namespace

extern const std::array<uint8_t, 128> kBase64DecodeTable = MakeDecodeTable();
static_assert((kBase64Skip & 0xC0) != 0 && (kBase64Pad & 0xC0) != 0 && (kBase64Invalid & 0xC0) != 0,
              "the group step of DecodeBase64 tells marks from values by bits 6 and 7");

uint8_t* DecodeBase64(uint8_t* destination, const char16_t* begin, const char16_t* end,
                      const uint8_t* table, bool strict) {
  uint8_t* out = destination;
  uint32_t accumulator = 0;
  int count = 0;  // characters of the current group
  const char16_t* p = begin;
  for (; p != end; ++p) {
    // Whole groups of four plain characters, the bulk of any real text, in one step each; the
    // first group with anything else (a blank, padding, a bad unit) goes the careful way below.
    if (count == 0) {
#ifdef __SSE2__
      if (table == kBase64DecodeTable.data()) {
        for (; end - p >= 16 && DecodeSixteen(p, out); p += 16) out += 12;
      }
#endif
      while (end - p >= 4 && (p[0] | p[1] | p[2] | p[3]) < 128) {
        const uint32_t a = table[p[0]];
        const uint32_t b = table[p[1]];
        const uint32_t c = table[p[2]];
        const uint32_t d = table[p[3]];
        if ((a | b | c | d) & 0xC0) break;  // every mark has bit 6 or 7 set, no value has
        const uint32_t group = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<uint8_t>(group >> 16);
        out[1] = static_cast<uint8_t>(group >> 8);
        out[2] = static_cast<uint8_t>(group);
        out += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const uint8_t mark = Classify(table, *p);
    if (mark == kBase64Skip) continue;
    if (mark == kBase64Invalid) return nullptr;
    if (mark == kBase64Pad) break;
    accumulator = accumulator << 6 | mark;
    if (++count == 4) {
      *out++ = static_cast<uint8_t>(accumulator >> 16);
      *out++ = static_cast<uint8_t>(accumulator >> 8);
      *out++ = static_cast<uint8_t>(accumulator);
      accumulator = 0;
      count = 0;
    }
  }
  if (p == end) {
    if (count == 0) return out;
    if (strict || count == 1) return nullptr;
    // A group cut short reads as if padded.
    if (count == 2) {
      *out++ = static_cast<uint8_t>(accumulator >> 4);
    } else {
      *out++ = static_cast<uint8_t>(accumulator >> 10);
      *out++ = static_cast<uint8_t>(accumulator >> 2);
    }
    return out;
  }
  // At the first "=".
  if (count == 2) {
    ++p;
    while (p != end && Classify(table, *p) == kBase64Skip) ++p;
    if (p == end || Classify(table, *p) != kBase64Pad) return nullptr;
    *out++ = static_cast<uint8_t>(accumulator >> 4);
  } else if (count == 3) {
    *out++ = static_cast<uint8_t>(accumulator >> 10);
    *out++ = static_cast<uint8_t>(accumulator >> 2);
  } else {
    return nullptr;
  }
  for (++p; p != end; ++p) {
    if (Classify(table, *p) != kBase64Skip) return nullptr;
  }
  return out;
}

}  // namespace Common
