// The LIKE matcher and the parser of unsigned numbers.
#include "core/common/text_match.h"

namespace Common {

bool MatchLike(const std::u16string& text, const std::u16string& pattern, char16_t many,
               char16_t one) {
  if (pattern.empty()) return true;
  // Greedy with backtracking to the last many-wildcard: on a mismatch it takes one more unit.
  constexpr size_t kNone = std::u16string::npos;
  size_t t = 0, p = 0, star = kNone, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == many) {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == one || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != kNone) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == many) ++p;
  return p == pattern.size();
}

namespace {

constexpr char16_t kBlank = u' ';

bool IsHexSuffix(char16_t c) { return c == u'h' || c == u'H'; }

// The value of a digit unit (0-9, then A-Z in either case), or -1.
int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  return -1;
}

bool OnlyBlanksFrom(const char16_t* p) {
  while (*p == kBlank) ++p;
  return *p == 0;
}

}  // namespace

bool ParseUInt64(uint64_t& out, const char16_t* text, uint8_t radix) {
  if (!text) return false;
  const bool automatic = radix == 10;
  size_t length = 0;
  while (text[length]) ++length;
  if (automatic) {
    if (length == 0) return false;
    size_t last = length;
    while (last > 0 && text[last - 1] == kBlank) --last;
    // The first unit is never the suffix.
    if (length > 1 && last > 1 && IsHexSuffix(text[last - 1])) radix = 16;
  }

  const char16_t* p = text;
  while (*p == kBlank) ++p;
  out = 0;
  if (*p == 0) return false;

  bool prefix = false;
  size_t digits = 0;  // since the start, or since the prefix
  for (; *p; ++p) {
    const char16_t c = *p;
    if (c == kBlank) {
      if (!OnlyBlanksFrom(p)) return false;
      break;
    }
    if (c < u'0') return false;
    if (automatic && IsHexSuffix(c)) {
      if (prefix || !OnlyBlanksFrom(p + 1)) return false;
      break;
    }
    if (automatic && (c == u'x' || c == u'X')) {
      if (prefix || digits == 0 || out != 0) return false;
      prefix = true;
      radix = 16;
      digits = 0;
      continue;
    }
    const int digit = DigitValue(c);
    if (digit < 0 || digit >= radix) return false;
    if (out > (UINT64_MAX - static_cast<uint64_t>(digit)) / radix) return false;
    out = out * radix + static_cast<uint64_t>(digit);
    ++digits;
  }
  return digits > 0;
}

}  // namespace Common
