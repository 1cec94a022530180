// Reading the unit construction text format: statements, arguments, the trace and the errors.
#include "enterprise/common/por/parser/unit_construction_format.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/utf.h"
#include "enterprise/common/por/parser/unit_construction_parser.h"
#include "enterprise/common/por/parser/unit_construction_text_format.h"
#include "enterprise/common/por/test_units.h"

namespace Utils {
namespace {

using Por::Testing::Factory;
using Por::Testing::UnitPtr;

// Hands out the bytes of a text as they stand (no UTF-8 encoding on the way).
class BytesReader : public DataReader {
 public:
  // The string may hold NUL and bytes above 0x7F; its length, not a NUL, sets the end.
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  void ReadData(std::vector<uint8_t>& data) override { data.assign(bytes_.begin(), bytes_.end()); }

 private:
  std::string bytes_;
};

// What one Read printed and built or raised.
struct Outcome {
  std::string trace;
  UnitPtr unit;
  // Meaningful when `raised` is true; `unit` is null then.
  Common::Error error;
  bool raised = false;
};

// Runs one read with std::cout redirected to a string, since the format traces straight to
// std::cout. A Common::Error becomes part of the outcome instead of ending the test, so callers
// can compare the trace that was written before it.
Outcome ReadText(const std::string& bytes) {
  Outcome outcome;
  std::ostringstream captured;
  std::streambuf* const saved = std::cout.rdbuf(captured.rdbuf());
  try {
    BytesReader reader(bytes);
    UnitConstructionFormat format(nullptr);
    outcome.unit = format.Read(reader, Factory());
  } catch (const Common::Error& error) {
    outcome.error = error;
    outcome.raised = true;
  }
  // A finished read and a caught error both come through here. std::cout must get its own buffer
  // back before `captured` is destroyed, or later output would go to a dead buffer.
  std::cout.rdbuf(saved);
  outcome.trace = captured.str();
  return outcome;
}

// The unit as the writer renders it, or "null".
std::string Written(const UnitPtr& unit) {
  if (!unit) return "null";
  // The default settings give the layout that the expected texts here spell out: a member per
  // line, two blanks per level.
  const UnitConstructorFormat::TextSettings settings = UnitConstructorFormat::DefaultTextSettings();
  UnitConstructorFormat::UnitConstructionTextFormat writer(*unit, 0, settings);
  return Common::Utf16ToUtf8(writer.GetText());
}

// The trace follows the text statement by statement, while the written unit is in a normal form.
// 0x20 shows as 32, single quotes as double ones, Boolean() as false, and the properties read as
// ID, Line, File, Source come out as File, ID, Line, Source.
TEST(UnitConstructionFormatTest, ReadsTheWorkedExampleWithItsTraceLine) {
  const Outcome outcome = ReadText(
      "  .Composite()\n"
      "    .Property('ID').Guid(01234567-89AB-CDEF-0123-456789ABCDEF)\n"
      "      .Trait('PrimaryKey').Nil().End()\n"
      "    .End()\n"
      "    .Property('Line').DWord(0x20).End()\n"
      "    .Property('File').String('main').End()\n"
      "    .Property('Source').Array().Boolean(true).End().Boolean().End().End()\n"
      "  .End()\n");
  ASSERT_FALSE(outcome.raised);
  EXPECT_EQ(outcome.trace,
            "Interpret trace: .Composite().Property(\"ID\").Guid('undefined').Trait(\"PrimaryKey\")"
            ".Nil().End().End().Property(\"Line\").Dword(32).End().Property(\"File\")"
            ".String(\"main\").End().Property(\"Source\").Array().Boolean('undefined').End()"
            ".Boolean('undefined').End().End().End()\n");
  EXPECT_EQ(Written(outcome.unit),
            ".Composite()\n"
            "  .Property(\"File\").String(\"main\").End()\n"
            "  .Property(\"ID\").Guid(01234567-89AB-CDEF-0123-456789ABCDEF)\n"
            "    .Trait(\"PrimaryKey\").Nil().End()\n"
            "  .End()\n"
            "  .Property(\"Line\").DWord(32).End()\n"
            "  .Property(\"Source\").Array()\n"
            "    .Boolean(true).End()\n"
            "    .Boolean(false).End()\n"
            "  .End()\n"
            ".End()");
}

struct ReadCase {
  std::string text;
  std::string echoes;  // the trace between "Interpret trace: " and the line feed
  std::string unit;    // as written back, or "null"
};

// A failed ASSERT leaves this helper alone, so the loop of the caller goes on with its next case;
// SCOPED_TRACE tells which text failed.
void ExpectReads(const ReadCase& c) {
  SCOPED_TRACE(c.text);
  const Outcome outcome = ReadText(c.text);
  ASSERT_FALSE(outcome.raised) << Common::Utf16ToUtf8(outcome.error.GetRecord()->Message());
  EXPECT_EQ(outcome.trace, "Interpret trace: " + c.echoes + "\n");
  EXPECT_EQ(Written(outcome.unit), c.unit);
}

// Covers what Read tolerates around statements. In ".Nil(].End(x" the skip after each handler
// drops "]" and "x" unread, so the text works like ".Nil().End()". The dot may be missing, and
// white space may be CR, LF, tab or blank. A lone ".Composite()" shows that it takes an End to
// complete a unit: the statement is echoed, but null is returned.
TEST(UnitConstructionFormatTest, StatementsWithAndWithoutDotsAndWhitespace) {
  const ReadCase cases[] = {
      {"", "", "null"},
      {" \r\n\t ", "", "null"},
      {".Nil().End()", ".Nil().End()", ".Nil().End()"},
      {"Nil()End()", ".Nil().End()", ".Nil().End()"},
      {"Nil()\r\n\t.End()\n", ".Nil().End()", ".Nil().End()"},
      // The character that ends a statement is not looked at.
      {".Nil(].End(x", ".Nil().End()", ".Nil().End()"},
      // An outermost unit that is never closed completes nothing.
      {".Composite()", ".Composite()", "null"},
      // Several completed units: the last one counts.
      {".DWord(1).End().DWord(2).End()", ".Dword(1).End().Dword(2).End()", ".DWord(2).End()"},
      {".Array().DWord(1).End().DWord(2).End().End()",
       ".Array().Dword(1).End().Dword(2).End().End()",
       ".Array()\n  .DWord(1).End()\n  .DWord(2).End()\n.End()"},
      {".DWord(5).Trait('t').String(\"x\").End().Trait('t').String('y').End().End()",
       ".Dword(5).Trait(\"t\").String(\"x\").End().Trait(\"t\").String(\"y\").End().End()",
       ".DWord(5)\n  .Trait(\"t\").String(\"x\").End()\n  "
       ".Trait(\"t\").String(\"y\").End()\n.End()"},
  };
  for (const ReadCase& c : cases) ExpectReads(c);
}

// Arguments are converted at 64 bits first, then the handler keeps the low bits of its kind: 70000
// - 65536 = 4464 for Word, 200 - 256 = -56 for SByte, and -1 in a QWord is 2^64 - 1. Both 1Fh and
// 00x1f are read as hexadecimal and give 31.
TEST(UnitConstructionFormatTest, NumbersKeepTheLowBitsOfTheirWidth) {
  const ReadCase cases[] = {
      {"Byte(255)End()", ".Byte('undefined').End()", ".Byte(255).End()"},
      {"Byte(256)End()", ".Byte('undefined').End()", ".Byte(0).End()"},
      {"SByte(200)End()", ".SByte('undefined').End()", ".SByte(-56).End()"},
      {"SByte(-128)End()", ".SByte('undefined').End()", ".SByte(-128).End()"},
      {"Word(70000)End()", ".Word('undefined').End()", ".Word(4464).End()"},
      {"Word(-1)End()", ".Word('undefined').End()", ".Word(65535).End()"},
      {"SWord(0x8000)End()", ".SWord('undefined').End()", ".SWord(-32768).End()"},
      {"DWord()End()", ".DWord(0).End()", ".DWord(0).End()"},
      {"DWord(7)End()", ".Dword(7).End()", ".DWord(7).End()"},
      {"DWord(0x1FFFFFFFF)End()", ".Dword(4294967295).End()", ".DWord(4294967295).End()"},
      {"SDWord()End()", ".SDWord(0).End()", ".SDWord(0).End()"},
      {"SDWord(4294967295)End()", ".SDword(-1).End()", ".SDWord(-1).End()"},
      {"QWord()End()", ".QWord(0).End()", ".QWord(0).End()"},
      {"QWord(-1)End()", ".QWord(18446744073709551615).End()",
       ".QWord(18446744073709551615).End()"},
      {"QWord(1Fh)End()", ".QWord(31).End()", ".QWord(31).End()"},
      {"QWord(00x1f)End()", ".QWord(31).End()", ".QWord(31).End()"},
      {"SQWord()End()", ".SQWord(0).End()", ".SQWord(0).End()"},
      {"SQWord(18446744073709551615)End()", ".SQWord(-1).End()", ".SQWord(-1).End()"},
      {"SQWord(-9223372036854775808)End()", ".SQWord(-9223372036854775808).End()",
       ".SQWord(-9223372036854775808).End()"},
  };
  for (const ReadCase& c : cases) ExpectReads(c);
}

// Boolean is decided by spelling alone, so 0 and False count as true. A string may open with one
// kind of quote and close with the other. A Guid without an argument is all zeros, and one read in
// lower case is written in upper case.
TEST(UnitConstructionFormatTest, BooleansGuidsAndStrings) {
  const ReadCase cases[] = {
      {"Boolean()End()", ".Boolean('undefined').End()", ".Boolean(false).End()"},
      {"Boolean(false)End()", ".Boolean('undefined').End()", ".Boolean(false).End()"},
      {"Boolean(true)End()", ".Boolean('undefined').End()", ".Boolean(true).End()"},
      {"Boolean(0)End()", ".Boolean('undefined').End()", ".Boolean(true).End()"},
      {"Boolean(False)End()", ".Boolean('undefined').End()", ".Boolean(true).End()"},
      // A blank makes an empty word, and is then skipped as the statement's end.
      {"Boolean( End()", ".Boolean('undefined').End()", ".Boolean(true).End()"},
      {"Guid()End()", ".Guid('undefined').End()",
       ".Guid(00000000-0000-0000-0000-000000000000).End()"},
      {"Guid(fedcba98-7654-3210-fedc-ba9876543210)End()", ".Guid('undefined').End()",
       ".Guid(FEDCBA98-7654-3210-FEDC-BA9876543210).End()"},
      {"String()End()", ".String(\"\").End()", ".String(\"\").End()"},
      {"String('a\")End()", ".String(\"a\").End()", ".String(\"a\").End()"},
      {"String(\"two words\")End()", ".String(\"two words\").End()",
       ".String(\"two words\").End()"},
  };
  for (const ReadCase& c : cases) ExpectReads(c);
}

// In the second case 0xE2 is followed by "c", which is no continuation byte, so the text falls
// back to one character per byte; 0xE2 and 0xE9 are then the same characters that the first case
// spells as UTF-8. In the third, 0xFF turns 0xC3 0xA9 into two characters, and the UTF-8 echo
// needs two bytes for each: C3 83 and C2 A9.
TEST(UnitConstructionFormatTest, ReadsUtf8AsUtf8AndOtherBytesAsLatin1) {
  const struct {
    std::string text;
    std::string trace;  // between "Interpret trace: " and the line feed
    std::string unit;
  } cases[] = {
      // Both spellings of "Tâche" build the same unit, and the trace shows what was read.
      {".Composite().Property('T\xC3\xA2"
       "che').String('\xC3\xA9').End().End()",
       ".Composite().Property(\"T\xC3\xA2"
       "che\").String(\"\xC3\xA9\").End().End()",
       "Begin Composite Property(T\xC3\xA2"
       "che) Begin String(\xC3\xA9) End End"},
      {".Composite().Property('T\xE2"
       "che').String('\xE9').End().End()",
       ".Composite().Property(\"T\xC3\xA2"
       "che\").String(\"\xC3\xA9\").End().End()",
       "Begin Composite Property(T\xC3\xA2"
       "che) Begin String(\xC3\xA9) End End"},
      // One byte that is no UTF-8 makes the whole text Latin-1.
      {".Composite().Property('\xC3\xA9').String('\xFF').End().End()",
       ".Composite().Property(\"\xC3\x83\xC2\xA9\").String(\"\xC3\xBF\").End().End()",
       "Begin Composite Property(\xC3\x83\xC2\xA9) Begin String(\xC3\xBF) End End"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome outcome = ReadText(c.text);
    // The unit is dereferenced below, so the case must not have raised; each text closes its
    // outermost unit and so yields one.
    ASSERT_FALSE(outcome.raised);
    EXPECT_EQ(outcome.trace, "Interpret trace: " + c.trace + "\n");
    EXPECT_EQ(Por::Testing::Describe(*outcome.unit), c.unit);
  }
}

// The name is checked after its echo: the trace holds the raw NUL, while the message spells it as
// a backslash and a zero. In the first text the composite already has a Title by then, and it is
// lost with the rest: the outcome has no unit.
TEST(UnitConstructionFormatTest, ANameHoldingNulIsRefused) {
  using namespace std::string_literals;
  // The s suffix makes std::string values from the full literal; from a plain literal the string
  // would end at the first NUL.
  const struct {
    std::string text;
    std::string echoes;
    std::string shown;
  } cases[] = {
      {".Composite().Property('Title').DWord(1).End().Property('Ti\0tle').DWord(2).End().End()"s,
       ".Composite().Property(\"Title\").Dword(1).End().Property(\"Ti\0tle\")"s, "Ti\\0tle"},
      {".Composite().Trait('\0').Nil().End().End()"s, ".Composite().Trait(\"\0\")"s, "\\0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.echoes);
    const Outcome outcome = ReadText(c.text);
    ASSERT_TRUE(outcome.raised);
    EXPECT_EQ(outcome.unit, nullptr);
    EXPECT_EQ(outcome.trace, "Interpret trace: " + c.echoes);
    EXPECT_EQ(outcome.error.GetCode(), ParseErrors::kNameHoldsNul);
    ASSERT_NE(outcome.error.GetRecord(), nullptr);
    EXPECT_EQ(Common::Utf16ToUtf8(outcome.error.GetRecord()->Message()),
              "The property or trait name '" + c.shown + "' holds a NUL character.");
  }
}

// What a second visit does depends on what is there. A DWord gets the new value, a composite keeps
// x and gains y, and a Nil gives way to a String. An array is overwritten from its start, so 1, 2
// visited with 5 gives 5, 2. Repeated traits, unlike properties, are kept side by side, as an
// earlier test shows.
TEST(UnitConstructionFormatTest, NamingAnExistingPropertyMergesIntoIt) {
  const ReadCase cases[] = {
      {".Composite().Property('a').DWord(1).End().Property('a').DWord(2).End().End()",
       ".Composite().Property(\"a\").Dword(1).End().Property(\"a\").Dword(2).End().End()",
       ".Composite()\n  .Property(\"a\").DWord(2).End()\n.End()"},
      {".Composite().Property('a').Composite().Property('x').DWord(1).End().End()"
       ".Property('a').Composite().Property('y').DWord(2).End().End().End()",
       ".Composite().Property(\"a\").Composite().Property(\"x\").Dword(1).End().End()"
       ".Property(\"a\").Composite().Property(\"y\").Dword(2).End().End().End()",
       ".Composite()\n  .Property(\"a\").Composite()\n    .Property(\"x\").DWord(1).End()\n"
       "    .Property(\"y\").DWord(2).End()\n  .End()\n.End()"},
      {".Composite().Property('a').Array().DWord(1).End().DWord(2).End().End()"
       ".Property('a').Array().DWord(5).End().End().End()",
       ".Composite().Property(\"a\").Array().Dword(1).End().Dword(2).End().End()"
       ".Property(\"a\").Array().Dword(5).End().End().End()",
       ".Composite()\n  .Property(\"a\").Array()\n    .DWord(5).End()\n    .DWord(2).End()\n"
       "  .End()\n.End()"},
      {".Composite().Property('a').Nil().End().Property('a').String('s').End().End()",
       ".Composite().Property(\"a\").Nil().End().Property(\"a\").String(\"s\").End().End()",
       ".Composite()\n  .Property(\"a\").String(\"s\").End()\n.End()"},
  };
  for (const ReadCase& c : cases) ExpectReads(c);
}

struct ErrorCase {
  std::string text;
  std::string echoes;  // the trace after "Interpret trace: ", left without a line feed
  unsigned code;
  std::string message;
  const char* source;  // the file part after enterprise/common/por/parser/, or null
  const char* function;
  uint32_t line;
};

// The echoes tell at which step a statement failed. Byte, SWord, Guid and Boolean echo before they
// read the argument, so their echo is there; String, DWord and QWord echo after it, so an
// unreadable argument leaves nothing. ".Nil(" is echoed and built, and fails when Read skips the
// closing character at the end of the input.
TEST(UnitConstructionFormatTest, MalformedTextsRaiseTheirCodeAndKeepTheTraceSoFar) {
  const char* kParser = "unit_construction_parser";
  const char* kFormat = "unit_construction_format";
  const ErrorCase cases[] = {
      {"..Nil()", "", 6, "Statement '.Nil' is unknown.", kFormat, "GetStatement", 86},
      {".nil()", "", 6, "Statement 'nil' is unknown.", kFormat, "GetStatement", 86},
      {". Nil()", "", 6, "Statement ' Nil' is unknown.", kFormat, "GetStatement", 86},
      {".Double(1)", "", 6, "Statement 'Double' is unknown.", kFormat, "GetStatement", 86},
      {".Nil().End() .Nil", ".Nil().End()", 2, "Expected symbol is not found!", kParser, "GetNext",
       134},
      {".", "", 2, "Expected symbol is not found!", kParser, "GetNext", 134},
      {".Nil(", ".Nil()", 1, "Input is over!", kParser, "GetInput", 102},
      {".String('x'", ".String(\"x\")", 1, "Input is over!", kParser, "GetInput", 102},
      {".String('x", "", 2, "Expected symbol is not found!", kParser, "GetNext", 134},
      {".DWord(", "", 1, "Input is over!", kParser, "GetInput", 102},
      {".DWord(12", "", 2, "Expected symbol is not found!", kParser, "GetNext", 134},
      // A blank right after "(" gives 0 and is skipped as the statement's end.
      {".DWord( 5)", ".Dword(0)", 2, "Expected symbol is not found!", kParser, "GetNext", 134},
      {".DWord( x.End()", ".Dword(0)", 6, "Statement 'x.End' is unknown.", kFormat, "GetStatement",
       86},
      {".QWord(1F)", "", 3, "Cannot convert '1F' to qword.", kParser, "TakeQwordValue", 204},
      {".Byte(18446744073709551616)", ".Byte('undefined')", 3,
       "Cannot convert '18446744073709551616' to qword.", kParser, "TakeQwordValue", 204},
      {".QWord(-abc)", "", 3, "Cannot convert 'abc' to qword.", kParser, "TakeQwordValue", 204},
      {".SQWord(-abc)", "", 8, "Cannot convert '-abc' to sqword.", kParser, "TakeSQwordValue", 220},
      {".SWord(1-)", ".SWord('undefined')", 8, "Cannot convert '1-' to sqword.", kParser,
       "TakeSQwordValue", 220},
      {".Guid(1234)", ".Guid('undefined')", 7, "Cannot convert '1234' to Common::Guid.", kParser,
       "TakeGuid", 184},
      // A quoted Boolean is an empty word; the quoted text is read as the next statement.
      {".Boolean('true').End()", ".Boolean('undefined')", 6, "Statement 'true').End' is unknown.",
       kFormat, "GetStatement", 86},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome outcome = ReadText(c.text);
    ASSERT_TRUE(outcome.raised);
    EXPECT_EQ(outcome.unit, nullptr);
    EXPECT_EQ(outcome.trace, "Interpret trace: " + c.echoes);
    const Common::ErrorRecord* record = outcome.error.GetRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->code, c.code);
    EXPECT_EQ(Common::Utf16ToUtf8(record->Message()), c.message);
    const std::string source = std::string("enterprise/common/por/parser/") + c.source;
    EXPECT_EQ(record->file, source);
    EXPECT_STREQ(record->function, c.function);
    EXPECT_EQ(record->line, c.line);
    // Recomputed from the parts, so the tag in the record has to match the file, function and line
    // it comes with.
    EXPECT_EQ(record->tag, Common::MakeLineTag(record->file, c.function, c.line).tag);
    // These errors start in the parser or the format itself, so no other error lies beneath them.
    EXPECT_EQ(record->cause, nullptr);
  }
}

// These codes come from the unit model, not from the plain codes 1 to 10, and Read neither catches
// nor wraps them. The failing statement is the last echo, because the handler echoes before it
// calls the constructor.
TEST(UnitConstructionFormatTest, ErrorsOfTheUnitModelPassThrough) {
  const struct {
    std::string text;
    std::string echoes;
    unsigned code;
  } cases[] = {
      // A String merged into an existing DWord property.
      {".Composite().Property('a').DWord(1).End().Property('a').String('x')",
       ".Composite().Property(\"a\").Dword(1).End().Property(\"a\").String(\"x\")", 0xfa0011},
      // A property closed without a value.
      {".Composite().Property('a').End()", ".Composite().Property(\"a\").End()", 0xfa000b},
      // A property of a unit that is no composite.
      {".DWord(1).Property('a')", ".Dword(1).Property(\"a\")", 0xfa000a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome outcome = ReadText(c.text);
    ASSERT_TRUE(outcome.raised);
    EXPECT_EQ(outcome.error.GetCode(), c.code);
    EXPECT_EQ(outcome.trace, "Interpret trace: " + c.echoes);
  }
}

// Pins both sides of the limit. The outermost composite has one slot and each property adds one,
// so 1000 levels end at 1001 slots, the most that is let through; one level more is refused.
TEST(UnitConstructionFormatTest, NestingIsCappedBeforeItGetsTooDeepToHandle) {
  // Each level needs a single End, since Property opens the unit and Composite gives it its value;
  // with the outermost unit that makes levels + 1 Ends. For one level the text is
  // ".Composite().Property('a').Composite().End().End()".
  const auto nested = [](uint32_t levels) {
    std::string text = ".Composite()";
    for (uint32_t i = 0; i < levels; ++i) text += ".Property('a').Composite()";
    for (uint32_t i = 0; i <= levels; ++i) text += ".End()";
    return text;
  };
  const Outcome deepest = ReadText(nested(kMaxTextNesting));
  EXPECT_FALSE(deepest.raised);
  EXPECT_NE(deepest.unit, nullptr);

  const Outcome tooDeep = ReadText(nested(kMaxTextNesting + 1));
  ASSERT_TRUE(tooDeep.raised);
  EXPECT_EQ(tooDeep.error.GetCode(), 9u);
  EXPECT_EQ(Common::Utf16ToUtf8(tooDeep.error.GetRecord()->Message()),
            "The text opens units more than 1000 levels deep.");
  EXPECT_STREQ(tooDeep.error.GetRecord()->file,
               "enterprise/common/por/parser/unit_construction_format");

  // Long flat texts are no nesting at all.
  std::string flat = ".Array()";
  // Nil takes a second slot beside the array's and End gives it back, so the bound swings between
  // 1 and 2 however many elements follow.
  for (int i = 0; i < 5000; ++i) flat += ".Nil().End()";
  flat += ".End()";
  const Outcome wide = ReadText(flat);
  EXPECT_FALSE(wide.raised);
}

TEST(UnitConstructionFormatTest, APostProcessorReworksTheUnitRead) {
  class Wrap : public UnitPostProcessor {
   public:
    std::unique_ptr<Por::Construction::Unit> Process(
        std::unique_ptr<Por::Construction::Unit>& unit,
        const Por::Construction::UnitFactory& factory) override {
      // Leaves the unit in place for the format to destroy and answers a new one.
      seen = unit != nullptr;
      // Answers with a unit that the text does not contain, so the result compared below can come
      // from Process alone.
      return factory.CreateString(u"replaced");
    }
    bool seen = false;
  };
  auto processor = std::make_unique<Wrap>();
  // Taken before the move, as `processor` is null afterwards. It stays valid as long as `format`
  // lives, which owns the object.
  Wrap* const wrap = processor.get();
  UnitConstructionFormat format(std::move(processor));
  BytesReader reader(".Nil().End()");
  std::ostringstream captured;
  std::streambuf* const saved = std::cout.rdbuf(captured.rdbuf());
  const UnitPtr unit = format.Read(reader, Factory());
  std::cout.rdbuf(saved);
  EXPECT_TRUE(wrap->seen);
  EXPECT_EQ(Written(unit), ".String(\"replaced\").End()");
}

// Collects what Write hands over.
class BytesWriter : public DataWriter {
 public:
  void WriteData(const std::vector<uint8_t>& data) override {
    // A copy, because the bytes are lent for the call alone; it replaces those of an earlier
    // write.
    bytes = data;
    // Tells a text handed over in one piece from one delivered in parts.
    ++calls;
  }
  std::vector<uint8_t> bytes;
  int calls = 0;
};

TEST(UnitConstructionFormatTest, WriteHandsOverUtf16LittleEndianBytesOnce) {
  UnitConstructionFormat format(nullptr);
  BytesWriter writer;
  format.Write(*Factory().CreateNil(), writer);
  EXPECT_EQ(writer.calls, 1);
  // ".Nil().End()" has 12 characters of two bytes each. A byte-order mark would add two more and
  // move the "." from the front.
  ASSERT_EQ(writer.bytes.size(), 24u);
  EXPECT_EQ(writer.bytes[0], 0x2E);
  EXPECT_EQ(writer.bytes[1], 0x00);
  EXPECT_EQ(writer.bytes[2], 0x4E);
  EXPECT_EQ(writer.bytes[3], 0x00);

  // U+0416 has two non-zero bytes, so it shows the byte order: 0x16, the low one, comes first.
  const UnitPtr text = Factory().CreateString(u"\u0416");
  format.Write(*text, writer);
  const std::vector<uint8_t> expected = {'.', 0, 'S', 0, 't', 0, 'r',  0,    'i', 0, 'n', 0,
                                         'g', 0, '(', 0, '"', 0, 0x16, 0x04, '"', 0, ')', 0,
                                         '.', 0, 'E', 0, 'n', 0, 'd',  0,    '(', 0, ')', 0};
  EXPECT_EQ(writer.bytes, expected);
}

// The text is already in the writer's form: two blanks per level, the trait ahead of the
// properties, properties in name order and decimal numbers. Reading and writing must therefore
// give it back character by character; spelled otherwise, the same unit would come back as a
// different text.
TEST(UnitConstructionFormatTest, WrittenTextsOfReadableKindsReadBack) {
  const std::string texts[] = {
      ".Composite()\n"
      "  .Trait(\"T\").Nil().End()\n"
      "  .Property(\"A\").String(\"x\").End()\n"
      "  .Property(\"B\").Array()\n"
      "    .SByte(-5).End()\n"
      "    .Guid(01234567-89AB-CDEF-0123-456789ABCDEF).End()\n"
      "  .End()\n"
      "  .Property(\"C\").QWord(18446744073709551615)\n"
      "    .Trait(\"u\").Boolean(true).End()\n"
      "  .End()\n"
      ".End()",
  };
  for (const std::string& text : texts) {
    const Outcome outcome = ReadText(text);
    ASSERT_FALSE(outcome.raised);
    EXPECT_EQ(Written(outcome.unit), text);
  }
}

}  // namespace
}  // namespace Utils
