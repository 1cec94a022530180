// UTF-8 and UTF-16 conversions with the system's treatment of malformed input.
#include "core/common/utf.h"

#include <cstring>

namespace Common {

bool Utf16ToUtf8(std::string& out, const char16_t* text, uint64_t length) {
  out.clear();
  if (!text) return true;
  // Converted through a small buffer, so that no character costs a call of its own.
  char buffer[1024];
  // The flush test lets at most 1019 bytes stand before a write, so a four-byte sequence ends at
  // 1023, inside the 1024.
  constexpr size_t kRoom = sizeof buffer - 4;  // one more sequence always fits
  size_t used = 0;
  // With the default length the bound is out of reach and the zero unit ends the loop.
  for (uint64_t i = 0; i < length && text[i]; ++i) {
    if (used >= kRoom) {
      out.append(buffer, used);
      used = 0;
    }
    const uint32_t u = text[i];
    if (u < 0x80) {
      buffer[used++] = static_cast<char>(u);
    } else if (u < 0x800) {
      buffer[used++] = static_cast<char>(0xC0 | u >> 6);
      buffer[used++] = static_cast<char>(0x80 | (u & 0x3F));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      // Ten bits come from either half: 0xD83D 0xDE00 gives 0xF600, plus 0x10000 is 0x1F600,
      // written as F0 9F 98 80.
      const uint32_t c = 0x10000 + ((u & 0x3FF) << 10 | (text[i + 1] & 0x3FF));
      buffer[used++] = static_cast<char>(0xF0 | c >> 18);
      buffer[used++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buffer[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buffer[used++] = static_cast<char>(0x80 | (c & 0x3F));
      // Steps over the low surrogate, which would otherwise be encoded again as a lone one.
      ++i;
    } else {
      buffer[used++] = static_cast<char>(0xE0 | u >> 12);
      buffer[used++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      buffer[used++] = static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  out.append(buffer, used);
  return true;
}

bool Utf8ToUtf16(std::u16string& out, const char* text, uint64_t length) {
  out.clear();
  if (!text) return true;
  // Turns the marker into a real count, which the bounds test in `continuation` relies on.
  if (length == kWholeText) length = std::strlen(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  // Tests the bound before it reads, so a sequence cut by the end fails here and falls through to
  // the replacement branch.
  auto continuation = [&](uint64_t at) { return at < length && (s[at] & 0xC0) == 0x80; };
  bool ok = true;
  for (uint64_t p = 0; p < length && s[p];) {
    const uint32_t b = s[p];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      p += 1;
    } else if ((b & 0xE0) == 0xC0 && continuation(p + 1)) {
      const uint32_t u = (b & 0x1F) << 6 | (s[p + 1] & 0x3F);
      // An overlong form is decoded all the same and only flagged: C1 81 gives 0x41, an 'A', and
      // false.
      if (u < 0x80) ok = false;
      out += static_cast<char16_t>(u);
      p += 2;
    } else if ((b & 0xF0) == 0xE0 && continuation(p + 1) && continuation(p + 2)) {
      const uint32_t u = (b & 0x0F) << 12 | (s[p + 1] & 0x3F) << 6 | (s[p + 2] & 0x3F);
      // Surrogate values are accepted, so ED A0 BD gives 0xD83D back, just as Utf16ToUtf8 writes a
      // lone surrogate.
      if (u < 0x800) ok = false;
      out += static_cast<char16_t>(u);
      p += 3;
    } else if ((b & 0xF8) == 0xF0 && continuation(p + 1) && continuation(p + 2) &&
               continuation(p + 3)) {
      const uint32_t c =
          (b & 0x07) << 18 | (s[p + 1] & 0x3F) << 12 | (s[p + 2] & 0x3F) << 6 | (s[p + 3] & 0x3F);
      if (c < 0x10000) {
        out += static_cast<char16_t>(c);
        ok = false;
      } else if (c < 0x110000) {
        // The shift binds before the OR: 0x1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
        out += static_cast<char16_t>(0xD800 | (c - 0x10000) >> 10);
        out += static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF));
      } else {
        out += u'\uFFFD';
        ok = false;
      }
      p += 4;
    } else {
      // Moves on by a single byte so that decoding picks up at the next one: E2 28 A1 becomes
      // U+FFFD, '(' and U+FFFD.
      out += u'\uFFFD';
      ok = false;
      p += 1;
    }
  }
  return ok;
}

// A zero unit inside the view still ends the text early.
std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  Utf16ToUtf8(out, text.data(), text.size());
  return out;
}

// The malformed-input flag is dropped; callers who need it use the bool form.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  Utf8ToUtf16(out, text.data(), text.size());
  return out;
}

std::u16string MakeU16String(const char* utf8) {
  std::u16string out;
  if (utf8) Utf8ToUtf16(out, utf8);
  return out;
}

std::string MakeUtf8String(const char16_t* utf16) {
  std::string out;
  Utf16ToUtf8(out, utf16);
  return out;
}

char16_t* WidenAscii(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  auto out = new char16_t[n + 1];
  // Going through unsigned char keeps 0xFF at 0x00FF where char is signed, and `<=` copies the
  // terminator too.
  for (size_t i = 0; i <= n; ++i) out[i] = static_cast<unsigned char>(text[i]);
  return out;
}

char* NarrowAscii(const char16_t* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  auto out = new char[n + 1];
  for (size_t i = 0; i <= n; ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  return out;
}

std::u16string Widen(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // The view gives the length, so zero bytes are kept as zero units.
  for (unsigned char c : text) out += static_cast<char16_t>(c);
  return out;
}

}  // namespace Common
