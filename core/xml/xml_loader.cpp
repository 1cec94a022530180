// The text XML loader: a buffered lexer over the input file and an element parser that keeps its
// open elements on a list of its own, so that nesting never deepens the call stack.
#include "core/xml/xml_loader.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/common/catalogue.h"
#include "core/xml/binary.h"
#include "core/xml/limits.h"
#include "core/xml/simple_reader.h"

namespace {

constexpr char kSource[] = "core/xml/xml_loader";

constexpr size_t kChunk = 32768;
constexpr size_t kMagicBytes = 4;

enum class Mode {
  kInitial,
  kContent,
  kTag,
  kDoubleQuoted,
  kSingleQuoted,
  kComment,
  kProcessing,
  kDocType,
  kCData,
};

// Whitespace folding outside preserved content.
enum class Spacing { kLeading, kNone, kPending };

enum class Kind {
  kEnd,
  kError,
  kStartTag,
  kTagClose,
  kEmptyClose,
  kEndTag,
  kAttributeName,
  kValueStart,
  kText,
  kBinaryMagic,
};

bool IsSpace(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsNameStart(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}
bool IsNameByte(uint8_t c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool IsContinuation(uint8_t c) { return c >= 0x80 && c <= 0xBF; }

// Eight bytes at a time: the scans below look at a word first and at single bytes only near
// the byte that ends them.
constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighs = 0x8080808080808080;
uint64_t Load8(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
// Nonzero when some byte of `word` is below `n` (at most 128).
uint64_t Below(uint64_t word, uint8_t n) { return (word - kOnes * n) & ~word & kHighs; }
// Nonzero when some byte of `word` is `c`.
uint64_t Equal(uint64_t word, uint8_t c) { return Below(word ^ (kOnes * c), 1); }

#ifdef __SSE2__
// Sixteen bytes at a time where the machine has the registers for it.
__m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// The bytes of `v` at most `n` (unsigned), as all-ones bytes.
__m128i AtMost(__m128i v, uint8_t n) {
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(n))), v);
}
__m128i Is(__m128i v, uint8_t c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))); }
int Bits(__m128i v) { return _mm_movemask_epi8(v); }
#endif

// What ends a run of text: `operator()` on a byte, `Any` (may stop) on eight bytes, and `Mask`
// (one bit per stopping byte) on sixteen.
struct ContentStop {
  bool operator()(uint8_t b) const { return b < 0x21 || b == '&' || b == '<'; }
  bool Any(uint64_t w) const { return Below(w, 0x21) | Equal(w, '&') | Equal(w, '<'); }
#ifdef __SSE2__
  int Mask(__m128i v) const {
    return Bits(_mm_or_si128(AtMost(v, 0x20), _mm_or_si128(Is(v, '&'), Is(v, '<'))));
  }
#endif
};
struct QuotedStop {
  uint8_t quote;
  bool operator()(uint8_t b) const { return b < 0x21 || b == quote || b == '&' || b == '<'; }
  bool Any(uint64_t w) const {
    return Below(w, 0x21) | Equal(w, quote) | Equal(w, '&') | Equal(w, '<');
  }
#ifdef __SSE2__
  int Mask(__m128i v) const {
    return Bits(_mm_or_si128(_mm_or_si128(AtMost(v, 0x20), Is(v, quote)),
                             _mm_or_si128(Is(v, '&'), Is(v, '<'))));
  }
#endif
};
struct CDataStop {
  bool operator()(uint8_t b) const { return b < 0x20 || b == ']'; }
  bool Any(uint64_t w) const { return Below(w, 0x20) | Equal(w, ']'); }
#ifdef __SSE2__
  int Mask(__m128i v) const { return Bits(_mm_or_si128(AtMost(v, 0x1F), Is(v, ']'))); }
#endif
};

void AppendCodePoint(std::u16string& out, uint32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 | c >> 10);
    out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
  }
}

// Appends the UTF-16 form of the run [p, p + n) to `out`. Returns n, or the offset of the first
// byte of a sequence that is not well-formed shortest-form UTF-8 (or another control byte).
// No sequence gives more units than it has bytes, so `out` grows once and shrinks to fit after.
size_t DecodeRun(const uint8_t* p, size_t n, std::u16string& out) {
  const size_t had = out.size();
  out.resize(had + n);
  char16_t* const begin = out.data() + had;
  char16_t* o = begin;
  size_t i = 0;
  const auto finish = [&](size_t result) {
    out.resize(had + static_cast<size_t>(o - begin));
    // Multi-byte text leaves room unused; give it back when it is most of the string.
    if (out.capacity() > 64 && out.size() < out.capacity() / 2) out.shrink_to_fit();
    return result;
  };
  while (i < n) {
    // Plain ASCII is by far the most common: find where it ends, then widen it in one loop.
    size_t plain = i;
    size_t widened = i;  // [i, widened) is in `out` already
#ifdef __SSE2__
    // Signed, bytes from 0x80 on are below 0x20 too: one compare finds both ends of ASCII.
    for (; plain + 16 <= n; plain += 16) {
      const __m128i v = Load16(p + plain);
      if (Bits(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))) break;
      auto* to = reinterpret_cast<__m128i*>(o + (plain - i));
      _mm_storeu_si128(to, _mm_unpacklo_epi8(v, _mm_setzero_si128()));
      _mm_storeu_si128(to + 1, _mm_unpackhi_epi8(v, _mm_setzero_si128()));
    }
    widened = plain;
#endif
    for (; plain + 8 <= n; plain += 8) {
      const uint64_t word = Load8(p + plain);
      if ((word | Below(word, 0x20)) & kHighs) break;
    }
    while (plain < n && p[plain] >= 0x20 && p[plain] < 0x80) ++plain;
    for (size_t k = widened - i; k < plain - i; ++k) o[k] = static_cast<char16_t>(p[i + k]);
    o += plain - i;
    i = plain;
    if (i == n) break;
    const uint8_t b = p[i];
    if (b < 0x80) {
      if (!IsSpace(b)) return finish(i);
      *o++ = static_cast<char16_t>(b);
      ++i;
      continue;
    }
    const auto at = [&](size_t k) -> uint8_t { return i + k < n ? p[i + k] : 0; };
    const uint8_t b1 = at(1);
    if (b >= 0xC2 && b <= 0xDF) {
      if (!IsContinuation(b1)) return finish(i);
      *o++ = static_cast<char16_t>((b & 0x1F) << 6 | (b1 & 0x3F));
      i += 2;
      continue;
    }
    if (b >= 0xE0 && b <= 0xEF) {
      bool ok;
      if (b == 0xE0) {
        ok = b1 >= 0xA0 && b1 <= 0xBF;
      } else if (b == 0xED) {
        ok = b1 >= 0x80 && b1 <= 0x9F;
      } else if (b == 0xEF) {
        // U+FFFE and U+FFFF are refused.
        ok = IsContinuation(b1) && (b1 != 0xBF || (at(2) >= 0x80 && at(2) <= 0xBD));
      } else {
        ok = IsContinuation(b1);
      }
      if (!ok || !IsContinuation(at(2))) return finish(i);
      *o++ = static_cast<char16_t>((b & 0x0F) << 12 | (b1 & 0x3F) << 6 | (at(2) & 0x3F));
      i += 3;
      continue;
    }
    if (b >= 0xF0 && b <= 0xF4) {
      bool ok;
      if (b == 0xF0) {
        ok = b1 >= 0x90 && b1 <= 0xBF;
      } else if (b == 0xF4) {
        ok = b1 >= 0x80 && b1 <= 0x8F;
      } else {
        ok = IsContinuation(b1);
      }
      if (!ok || !IsContinuation(at(2)) || !IsContinuation(at(3))) return finish(i);
      const uint32_t c = (uint32_t{b & 0x07u} << 18 | uint32_t{b1 & 0x3Fu} << 12 |
                          uint32_t{at(2) & 0x3Fu} << 6 | (at(3) & 0x3Fu)) -
                         0x10000;
      *o++ = static_cast<char16_t>(0xD800 | c >> 10);
      *o++ = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
      i += 4;
      continue;
    }
    return finish(i);  // a stray continuation byte, C0, C1 or F5 to FF
  }
  return finish(n);
}

// The tokenizer: one per load. Positions inside a token are offsets from its start, which a
// refill may move within the buffer.
class Lexer {
 public:
  Lexer(i_file& file, const Xml::Limits& limits) : file_(file), limits_(limits) {}

  // Reads the next token into kind, name and text.
  Kind Next();
  // Brings line and column up to the start of the current token.
  void Settle() { Count(start_); }

  Kind kind = Kind::kEnd;
  std::string name;
  std::u16string text;
  uint32_t line = 1;
  uint32_t column = 0;
  bool preserve = false;
  // Set when the text token is a run of whitespace kept by preservation.
  bool whitespaceRun = false;
  // The catalogue message of the limit that stopped reading; 0 when none did.
  unsigned limit = 0;

 private:
  uint8_t At(size_t index) const {
    return index < buffer_.size() ? static_cast<uint8_t>(buffer_[index]) : 0;
  }
  // The byte at `offset` from the token start, refilling when the buffer ends before it.
  uint8_t Peek(size_t offset) {
    if (start_ + offset >= buffer_.size()) Refill();
    return At(start_ + offset);
  }
  // True at the sentinel that ends the input (and beyond it).
  bool AtEnd(size_t offset) const { return eof_ && start_ + offset + 1 >= buffer_.size(); }
  void Need(size_t bytes) {
    while (!eof_ && buffer_.size() - start_ < bytes) Refill();
  }
  bool Match(const char* literal) const {
    for (size_t i = 0; literal[i]; ++i) {
      if (At(start_ + i) != static_cast<uint8_t>(literal[i])) return false;
    }
    return true;
  }
  void Refill();
  // Counts the bytes not yet counted, up to `to`, into line and column. Counting happens only
  // when the buffer drops bytes and when the load ends, not token by token.
  void Count(size_t to);

  Kind Produce(Kind produced, size_t length) {
    pos_ = start_ + length;
    return kind = produced;
  }
  // A text token of `length` bytes; a pending blank goes in front of its text.
  Kind ProduceText(size_t length) {
    if (spacing_ == Spacing::kPending) text.insert(text.begin(), u' ');
    spacing_ = Spacing::kNone;
    return Produce(Kind::kText, length);
  }
  // The blank that stands for folded whitespace before a tag or CDATA section, read again next.
  Kind ProducePendingBlank() {
    text = u" ";
    spacing_ = Spacing::kNone;
    return Produce(Kind::kText, 0);
  }
  // Reading stops at the token start (or where Run moved it).
  Kind Fail() {
    pos_ = start_;
    return kind = Kind::kError;
  }
  // An error, or the end of input when it falls on the sentinel.
  Kind FailOrEnd() { return AtEnd(0) ? (kind = Kind::kEnd) : Fail(); }

  // The offset of the first byte from `offset` on for which `stop` holds, refilling as it goes;
  // `most` when none does before it.
  template <class Stop>
  size_t ScanTo(size_t offset, Stop stop, size_t most);
  // Reads a name from `offset` into `name`; returns its end offset, or 0 beyond the name limit.
  size_t ScanName(size_t offset);
  // Decodes the run from the token start up to the first byte for which `stop` holds.
  template <class Stop>
  Kind Run(Stop stop);
  Kind Reference();
  Kind Content();
  Kind Tag();
  Kind Quoted(uint8_t quote);
  Kind CData();

  i_file& file_;
  const Xml::Limits& limits_;
  std::string buffer_;
  size_t start_ = 0;
  size_t pos_ = 0;
  size_t counted_ = 0;  // bytes before it are in line and column
  bool eof_ = false;
  uint64_t total_ = 0;
  Mode mode_ = Mode::kInitial;
  Spacing spacing_ = Spacing::kLeading;
};

void Lexer::Refill() {
  if (eof_) return;
  Count(start_);
  buffer_.erase(0, start_);
  pos_ -= start_;
  start_ = 0;
  counted_ = 0;
  // Four bytes at first, so that a binary document finds the file right after its magic.
  uint64_t want =
      mode_ == Mode::kInitial ? kMagicBytes - std::min(buffer_.size(), kMagicBytes) : kChunk;
  // One byte beyond the limit tells a document of exactly the limit from a larger one.
  want = std::min(want, limits_.documentBytes + 1 - total_);
  uint64_t got = 0;
  if (want > 0) {
    const size_t had = buffer_.size();
    buffer_.resize(had + want);
    file_.Read(buffer_.data() + had, want, &got);
    if (got > want) got = 0;  // a file that claims more than it was asked for is not believed
    buffer_.resize(had + got);
    total_ += got;
  }
  if (total_ > limits_.documentBytes) {
    limit = Common::Msg::XmlDocumentTooLarge;
    got = 0;
  }
  if (got == 0) {
    eof_ = true;
    buffer_.push_back('\0');
  }
}

void Lexer::Count(size_t to) {
  if (to <= counted_) return;
  const char* begin = buffer_.data() + counted_;
  const char* end = buffer_.data() + to;
  counted_ = to;
  // Lines first, then the column from the last line feed on; only TABs need a byte loop.
  if (const void* last = memrchr(begin, '\n', end - begin)) {
    line += static_cast<uint32_t>(std::count(begin, end, '\n'));
    column = 0;
    begin = static_cast<const char*>(last) + 1;
  }
  if (!std::memchr(begin, '\t', end - begin)) {
    column += static_cast<uint32_t>(end - begin);
    return;
  }
  for (const char* p = begin; p < end; ++p) column = *p == '\t' ? (column | 7) + 1 : column + 1;
}

template <class Stop>
size_t Lexer::ScanTo(size_t offset, Stop stop, size_t most) {
  for (;;) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer_.data());
    const size_t size = buffer_.size() - start_ > most ? start_ + most : buffer_.size();
    size_t at = start_ + offset;
#ifdef __SSE2__
    if constexpr (requires { stop.Mask(__m128i{}); }) {
      for (; at + 16 <= size; at += 16) {
        if (const int mask = stop.Mask(Load16(bytes + at))) {
          at += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          break;
        }
      }
    }
#endif
    if constexpr (requires { stop.Any(uint64_t{}); }) {
      while (at + 8 <= size && !stop.Any(Load8(bytes + at))) at += 8;
    }
    while (at < size && !stop(bytes[at])) ++at;
    offset = at - start_;
    // Past the buffer the next bytes come from the file; at its end the sentinel stops the scan.
    if (at < buffer_.size() || offset >= most || eof_) return offset;
    Refill();
  }
}

size_t Lexer::ScanName(size_t offset) {
  const size_t from = offset;
  // One byte beyond the limit tells a name of exactly the limit from a longer one.
  const uint64_t most = uint64_t{from} + limits_.nameBytes + 1;
  const size_t end = ScanTo(
      offset, [](uint8_t b) { return !IsNameByte(b); },
      static_cast<size_t>(std::min<uint64_t>(most, SIZE_MAX)));
  if (end - from > limits_.nameBytes) {
    limit = Common::Msg::XmlNameTooLong;
    return 0;
  }
  name.assign(buffer_, start_ + from, end - from);
  return end;
}

template <class Stop>
Kind Lexer::Run(Stop stop) {
  const size_t length = ScanTo(0, stop, SIZE_MAX);
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer_.data() + start_);
  const size_t decoded = DecodeRun(bytes, length, text);
  if (decoded != length) {
    start_ += decoded;  // the error points at the offending sequence
    return Fail();
  }
  return ProduceText(length);
}

Kind Lexer::Reference() {
  if (Peek(1) == '#') {
    const bool hex = Peek(2) == 'x';
    size_t at = hex ? 3 : 2;
    uint32_t value = 0;
    size_t digits = 0;
    for (;; ++at, ++digits) {
      const uint8_t c = Peek(at);
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        digit = (c | 0x20) - 'a' + 10;
      } else {
        break;
      }
      // Past the last code point the value stays just above it, however many digits follow.
      value = std::min<uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    if (digits == 0 || Peek(at) != ';' || value > 0x10FFFF) return Fail();
    AppendCodePoint(text, value);
    return ProduceText(at + 1);
  }
  static constexpr struct {
    const char* name;
    char16_t character;
  } kEntities[] = {
      {"&lt;", u'<'}, {"&gt;", u'>'}, {"&amp;", u'&'}, {"&apos;", u'\''}, {"&quot;", u'"'}};
  for (const auto& entity : kEntities) {
    if (Match(entity.name)) {
      text = entity.character;
      return ProduceText(std::char_traits<char>::length(entity.name));
    }
  }
  return Fail();
}

Kind Lexer::Content() {
  const uint8_t c = At(start_);
  if (c == '<') {
    const uint8_t next = At(start_ + 1);
    if (IsNameStart(next)) {
      if (spacing_ == Spacing::kPending) return ProducePendingBlank();
      const size_t end = ScanName(1);
      if (!end) return Fail();
      mode_ = Mode::kTag;
      spacing_ = Spacing::kLeading;
      return Produce(Kind::kStartTag, end);
    }
    if (next == '/' && IsNameStart(At(start_ + 2))) {
      const size_t end = ScanName(2);
      if (!end) return Fail();
      mode_ = Mode::kTag;
      spacing_ = Spacing::kNone;
      return Produce(Kind::kEndTag, end);
    }
    return Fail();
  }
  if (c == '&') return Reference();
  return Run(ContentStop{});
}

Kind Lexer::Tag() {
  const uint8_t c = At(start_);
  if (c == '/' && At(start_ + 1) == '>') {
    mode_ = Mode::kContent;
    spacing_ = Spacing::kNone;
    return Produce(Kind::kEmptyClose, 2);
  }
  if (c == '>') {
    mode_ = Mode::kContent;
    return Produce(Kind::kTagClose, 1);
  }
  if (IsNameStart(c)) {
    const size_t end = ScanName(0);
    if (!end) return Fail();
    return Produce(Kind::kAttributeName, end);
  }
  if (c == '=') {
    size_t at = 1;
    while (IsSpace(Peek(at))) ++at;
    const uint8_t quote = Peek(at);
    if (quote != '"' && quote != '\'') return Fail();
    mode_ = quote == '"' ? Mode::kDoubleQuoted : Mode::kSingleQuoted;
    spacing_ = Spacing::kLeading;
    return Produce(Kind::kValueStart, at + 1);
  }
  return FailOrEnd();
}

Kind Lexer::Quoted(uint8_t quote) {
  const uint8_t c = At(start_);
  if (c == '&') return Reference();
  if (c == '<' || c < 0x20) return FailOrEnd();
  return Run(QuotedStop{quote});
}

Kind Lexer::CData() {
  const uint8_t c = At(start_);
  if (c == ']') {
    if (Match("]]>")) {
      mode_ = Mode::kContent;
      return ProduceText(3);
    }
    text = u"]";
    return ProduceText(1);
  }
  if (c == '\t' || c == '\n') {
    text = static_cast<char16_t>(c);
    return ProduceText(1);
  }
  if (c < 0x20) return FailOrEnd();
  return Run(CDataStop{});
}

Kind Lexer::Next() {
  name.clear();
  text.clear();
  whitespaceRun = false;
  for (;;) {
    start_ = pos_;
    switch (mode_) {
      case Mode::kInitial: {
        Need(kMagicBytes);
        if (Match("BXML")) return kind = Kind::kBinaryMagic;
        mode_ = Mode::kContent;
        pos_ = start_ + (Match("\xEF\xBB\xBF") ? 3 : 0);
        continue;
      }
      case Mode::kContent: {
        Need(10);
        const uint8_t c = At(start_);
        if (IsSpace(c)) {
          size_t length = 1;
          while (IsSpace(Peek(length))) ++length;
          if (preserve) {
            whitespaceRun = true;
            text.assign(buffer_.begin() + start_, buffer_.begin() + start_ + length);
            return ProduceText(length);
          }
          if (spacing_ == Spacing::kNone) spacing_ = Spacing::kPending;
          pos_ = start_ + length;
          continue;
        }
        if (c == '<' && At(start_ + 1) == '!') {
          if (Match("<!--")) {
            mode_ = Mode::kComment;
            pos_ = start_ + 4;
            continue;
          }
          if (Match("<!DOCTYPE") && IsSpace(At(start_ + 9))) {
            mode_ = Mode::kDocType;
            pos_ = start_ + 10;
            continue;
          }
          if (Match("<![CDATA[")) {
            if (spacing_ == Spacing::kPending) return ProducePendingBlank();
            mode_ = Mode::kCData;
            spacing_ = Spacing::kNone;
            pos_ = start_ + 9;
            continue;
          }
        }
        if (c == '<' && At(start_ + 1) == '?') {
          mode_ = Mode::kProcessing;
          pos_ = start_ + 2;
          continue;
        }
        if (c < 0x21) return FailOrEnd();
        return Content();
      }
      case Mode::kTag: {
        Need(2);
        if (IsSpace(At(start_))) {
          pos_ = start_ + 1;
          continue;
        }
        return Tag();
      }
      case Mode::kDoubleQuoted:
      case Mode::kSingleQuoted: {
        Need(6);
        const uint8_t quote = mode_ == Mode::kDoubleQuoted ? '"' : '\'';
        const uint8_t c = At(start_);
        if (c == quote) {
          mode_ = Mode::kTag;
          spacing_ = Spacing::kLeading;
          pos_ = start_ + 1;
          continue;
        }
        if (IsSpace(c)) {
          if (spacing_ == Spacing::kNone) spacing_ = Spacing::kPending;
          pos_ = start_ + 1;
          continue;
        }
        return Quoted(quote);
      }
      case Mode::kComment:
      case Mode::kProcessing:
      case Mode::kDocType: {
        const char* close = mode_ == Mode::kComment      ? "-->"
                            : mode_ == Mode::kProcessing ? "?>"
                                                         : ">";
        Need(3);
        if (Match(close)) {
          pos_ = start_ + std::char_traits<char>::length(close);
          mode_ = Mode::kContent;
          continue;
        }
        // Skip the body in pieces, so that a long one never has to fit the buffer whole.
        const bool docType = mode_ == Mode::kDocType;
        size_t length = 0;
        for (; length < kChunk; ++length) {
          const uint8_t b = Peek(length);
          if (b == static_cast<uint8_t>(close[0]) || (docType && b == '[') ||
              (b < 0x20 && !IsSpace(b))) {
            break;
          }
        }
        if (length == 0) {
          // The first byte of the close without the rest ("--" inside a comment) is allowed.
          if (At(start_) != static_cast<uint8_t>(close[0])) return FailOrEnd();
          length = 1;
        }
        pos_ = start_ + length;
        continue;
      }
      case Mode::kCData: {
        Need(3);
        if (At(start_) == '\r') {
          pos_ = start_ + 1;
          continue;
        }
        return CData();
      }
    }
  }
}

// The element parse over the lexer, entered with the token after the root's name.
class Parser {
 public:
  Parser(Lexer& lexer, const Xml::Limits& limits) : lexer_(lexer), limits_(limits) {}

  bool ParseElement(xml_node* root);

 private:
  struct Open {
    xml_node* node;
    bool preserve;
  };

  bool Refuse(unsigned message) {
    lexer_.limit = message;
    return false;
  }
  // Appends the token's text; an empty target takes it over, so a long text is never copied.
  bool Append(std::u16string& to, std::u16string& more) {
    if (more.size() > limits_.textUnits - to.size()) return Refuse(Common::Msg::XmlTextTooLong);
    if (to.empty()) {
      to.swap(more);
    } else {
      to += more;
    }
    return true;
  }
  // The attributes up to the end of the start tag; false on a malformed one.
  bool ParseAttributes(Open& open);

  Lexer& lexer_;
  const Xml::Limits& limits_;
  uint64_t elements_ = 1;
};

bool Parser::ParseAttributes(Open& open) {
  xml_node& node = *open.node;
  while (lexer_.kind == Kind::kAttributeName) {
    if (node.Attributes.size() >= limits_.attributes) {
      return Refuse(Common::Msg::XmlTooManyAttributes);
    }
    std::string attribute = std::move(lexer_.name);
    if (node.Attributes.count(attribute)) return false;
    if (lexer_.Next() != Kind::kValueStart) return false;
    std::u16string& value = node.Attributes[attribute];
    while (lexer_.Next() == Kind::kText) {
      if (!Append(value, lexer_.text)) return false;
    }
    if (attribute == "xml:space" && value == u"preserve") {
      lexer_.preserve = true;
      open.preserve = true;
    }
  }
  return true;
}

bool Parser::ParseElement(xml_node* root) {
  std::vector<Open> open{{root, false}};
  bool inTag = true;  // still reading the innermost element's start tag
  for (;;) {
    xml_node* node = open.back().node;
    bool closed = false;
    if (inTag) {
      if (!ParseAttributes(open.back())) return false;
      if (lexer_.kind == Kind::kEmptyClose) {
        lexer_.Next();
        closed = true;
      } else if (lexer_.kind != Kind::kTagClose) {
        return false;
      } else {
        lexer_.Next();
        inTag = false;
        continue;
      }
    } else {
      switch (lexer_.kind) {
        case Kind::kText:
          if (!Append(node->Text.back(), lexer_.text)) return false;
          lexer_.Next();
          continue;
        case Kind::kStartTag: {
          if (open.size() >= limits_.depth) return Refuse(Common::Msg::XmlNestingTooDeep);
          if (elements_ >= limits_.elements) return Refuse(Common::Msg::XmlTooManyElements);
          ++elements_;
          auto child = std::make_unique<xml_node>(std::move(lexer_.name));
          xml_node* opened = child.get();
          node->AppendChild(std::move(child));
          const bool preserve = open.back().preserve;
          lexer_.Next();
          open.push_back({opened, preserve});
          inTag = true;
          continue;
        }
        case Kind::kEndTag:
          if (lexer_.name != node->Name) return false;
          if (lexer_.Next() != Kind::kTagClose) return false;
          lexer_.Next();
          closed = true;
          break;
        default:
          return false;
      }
    }
    if (closed) {
      open.pop_back();
      if (open.empty()) return true;
      lexer_.preserve = open.back().preserve;
      inTag = false;
    }
  }
}

}  // namespace

namespace Xml {

bool LoadXmlDocument(std::unique_ptr<xml_node>& root, i_file& file, uint32_t& line,
                     uint32_t& column, const Limits& limits) {
  root.reset();
  Lexer lexer(file, limits);
  bool ok = false;
  const Kind first = lexer.Next();
  if (first == Kind::kBinaryMagic) {
    binary_reader sink(&root);
    ok = ReadBinaryXml(sink, file, limits);
  } else if (first == Kind::kStartTag) {
    root = std::make_unique<xml_node>(std::move(lexer.name));
    lexer.Next();
    ok = Parser(lexer, limits).ParseElement(root.get());
    // A preserving root reads the whitespace after its end tag as text; it is still whitespace.
    while (ok && lexer.kind == Kind::kText && lexer.whitespaceRun) lexer.Next();
    ok = ok && lexer.kind == Kind::kEnd;
  }
  if (lexer.limit) {
    RecordLimit(file, lexer.limit, Common::MakeLineTag(kSource, "LoadXmlDocument", __LINE__));
  }
  ok = ok && !file.Failed();
  lexer.Settle();
  line = lexer.line;
  column = lexer.column + 1;
  return ok;
}

}  // namespace Xml

bool LoadXmlDocument(std::unique_ptr<xml_node>& root, i_file& file, uint32_t& line,
                     uint32_t& column) {
  return Xml::LoadXmlDocument(root, file, line, column, Xml::Limits{});
}
