// The unit printer: node lines of every kind, traits on one line, cause chains, line breaks.
#include "enterprise/common/por/unit_printer.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "enterprise/common/por/binary_data_provider.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/unit_building_walker.h"

namespace Por::Util {
namespace {

using namespace Por::Testing;

// Goes through the stream overload, so the expectations built on it also cover the line-by-line
// writing. If printing throws, the text gathered here is lost with the local stream.
std::string Print(const View::Unit& unit, bool lineBreaks = true, const std::string& indent = "") {
  std::ostringstream out;
  PrintUnit(unit, indent, out, lineBreaks);
  return out.str();
}

// Lower case, with no prefix and no leading zeros, which is the form the printer gives a LineTag
// through std::to_chars in base 16.
std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// Counts the flushes that reach the stream's buffer.
class CountingBuffer : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  // std::endl flushes the stream, which ends in this call, so each line that WriteLines finishes
  // adds one to the count.
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

// Span shows how a container reads inside a trait. Its properties sit at step two, so four spaces
// precede High and Low, and the two spaces before the closing bracket are the trait's own indent,
// written again because the value was a composite.
TEST(UnitPrinterTest, ListingExample) {
  UnitPtr unit =
      WithTraits(Composite(Named{"Count", DWord(3)}, Named{"Items", Array(Word(5), Nil())},
                           Named{"Label", Str(u"abc")}),
                 Named{"Kind", Str(u"x")},
                 Named{"Span", Composite(Named{"High", DWord(9)}, Named{"Low", DWord(1)})});
  EXPECT_EQ(Print(*unit),
            "Root (Composite)\n"
            "  [Kind (Common::String) = x]\n"
            "  [Span (Composite)    High (j) = 9    Low (j) = 1  ]\n"
            "  Count (j) = 3\n"
            "  Items (Array)\n"
            "    0 (t) = 5\n"
            "    1 (NIL)\n"
            "  Label (Common::String) = abc\n");
}

// The integer cases sit at the ends of their ranges, where a wrong widening would change sign or
// digits. Byte kinds must print as numbers, not characters. 0.1 stays short because 16 significant
// digits are asked for; 17 would show the rounding error. The string with a NUL inside is built
// with an explicit length of 5, and its text still ends at "ab".
TEST(UnitPrinterTest, NodeLineOfEveryKind) {
  GuidValue guid{0x0123abcd, 0x4567, 0x89ef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  const struct {
    UnitPtr unit;
    const char* line;
  } cases[] = {
      {Nil(), "Root (NIL)"},
      {Bool(true), "Root (b) = 1"},
      {Bool(false), "Root (b) = 0"},
      {Byte(255), "Root (h) = 255"},
      {SByte(-1), "Root (a) = -1"},
      {Word(65535), "Root (t) = 65535"},
      {Factory().CreateSWord(-32768), "Root (s) = -32768"},
      {DWord(4294967295u), "Root (j) = 4294967295"},
      {SDWord(-7), "Root (i) = -7"},
      {QWord(std::numeric_limits<unsigned long long>::max()), "Root (y) = 18446744073709551615"},
      {Factory().CreateSQWord(std::numeric_limits<long long>::min()),
       "Root (x) = -9223372036854775808"},
      {Double(0.1), "Root (d) = 0.1"},
      {Double(1e20), "Root (d) = 1e+20"},
      {Double(-2.5), "Root (d) = -2.5"},
      {Blob({1, 2, 3}), "Root (Blob) Size = 3"},
      {Blob({}), "Root (Blob) Size = 0"},
      {Guid(guid), "Root (Common::Guid) = 0123ABCD-4567-89EF-0123-456789ABCDEF"},
      {Str(u"Gr\u00fc\u00dfe"),
       "Root (Common::String) = Gr\xc3\xbc\xc3\x9f"
       "e"},
      {Str(u""), "Root (Common::String) = "},
      {Factory().CreateString(std::u16string(u"ab\0cd", 5)), "Root (Common::String) = ab"},
      {Err(Common::NoError), "Root (Common::Error) Code = 0 LineTag = 0"},
      {Array(), "Root (Array)"},
      {Composite(), "Root (Composite)"},
  };
  // Every case is a single node without traits or children, so its whole text is one line and the
  // line end can be added here.
  for (const auto& c : cases) EXPECT_EQ(Print(*c.unit), std::string(c.line) + "\n");
}

TEST(UnitPrinterTest, TextsAroundTheCopyChunkPrintWhole) {
  // ASCII runs that end before, at and after a multiple of the printer's chunk, also before a
  // unit beyond ASCII.
  for (size_t length : {63u, 64u, 65u, 128u, 130u}) {
    SCOPED_TRACE(length);
    const std::string ascii(length, 'a');
    EXPECT_EQ(Print(*Factory().CreateString(std::u16string(length, u'a'))),
              "Root (Common::String) = " + ascii + "\n");
    // The unit after the ASCII run hands the rest of the string to the UTF-16 conversion. The "!"
    // behind it shows that the conversion carries on to the end and does not stop after that one
    // unit.
    EXPECT_EQ(Print(*Factory().CreateString(std::u16string(length, u'a') + u"\u00fc!")),
              "Root (Common::String) = " + ascii + "\xc3\xbc!\n");
  }
}

TEST(UnitPrinterTest, NamesAndShortTextsPrintWholeAroundEveryCopyStep) {
  // Names copied in chunks of 64 bytes with a byte beyond ASCII before, at and after a chunk's
  // end; texts narrowed four units at a time with a NUL or a unit beyond ASCII at each place.
  for (size_t length : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u}) {
    SCOPED_TRACE(length);
    const std::string ascii(length, 'n');
    // Length 0 gives an empty name, which leaves the indent directly before the kind. At length 64
    // the first chunk is full without a NUL, so the terminator is found as the first byte of a
    // second chunk.
    EXPECT_EQ(Print(*Composite(Named{NameKey(ascii.data(), ascii.size()), Nil()})),
              "Root (Composite)\n  " + ascii + " (NIL)\n");
    // At length 63 the first byte of the two-byte character is the last of its chunk, so the 63
    // bytes already copied are dropped and the chunk is converted from its start. At length 64 the
    // first chunk stays as copied and conversion begins with the second.
    const std::string wide = ascii + "\xc3\xbc" + ascii;
    EXPECT_EQ(Print(*Composite(Named{NameKey(wide.data(), wide.size()), Nil()})),
              "Root (Composite)\n  " + wide + " (NIL)\n");
  }
  const std::u16string text = u"abcdefghi";
  for (size_t at = 0; at < text.size(); ++at) {
    SCOPED_TRACE(at);
    std::u16string withNul = text;
    withNul[at] = 0;
    // The string keeps its size of nine units, yet only the first `at` of them may appear; at 0
    // nothing follows the equals sign.
    EXPECT_EQ(Print(*Factory().CreateString(withNul)),
              "Root (Common::String) = " + std::string("abcdefghi", at) + "\n");
    std::u16string beyond = text;
    beyond[at] = u'\u00fc';
    std::string expected = "abcdefghi";
    // One UTF-16 unit becomes two UTF-8 bytes, so the expected text grows by one; at 3 it is
    // "abc", the two bytes, then "efghi".
    expected.replace(at, 1, "\xc3\xbc");
    EXPECT_EQ(Print(*Factory().CreateString(beyond)), "Root (Common::String) = " + expected + "\n");
  }
}

TEST(UnitPrinterTest, LongIndentsAndManyElements) {
  // An indent too long for the printer's own room, and element positions of two digits.
  const std::string indent(40, '.');
  // The printer prepares the indent plus 16 steps of two spaces: 40 + 32 = 72 bytes, more than its
  // 64-byte buffer, so this indent takes the heap path.
  std::string expected = indent + "Root (Composite)\n" + indent + "  List (Array)\n";
  UnitPtr list = Array(Nil(), Nil(), Nil(), Nil(), Nil(), Nil(), Nil(), Nil(), Nil(), Nil(), Nil());
  // Eleven elements give positions 0 to 10, and the last is the one with two digits. Elements of a
  // property's array are two steps deep, hence four spaces.
  for (int i = 0; i < 11; ++i) expected += indent + "    " + std::to_string(i) + " (NIL)\n";
  EXPECT_EQ(Print(*Composite(Named{"List", std::move(list)}), true, indent), expected);
}

// A unit whose value cannot be visited.
class UnreadableUnit : public LoggingUnit {
 public:
  UnreadableUnit() : LoggingUnit("unreadable", nullptr) {}
  // Throws before any Visit is called, so the printer still remembers where the node's line began
  // and can cut off the indent and name it has already written.
  void Accept(View::UnitReader&) const override {
    throw Common::Error(0x77, u"cannot be read", Common::MakeLineTag("t", "Accept", 1));
  }
};

TEST(UnitPrinterTest, ANodeThatCannotBeVisitedLeavesNoPartOfItsLine) {
  // As a property, an element and a trait: what came before stays, the node's line is dropped.
  const struct {
    const char* label;
    UnitPtr unit;
    const char* printed;
  } cases[] = {
      {"property", Composite(Named{"a", DWord(1)}, Named{"b", std::make_unique<UnreadableUnit>()}),
       "Root (Composite)\n  a (j) = 1\n"},
      {"element", Array(Nil(), std::make_unique<UnreadableUnit>()), "Root (Array)\n  0 (NIL)\n"},
      {"trait", WithTraits(Nil(), Named{"t", std::make_unique<UnreadableUnit>()}), "Root (NIL)\n"},
      {"root", std::make_unique<UnreadableUnit>(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Text already in the caller's string must survive the cut, even in the root case, where
    // nothing of the unit is left.
    std::string text = "before\n";
    // Calls the string overload directly, since the text has to be inspected after the throw.
    EXPECT_THROW(PrintUnit(*c.unit, "", text, true), Common::Error);
    EXPECT_EQ(text, std::string("before\n") + c.printed);
  }
}

TEST(UnitPrinterTest, ErrorWithCauseChain) {
  Common::LineTag outerTag = Common::MakeLineTag("unit_printer_test", "Outer", 12);
  Common::LineTag middleTag = Common::MakeLineTag("unit_printer_test", "Middle", 34);
  Common::LineTag innerTag = Common::MakeLineTag("unit_printer_test", "Inner", 56);
  Common::Error middle(0x20, u"middle text", middleTag);
  // The middle error gets its own cause before it is handed to the outer one, so the chain is
  // complete when it is linked. The innermost error has no message, and its line must therefore
  // end after the LineTag.
  middle.SetCause(Common::Error(0x30, innerTag));
  Common::Error outer(0xfa0001, u"outer text", outerTag);
  outer.SetCause(middle);
  UnitPtr unit = Composite(Named{"Failure", Err(outer)});
  // Codes print in decimal and tags in hexadecimal: 0xfa0001 appears as 16384001 and 0x20 as 32.
  // The caller's "> " starts every line, cause lines included, and the steps are added after it.
  EXPECT_EQ(Print(*unit, true, "> "),
            "> Root (Composite)\n"
            ">   Failure (Common::Error) Code = 16384001 LineTag = " +
                Hex(outerTag.tag) +
                " Message = outer text\n"
                ">     (SubError) Code = 32 LineTag = " +
                Hex(middleTag.tag) +
                " Message = middle text\n"
                ">       (SubError) Code = 48 LineTag = " +
                Hex(innerTag.tag) + "\n");
}

TEST(UnitPrinterTest, TraitsStayOnOneLine) {
  // A scalar trait, a trait carrying a trait, an array trait, and an error trait with a cause.
  Common::LineTag f = Common::MakeLineTag("unit_printer_test", "F", 1);
  Common::LineTag g = Common::MakeLineTag("unit_printer_test", "G", 2);
  Common::Error error(7, u"bad", f);
  error.SetCause(Common::Error(8, g));
  UnitPtr unit =
      WithTraits(DWord(1), Named{"A", WithTraits(Str(u"v"), Named{"B", Bool(true)})},
                 Named{"C", Array(DWord(2), Composite(Named{"p", Nil()}))}, Named{"D", Err(error)});
  // Only the trait's own value decides whether an indent comes before "]". C is an array and gets
  // two spaces, while the composite nested in it adds none of its own. D is no container, so its
  // bracket follows the last cause directly, and that cause is set apart by its indent alone.
  EXPECT_EQ(Print(*unit),
            "Root (j) = 1\n"
            "  [A (Common::String) = v    [B (b) = 1]]\n"
            "  [C (Array)    0 (j) = 2    1 (Composite)      p (NIL)  ]\n"
            "  [D (Common::Error) Code = 7 LineTag = " +
                Hex(f.tag) + " Message = bad    (SubError) Code = 8 LineTag = " + Hex(g.tag) +
                "]\n");
}

TEST(UnitPrinterTest, TraitsAndPropertiesInNameOrder) {
  UnitPtr unit = WithTraits(Composite(Named{"b", Nil()}, Named{"B", Nil()}, Named{"a", Nil()}),
                            Named{"z", Nil()}, Named{"Y", Nil()});
  // The printer does not sort; it follows the order in which the unit hands out its items.
  // Capitals come before small letters here, so B precedes a, and traits come before properties
  // whatever their names.
  EXPECT_EQ(Print(*unit),
            "Root (Composite)\n  [Y (NIL)]\n  [z (NIL)]\n  B (NIL)\n  a (NIL)\n  b (NIL)\n");
}

TEST(UnitPrinterTest, LineBreaksOnFlushEveryLine) {
  UnitPtr unit = WithTraits(Composite(Named{"a", Array(Nil(), Nil())}, Named{"b", DWord(2)}),
                            Named{"t", Composite(Named{"x", Nil()})});
  CountingBuffer buffer;
  std::ostream out(&buffer);
  PrintUnit(*unit, "", out, true);
  EXPECT_EQ(buffer.str(),
            "Root (Composite)\n  [t (Composite)    x (NIL)  ]\n  a (Array)\n    0 (NIL)\n"
            "    1 (NIL)\n  b (j) = 2\n");
  // One flush for each of the six lines; the property inside the trait's composite ends no line
  // and adds none.
  EXPECT_EQ(buffer.syncs, 6);
}

TEST(UnitPrinterTest, LineBreaksOffWritesOneRunWithoutFlush) {
  UnitPtr unit =
      WithTraits(Composite(Named{"a", Array(Nil())}, Named{"b", DWord(2)}), Named{"t", Nil()});
  CountingBuffer buffer;
  std::ostream out(&buffer);
  PrintUnit(*unit, "", out, false);
  // With no line ends, the indents are all that separates the nodes, and the text does not end in
  // a newline.
  EXPECT_EQ(buffer.str(), "Root (Composite)  [t (NIL)]  a (Array)    0 (NIL)  b (j) = 2");
  EXPECT_EQ(buffer.syncs, 0);
}

TEST(UnitPrinterTest, TextStaysWithinASmallMultipleOfTheEncodedSize) {
  // A cause chain as long as a decoded one can be, and arrays nested as deep as decoding allows.
  Common::Error chain(1, Common::MakeLineTag("f", "g", 1));
  // Builds from the innermost cause outwards, the first record counting as one of the maximum.
  // Codes start at 1 because the printer stops a chain at a cause whose code is 0.
  for (uint32_t i = 2; i <= Common::kMaxBlobChainRecords; ++i) {
    Common::Error outer(i, Common::MakeLineTag("f", "g", i));
    outer.SetCause(chain);
    chain = outer;
  }
  UnitPtr nested = Nil();
  // Each array holds one element, so every nested one prints as position 0. Without the cap on
  // indents, the text of such a tree would grow with the square of its depth.
  for (uint64_t i = 0; i < kMaxDecodedNesting; ++i) nested = Array(std::move(nested));
  // An array level is 3 bytes encoded and a line printed; a cause is a record of its own.
  const struct {
    const char* name;
    UnitPtr unit;
    size_t factor;
  } cases[] = {
      {"cause chain", Composite(Named{"Failure", Err(chain)}), 4},
      {"nested arrays", std::move(nested), 16},
      {"nested trait", WithTraits(Nil(), Named{"t", Array(Array(Array(Array(Array(Nil())))))}), 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlobValue encoded;
    UnitToBlob(*c.unit, encoded);
    const std::string text = Print(*c.unit, true, "    ");
    // The constant 100 covers small units such as the nested trait, where fixed words like "Root"
    // outweigh the few encoded bytes.
    EXPECT_LT(text.size(), c.factor * encoded.size() + 100);
  }

  // Indents grow as before up to their cap, and no further.
  const std::string deep = Print(*cases[1].unit, true, "");
  const std::string step = "\n" + std::string(2 * kMaxIndentSteps, ' ') + "0 (Array)\n";
  // The newline in front pins the indent to exactly 32 spaces. The root array is at step 0, so at
  // least 17 nested arrays are needed to reach step 16.
  EXPECT_NE(deep.find(step), std::string::npos);
  EXPECT_EQ(deep.find("\n" + std::string(2 * kMaxIndentSteps + 2, ' ')), std::string::npos);
  const std::string chainText = Print(*cases[0].unit, true, "");
  // Two spaces and 15 further steps make the same 32. The property is at step 1 and its first
  // cause at step 2, so the fifteenth cause is the first to reach the cap.
  EXPECT_NE(chainText.find("\n  " + std::string(2 * (kMaxIndentSteps - 1), ' ') + "(SubError)"),
            std::string::npos);
  EXPECT_EQ(chainText.find("\n" + std::string(2 * kMaxIndentSteps + 2, ' ')), std::string::npos);
}

}  // namespace
}  // namespace Por::Util
