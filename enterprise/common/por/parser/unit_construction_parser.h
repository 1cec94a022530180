// The input cursor of the unit construction text and the readers of statement arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/guid.h"

namespace Utils {

// The position of the next code unit of a text and the text's end. Borrows the text, which must
// outlive the cursor. One thread at a time.
class InputCursor {
 public:
  InputCursor(const char16_t* begin, const char16_t* end) : position_(begin), end_(end) {}

  bool AtEnd() const { return position_ == end_; }
  const char16_t* Position() const { return position_; }
  // Moves to `position`, which lies between the current position and the end.
  void MoveTo(const char16_t* position) { position_ = position; }

  // The code unit at the cursor; at the end raises error 1 "Input is over!".
  char16_t GetInput() const;
  // The first position from the cursor on whose code unit satisfies `predicate`; when none does
  // before the end raises error 2 "Expected symbol is not found!". The cursor does not move.
  const char16_t* GetNext(bool (*predicate)(char16_t)) const;
  // Moves over blanks, carriage returns, line feeds and tabs; stops at the end.
  void SkipWhitespace();
  // Moves over the code unit at the cursor, whatever it is; at the end raises error 1.
  void Skip();

 private:
  const char16_t* position_;
  const char16_t* end_;
};

// What a statement handler reads its argument with, starting at the code unit after "(". Reading
// moves the cursor it refers to (borrowed). Every reader raises the text format's small plain
// codes as Common::Error; the argument's closing ")" is left to the caller.
class ArgumentReader {
 public:
  explicit ArgumentReader(InputCursor& cursor) : cursor_(cursor) {}

  // True when the code unit at the cursor is not ")"; at the end raises error 1.
  bool HasArgument() const;
  // No value for ")" at the cursor. Otherwise the run of ASCII letters, digits, "_" and "-" from
  // the cursor on (empty when the first code unit is none of them); the cursor stays on the code
  // unit after it, which must exist (else error 2).
  std::optional<std::u16string> TakeWord();
  // Empty for ")" at the cursor. Otherwise skips the code unit at the cursor as the opening quote
  // and takes every code unit up to the next double quote or apostrophe (none: error 2), which is
  // skipped too. There are no escapes.
  std::u16string TakeString();
  // A number word: 0 without argument or for an empty word; otherwise an optional "-" and a
  // decimal, "0x" or "h" magnitude of at most 64 bits, negated modulo 2^64 after the "-". Any
  // other word raises error 3 (TakeQwordValue, naming the word without its "-") or 8
  // (TakeSQwordValue, naming the whole word).
  uint64_t TakeQwordValue();
  uint64_t TakeSQwordValue();
  // A GUID word in the text form "8-4-4-4-12"; the all-zero GUID without argument or for an empty
  // word. Any other word raises error 7.
  Common::Guid TakeGuid();

 private:
  InputCursor& cursor_;
};

// The error codes of the text format (plain small codes without module bits).
namespace ParseErrors {
inline constexpr unsigned kInputIsOver = 1;
inline constexpr unsigned kSymbolNotFound = 2;
inline constexpr unsigned kNotAQword = 3;
inline constexpr unsigned kUnknownStatement = 6;
inline constexpr unsigned kNotAGuid = 7;
inline constexpr unsigned kNotAnSqword = 8;
inline constexpr unsigned kNameHoldsNul = 10;
}  // namespace ParseErrors

}  // namespace Utils
