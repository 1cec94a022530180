// The decoding of the bytes of a unit construction text and the echo of its pieces.
#include "enterprise/common/por/parser/input_text.h"

#include "core/common/utf.h"

namespace Utils {
namespace {

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Appends the UTF-16 form of well-formed UTF-8 to `out`; false at the first flaw.
bool DecodeStrictUtf8(const std::vector<uint8_t>& bytes, std::u16string& out) {
  const size_t size = bytes.size();
  out.reserve(size);
  for (size_t p = 0; p < size;) {
    const uint32_t b = bytes[p];
    size_t length;
    uint32_t c;
    uint32_t least;
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++p;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      c = b & 0x1F;
      least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      c = b & 0x0F;
      least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      c = b & 0x07;
      least = 0x10000;
    } else {
      return false;
    }
    if (size - p < length) return false;
    for (size_t i = 1; i < length; ++i) {
      if (!IsContinuation(bytes[p + i])) return false;
      c = c << 6 | (bytes[p + i] & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(0xD800 | (c - 0x10000) >> 10);
      out += static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF));
    }
    p += length;
  }
  return true;
}

}  // namespace

std::u16string DecodeInputText(const std::vector<uint8_t>& bytes) {
  std::u16string text;
  if (DecodeStrictUtf8(bytes, text)) return text;
  return std::u16string(bytes.begin(), bytes.end());
}

std::string EchoText(std::u16string_view text) {
  // The core conversion stops at a NUL unit, so the text is converted piece by piece.
  std::string out;
  for (;;) {
    const size_t nul = text.find(u'\0');
    out += Common::Utf16ToUtf8(text.substr(0, nul));
    if (nul == std::u16string_view::npos) return out;
    out += '\0';
    text.remove_prefix(nul + 1);
  }
}

}  // namespace Utils
