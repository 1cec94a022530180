// The input cursor of the unit construction text and the readers of statement arguments.
#include "enterprise/common/por/parser/unit_construction_parser.h"

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/text_match.h"

namespace Utils {
namespace {

// Walks a borrowed UTF-16 text one code unit at a time and turns a statement's argument into a
// word, a string, a number or a GUID. Each Take reader first asks HasArgument, then finds the end
// of its token with GetNext, and moves the shared cursor past the token only once that search has
// succeeded. The number and GUID readers go through TakeWord and convert afterwards, so when they
// report a word they cannot convert, the cursor already stands behind it.
constexpr char kSource[] = "enterprise/common/por/parser/unit_construction_parser";

// The format's own fixed texts; they are not catalogue messages.
constexpr char kInputIsOverText[] = "Input is over!";
constexpr char kSymbolNotFoundText[] = "Expected symbol is not found!";
constexpr char16_t kNotAQwordText[] = u"Cannot convert '{0}' to qword.";
constexpr char16_t kNotAGuidText[] = u"Cannot convert '{0}' to Common::Guid.";
constexpr char16_t kNotAnSqwordText[] = u"Cannot convert '{0}' to sqword.";

// The hyphen counts as part of a word so that a sign and the groups of a GUID stay in one piece.
// As a result "1-2" is a single word, which the number readers then reject.
bool IsWordCharacter(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
         c == u'_' || c == u'-';
}

bool IsNotWordCharacter(char16_t c) { return !IsWordCharacter(c); }

bool IsQuote(char16_t c) { return c == u'"' || c == u'\''; }

bool IsWhitespace(char16_t c) { return c == u' ' || c == u'\r' || c == u'\n' || c == u'\t'; }

// The line is a fixed number chosen by the caller and goes into the error's tag together with the
// function name. The tests compare both, so the numbers stay as they are when code moves.
[[noreturn]] void RaiseWithWord(unsigned code, const char16_t* text, const std::u16string& word,
                                const char* function, uint32_t line) {
  throw Common::Error(code, Common::FormatOneArgument(text, word),
                      Common::MakeLineTag(kSource, function, line));
}

// The value of a number word: true with the magnitude (negated modulo 2^64 after a "-") when the
// part after an optional "-" is a number of at most 64 bits.
bool ParseNumberWord(const std::u16string& word, uint64_t& value) {
  const bool negative = !word.empty() && word[0] == u'-';
  const std::u16string magnitude = negative ? word.substr(1) : word;
  uint64_t parsed = 0;
  // The argument 10 does not rule out hexadecimal: "0x1F" and "1Fh" both give 31, while a bare
  // "1F" fails. A lone "-" leaves an empty magnitude, which fails too.
  if (!Common::ParseUInt64(parsed, magnitude.c_str(), 10)) return false;
  value = negative ? uint64_t{0} - parsed : parsed;
  return true;
}

}  // namespace

char16_t InputCursor::GetInput() const {
  if (AtEnd()) {
    throw Common::Error(ParseErrors::kInputIsOver, kInputIsOverText,
                        Common::MakeLineTag(kSource, "GetInput", 102));
  }
  return *position_;
}

const char16_t* InputCursor::GetNext(bool (*predicate)(char16_t)) const {
  for (const char16_t* p = position_; p != end_; ++p) {
    if (predicate(*p)) return p;
  }
  throw Common::Error(ParseErrors::kSymbolNotFound, kSymbolNotFoundText,
                      Common::MakeLineTag(kSource, "GetNext", 134));
}

void InputCursor::SkipWhitespace() {
  while (!AtEnd() && IsWhitespace(*position_)) ++position_;
}

void InputCursor::Skip() {
  // Called only for its check at the end. Without it the position could step over end_, and AtEnd,
  // which tests for equality, would not become true again.
  GetInput();
  ++position_;
}

bool ArgumentReader::HasArgument() const { return cursor_.GetInput() != u')'; }

std::optional<std::u16string> ArgumentReader::TakeWord() {
  if (!HasArgument()) return std::nullopt;
  const char16_t* begin = cursor_.Position();
  const char16_t* end = cursor_.GetNext(IsNotWordCharacter);
  cursor_.MoveTo(end);
  return std::u16string(begin, end);
}

std::u16string ArgumentReader::TakeString() {
  if (!HasArgument()) return {};
  cursor_.Skip();
  const char16_t* begin = cursor_.Position();
  const char16_t* end = cursor_.GetNext(IsQuote);
  // GetNext returns only positions before the end, so end + 1 is at most the end itself.
  cursor_.MoveTo(end + 1);
  return std::u16string(begin, end);
}

uint64_t ArgumentReader::TakeQwordValue() {
  const std::optional<std::u16string> word = TakeWord();
  // An empty word leaves the cursor in place: " 5)" yields 0 and the caller still finds " 5)".
  if (!word || word->empty()) return 0;
  uint64_t value = 0;
  if (!ParseNumberWord(*word, value)) {
    const size_t sign = (*word)[0] == u'-' ? 1 : 0;
    RaiseWithWord(ParseErrors::kNotAQword, kNotAQwordText, word->substr(sign), "TakeQwordValue",
                  204);
  }
  return value;
}

uint64_t ArgumentReader::TakeSQwordValue() {
  const std::optional<std::u16string> word = TakeWord();
  if (!word || word->empty()) return 0;
  uint64_t value = 0;
  if (!ParseNumberWord(*word, value)) {
    RaiseWithWord(ParseErrors::kNotAnSqword, kNotAnSqwordText, *word, "TakeSQwordValue", 220);
  }
  return value;
}

Common::Guid ArgumentReader::TakeGuid() {
  Common::Guid guid{};
  const std::optional<std::u16string> word = TakeWord();
  if (!word || word->empty()) return guid;
  std::string narrow;
  narrow.reserve(word->size());
  // Word characters are all ASCII, so keeping the low byte loses nothing.
  for (char16_t c : *word) narrow.push_back(static_cast<char>(c & 0xFF));
  if (!Common::GuidFromString(guid, narrow.c_str())) {
    RaiseWithWord(ParseErrors::kNotAGuid, kNotAGuidText, *word, "TakeGuid", 184);
  }
  return guid;
}

}  // namespace Utils
