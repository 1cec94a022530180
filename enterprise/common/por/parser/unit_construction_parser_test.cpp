// The input cursor and the argument readers of the unit construction text.
#include "enterprise/common/por/parser/unit_construction_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/common/error.h"
#include "core/common/guid.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"

namespace Utils {
namespace {

// Runs short literal texts through the cursor and the argument readers, and checks the value
// taken, the text left over or the error raised. Input ties a text, a cursor and a reader
// together, so what a reader consumes shows up in Rest. ExpectRaises compares the whole error
// record, including function name, line and tag, which makes those literals part of the tested
// behaviour. The table-driven tests build a fresh Input for each row, since reading moves the
// cursor.
constexpr char kParser[] = "enterprise/common/por/parser/unit_construction_parser";

// A text with a cursor at its start and a reader over that cursor.
struct Input {
  // The cursor points into this object's own text, not into the parameter, which has been moved
  // from by then. A copied or moved Input would keep pointers and a reference into the source
  // object, so each one is used where it is built.
  explicit Input(std::u16string t)
      : text(std::move(t)), cursor(text.data(), text.data() + text.size()), reader(cursor) {}
  // What is left from the cursor on.
  std::u16string Rest() const {
    return std::u16string(cursor.Position(), text.data() + text.size());
  }

  // Members are initialised in declaration order, so text has to come before cursor, and cursor
  // before reader.
  std::u16string text;
  InputCursor cursor;
  ArgumentReader reader;
};

struct ExpectedError {
  unsigned code;
  std::string message;
  const char* function;
  uint32_t line;
};

// Passes only when f throws a Common::Error whose record matches in every compared field. An
// exception of another type is not caught here and fails the test through the framework.
void ExpectRaises(const std::function<void()>& f, const ExpectedError& expected) {
  try {
    f();
    ADD_FAILURE() << "nothing raised";
  } catch (const Common::Error& error) {
    const Common::ErrorRecord* record = error.GetRecord();
    // ASSERT_NE returns from this function on a null record, before the lines below dereference
    // it.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->code, expected.code);
    EXPECT_EQ(Common::Utf16ToUtf8(record->Message()), expected.message);
    EXPECT_STREQ(record->file, kParser);
    EXPECT_STREQ(record->function, expected.function);
    EXPECT_EQ(record->line, expected.line);
    // The tag is computed again from the expected function and line, so it must agree with the two
    // fields checked above.
    EXPECT_EQ(record->tag, Common::MakeLineTag(kParser, expected.function, expected.line).tag);
    // These errors are raised directly and do not wrap an earlier one.
    EXPECT_EQ(record->cause, nullptr);
  }
}

// Skip and the argument readers detect the end through GetInput, so their errors carry that
// function's name and line rather than their own.
const ExpectedError kInputIsOver{1, "Input is over!", "GetInput", 102};
const ExpectedError kNotFound{2, "Expected symbol is not found!", "GetNext", 134};

TEST(InputCursorTest, ReadsSkipsAndSearchesWithinTheText) {
  Input in(u" \r\n\tx(y");
  in.cursor.SkipWhitespace();
  EXPECT_EQ(in.cursor.GetInput(), u'x');
  const char16_t* open = in.cursor.GetNext([](char16_t c) { return c == u'('; });
  EXPECT_EQ(*open, u'(');
  EXPECT_EQ(in.Rest(), u"x(y");  // searching does not move
  // The cursor lands on "y", the last code unit, and the Skip that follows takes it to the end.
  in.cursor.MoveTo(open + 1);
  in.cursor.Skip();
  EXPECT_TRUE(in.cursor.AtEnd());
  in.cursor.SkipWhitespace();  // no error at the end
  ExpectRaises([&] { in.cursor.GetInput(); }, kInputIsOver);
  ExpectRaises([&] { in.cursor.Skip(); }, kInputIsOver);
  // The predicate accepts everything, so the error shows that GetNext does not call it once the
  // cursor is at the end.
  ExpectRaises([&] { in.cursor.GetNext([](char16_t) { return true; }); }, kNotFound);
}

TEST(ArgumentReaderTest, WordsAreRunsOfWordCharacters) {
  const struct {
    std::u16string text;
    bool argument;
    std::u16string word;
    std::u16string rest;
  } cases[] = {
      {u")", false, u"", u")"},
      {u"aZ09_-)", true, u"aZ09_-", u")"},
      {u"true )", true, u"true", u" )"},
      {u" 5)", true, u"", u" 5)"},    // a blank first makes an empty word
      {u"'x')", true, u"", u"'x')"},  // so does a quote
      {u"ab\u00E9)", true, u"ab", u"\u00E9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Common::Utf16ToUtf8(c.text));
    Input in(c.text);
    // HasArgument only looks, so TakeWord below starts from the same code unit.
    EXPECT_EQ(in.reader.HasArgument(), c.argument);
    const std::optional<std::u16string> word = in.reader.TakeWord();
    EXPECT_EQ(word.has_value(), c.argument);
    // For ")" there is no word at all, which differs from the empty word that " 5)" gives. The
    // optional keeps the two cases apart.
    if (word) {
      EXPECT_EQ(*word, c.word);
    }
    EXPECT_EQ(in.Rest(), c.rest);
  }
  // "abc" is a complete run of word characters, but nothing follows to close it, so the search
  // fails with error 2 instead of returning the word.
  ExpectRaises([] { Input(u"abc").reader.TakeWord(); }, kNotFound);
  ExpectRaises([] { Input(u"").reader.TakeWord(); }, kInputIsOver);
  ExpectRaises([] { Input(u"").reader.HasArgument(); }, kInputIsOver);
}

TEST(ArgumentReaderTest, StringsRunBetweenAnyOpeningAndTheNextQuote) {
  const struct {
    std::u16string text;
    std::u16string value;
    std::u16string rest;
  } cases[] = {
      {u")", u"", u")"},
      {u"'ID')", u"ID", u")"},
      {u"\"main\")", u"main", u")"},
      {u"'mixed\")", u"mixed", u")"},  // the quotes need not match
      {u"\"it's\")", u"it", u"s\")"},  // no escapes: the apostrophe ends it
      {u"xab')", u"ab", u")"},         // the opening code unit is skipped whatever it is
      {u"'')", u"", u")"},
      {u"' a\tb ')", u" a\tb ", u")"},
      {u"'\u00C3\u00A9')", u"\u00C3\u00A9", u")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Common::Utf16ToUtf8(c.text));
    Input in(c.text);
    EXPECT_EQ(in.reader.TakeString(), c.value);
    EXPECT_EQ(in.Rest(), c.rest);
  }
  ExpectRaises([] { Input(u"'open").reader.TakeString(); }, kNotFound);
  // Skipping the opening quote reaches the end without an error. The search for the closing quote
  // then fails, hence error 2 and not error 1 as for the empty text below.
  ExpectRaises([] { Input(u"'").reader.TakeString(); }, kNotFound);
  ExpectRaises([] { Input(u"").reader.TakeString(); }, kInputIsOver);
}

TEST(ArgumentReaderTest, NumbersInTheirThreeFormsWithSign) {
  // This is 2^64 - 1, the largest magnitude accepted. "-1" wraps to it, and "-0x10" wraps to 2^64
  // - 16, written in the table as kAllOnes - 15.
  constexpr uint64_t kAllOnes = ~uint64_t{0};
  const struct {
    std::u16string text;
    uint64_t value;
  } cases[] = {
      {u")", 0},
      {u" )", 0},  // an empty word is no number and no error
      {u"0)", 0},
      {u"42)", 42},
      {u"0x1F)", 31},
      {u"0X1f)", 31},
      {u"00x1f)", 31},
      {u"1Fh)", 31},
      {u"1fH)", 31},
      {u"-1)", kAllOnes},
      {u"-0x10)", kAllOnes - 15},
      {u"18446744073709551615)", kAllOnes},
      {u"70000)", 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Common::Utf16ToUtf8(c.text));
    EXPECT_EQ(Input(c.text).reader.TakeQwordValue(), c.value);
    // Both readers return the same 64 bits for every row. They differ in the error they raise, not
    // in the value.
    EXPECT_EQ(Input(c.text).reader.TakeSQwordValue(), c.value);
  }
}

// The rows cover hexadecimal digits without a marker, 2^64 as the first value too large, a sign or
// a prefix with no digits, and a hyphen inside the word. A lone "-" is named as an empty word by
// the first reader, because the sign is cut off before the message is built.
TEST(ArgumentReaderTest, WordsThatAreNoNumbersNameTheWord) {
  const struct {
    std::u16string text;
    std::string unsignedWord;  // without its "-"
    std::string signedWord;    // as written
  } cases[] = {
      {u"1F)", "1F", "1F"},
      {u"18446744073709551616)", "18446744073709551616", "18446744073709551616"},
      {u"-abc)", "abc", "-abc"},
      {u"-)", "", "-"},
      {u"0x)", "0x", "0x"},
      {u"1-2)", "1-2", "1-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Common::Utf16ToUtf8(c.text));
    ExpectRaises([&] { Input(c.text).reader.TakeQwordValue(); },
                 {3, "Cannot convert '" + c.unsignedWord + "' to qword.", "TakeQwordValue", 204});
    ExpectRaises([&] { Input(c.text).reader.TakeSQwordValue(); },
                 {8, "Cannot convert '" + c.signedWord + "' to sqword.", "TakeSQwordValue", 220});
  }
}

// Letters of either case are read, and GuidToString gives them back in upper case, so the expected
// text differs from the input in its third group.
TEST(ArgumentReaderTest, GuidsInTheirTextForm) {
  Input in(u"01234567-89AB-cdef-0123-456789ABCDEF)");
  const Common::Guid guid = in.reader.TakeGuid();
  EXPECT_EQ(Common::GuidToString(guid), "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(in.Rest(), u")");

  const Common::Guid zero{};
  EXPECT_EQ(Input(u")").reader.TakeGuid(), zero);
  EXPECT_EQ(Input(u" )").reader.TakeGuid(), zero);
  ExpectRaises([] { Input(u"1234)").reader.TakeGuid(); },
               {7, "Cannot convert '1234' to Common::Guid.", "TakeGuid", 184});
}

}  // namespace
}  // namespace Utils
