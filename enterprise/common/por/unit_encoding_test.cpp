// The canonical byte encoding: exact bytes, decoding, round trips, corrupted and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "enterprise/common/por/binary_data_provider.h"
#include "enterprise/common/por/blob_walking_route.h"
#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/unit_building_walker.h"
#include "enterprise/common/por/units_equal.h"
#include "enterprise/common/por/utils.h"

namespace Por::Util {
namespace {

using namespace Testing;

// Produces the notation of the example tables, lowercase pairs with single spaces, so encoded
// bytes can be compared with them as text and a failure prints readably.
std::string Hex(const BlobValue& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// The reverse of Hex. Digits are taken in pairs and spaces between pairs are skipped, so a leading
// space is fine; a pair must not be split by a space.
BlobValue Bytes(const std::string& hex) {
  BlobValue bytes;
  // The step is 1 for a space and 2 for a byte, which is why the loop header has no increment.
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// Starts from an empty vector because UnitToBlob appends to what it is given.
BlobValue Encode(const View::Unit& unit) {
  BlobValue bytes;
  UnitToBlob(unit, bytes);
  return bytes;
}

// Gives null when the bytes close no root unit, so callers check the result before they
// dereference it.
UnitPtr Decode(const BlobValue& bytes) { return BlobToUnit(bytes, Factory()); }

// The sixteen bytes are all different, so a swapped or misplaced byte shows. The expected encoding
// reverses the first three fields, 04 03 02 01 for 0x01020304, and keeps the last eight bytes in
// order.
const GuidValue kGuid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// Ties a unit to its one expected encoding; the same rows serve the writing test and the reading
// test, so both directions are held to the same bytes.
struct Example {
  const char* label;
  UnitPtr unit;
  const char* bytes;
};

// Builds fresh units on each call, since every row owns its unit.
std::vector<Example> Examples() {
  std::vector<Example> e;
  e.push_back({"nil", Nil(), "55 00 45"});
  e.push_back({"empty composite", Composite(), "55 43 45"});
  // The count 04 00 00 00 is in bytes, not characters: two UTF-16 units of two bytes each, low
  // byte first.
  e.push_back({"string hi", Str(u"hi"), "55 0d 04 00 00 00 68 00 69 00 45"});
  e.push_back({"array of dwords", Array(DWord(1), DWord(2)),
               "55 41 55 06 01 00 00 00 45 55 06 02 00 00 00 45 45"});
  // Properties come before traits, and both names are written like string values but without a
  // unit of their own around them. The last two 45 bytes close the trait's value and then the
  // composite.
  e.push_back({"composite with a trait",
               WithTraits(Composite(Named{"a", DWord(1)}), Named{"t", Bool(true)}),
               "55 43 50 0d 02 00 00 00 61 00 55 06 01 00 00 00 45 54 0d 02 00 00 00 74 00 55 01 "
               "01 45 45"});
  e.push_back({"boolean false", Bool(false), "55 01 00 45"});
  e.push_back({"byte", Byte(0xfe), "55 02 fe 45"});
  // The payload fe is the same as for Byte 0xfe above, so the tag alone tells the two kinds apart.
  e.push_back({"sbyte", SByte(-2), "55 03 fe 45"});
  e.push_back({"word", Word(0x1234), "55 04 34 12 45"});
  e.push_back({"sword", Factory().CreateSWord(-2), "55 05 fe ff 45"});
  e.push_back({"sdword", SDWord(-2), "55 07 fe ff ff ff 45"});
  e.push_back({"qword", QWord(0x0102030405060708ull), "55 08 08 07 06 05 04 03 02 01 45"});
  e.push_back({"sqword", Factory().CreateSQWord(-1), "55 09 ff ff ff ff ff ff ff ff 45"});
  e.push_back({"double 1", Double(1.0), "55 0a 00 00 00 00 00 00 f0 3f 45"});
  // Differs from a positive zero in the sign bit alone, which lands in the last byte, 80.
  e.push_back({"double -0", Double(-0.0), "55 0a 00 00 00 00 00 00 00 80 45"});
  e.push_back({"empty blob", Blob({}), "55 0b 00 00 00 00 45"});
  e.push_back({"blob", Blob({0xde, 0xad}), "55 0b 02 00 00 00 de ad 45"});
  e.push_back({"guid", Guid(kGuid), "55 0c 04 03 02 01 06 05 08 07 09 0a 0b 0c 0d 0e 0f 10 45"});
  e.push_back({"empty string", Str(u""), "55 0d 00 00 00 00 45"});
  e.push_back({"string beyond ascii", Str(u"\u00e4\u20ac"), "55 0d 04 00 00 00 e4 00 ac 20 45"});
  e.push_back({"empty array", Array(), "55 41 45"});
  e.push_back({"property with an empty name", Composite(Named{NameKey(), Nil()}),
               "55 43 50 0d 00 00 00 00 55 00 45 45"});
  // Given as b, a but written as a, b: the encoding does not depend on the order in which
  // properties were added.
  e.push_back({"properties in name order", Composite(Named{"b", Nil()}, Named{"a", Nil()}),
               "55 43 50 0d 02 00 00 00 61 00 55 00 45 50 0d 02 00 00 00 62 00 55 00 45 45"});
  // Given with the values "b" then "a", yet "a" (61 00) is written first, so traits sharing a name
  // are ordered by value.
  e.push_back({"same-named traits in their order",
               WithTraits(Nil(), Named{"t", Str(u"b")}, Named{"t", Str(u"a")}),
               "55 00 54 0d 02 00 00 00 74 00 55 0d 02 00 00 00 61 00 45 54 0d 02 00 00 00 74 00 "
               "55 0d 02 00 00 00 62 00 45 45"});
  // The three closing bytes belong to the value of u, the value of t and the root, in that order.
  e.push_back({"trait value with a trait",
               WithTraits(Nil(), Named{"t", WithTraits(Nil(), Named{"u", Nil()})}),
               "55 00 54 0d 02 00 00 00 74 00 55 00 54 0d 02 00 00 00 75 00 55 00 45 45 45"});
  return e;
}

TEST(UnitEncodingTest, ExactBytesOfExamples) {
  for (const Example& e : Examples()) EXPECT_EQ(Hex(Encode(*e.unit)), e.bytes) << e.label;
}

TEST(UnitEncodingTest, ExamplesDecodeToTheirUnits) {
  for (const Example& e : Examples()) {
    const UnitPtr decoded = Decode(Bytes(e.bytes));
    ASSERT_NE(decoded, nullptr) << e.label;
    // A failed assertion above leaves the test before this dereference. Equality is checked first,
    // then the walk events, which also make the failure text readable.
    EXPECT_TRUE(UnitsEqual(*decoded, *e.unit)) << e.label << ": " << Describe(*decoded);
    EXPECT_EQ(Describe(*decoded), Describe(*e.unit)) << e.label;
  }
}

// The byte aa already in the vector must survive in front of the new ones.
TEST(UnitEncodingTest, EncodingAppendsToTheVector) {
  BlobValue bytes{0xaa};
  UnitToBlob(*Nil(), bytes);
  EXPECT_EQ(Hex(bytes), "aa 55 00 45");
}

// One unit of every kind, each carrying traits, nested in arrays and composites.
UnitPtr EveryKind() {
  // The error gets a cause, so the round trip covers a chain of errors and not just a single one.
  const Common::Error cause(0x11, u"cause", Common::MakeLineTag("test", "f", 2));
  Common::Error error(0x22, u"outer", Common::MakeLineTag("test", "g", 3));
  error.SetCause(cause);
  // Hangs a trait on the unit it is given, so that each kind is read back with something between
  // its value and its End.
  auto t = [](UnitPtr unit) { return WithTraits(std::move(unit), Named{"t", Word(7)}); };
  return WithTraits(
      Composite(
          Named{"nil", t(Nil())}, Named{"bool", t(Bool(true))}, Named{"byte", t(Byte(200))},
          Named{"sbyte", t(SByte(-100))}, Named{"word", t(Word(60000))},
          Named{"sword", t(Factory().CreateSWord(-30000))}, Named{"dword", t(DWord(4000000000u))},
          Named{"sdword", t(SDWord(-2000000000))},
          Named{"qword", t(QWord(18000000000000000000ull))},
          Named{"sqword", t(Factory().CreateSQWord(-9000000000000000000ll))},
          Named{"double", t(Double(3.25))}, Named{"blob", t(Blob({0, 1, 255}))},
          Named{"guid", t(Guid(kGuid))}, Named{"string", t(Str(u"\u4e2d\U0001f600"))},
          Named{"error", t(Err(error))}, Named{"success", t(Err(Common::NoError))},
          Named{"array", t(Array(t(Composite(Named{"x", DWord(1)})), Composite(), Array(Nil())))},
          Named{"composite", t(Composite(Named{"inner", t(Array())}))},
          Named{NameKey(u"\u00fcber"), Nil()}),
      Named{"Is", Str(u"A")}, Named{"Is", Str(u"B")},
      Named{"deep", WithTraits(Composite(Named{"p", Nil()}), Named{"q", Nil()})});
}

TEST(UnitEncodingTest, RoundTripOfEveryKindWithTraits) {
  const UnitPtr unit = EveryKind();
  const BlobValue bytes = Encode(*unit);
  const UnitPtr decoded = Decode(bytes);
  ASSERT_NE(decoded, nullptr);
  EXPECT_TRUE(UnitsEqual(*decoded, *unit)) << Describe(*decoded);
  EXPECT_EQ(Describe(*decoded), Describe(*unit));
  // Encoding the decoded unit again must give identical bytes, which also catches a difference
  // that equality or the description might pass over.
  EXPECT_EQ(Encode(*decoded), bytes);
}

TEST(UnitEncodingTest, DoubleKeepsItsBits) {
  // Zero, negative zero, two NaNs with payload bits and infinity: values where a comparison of
  // doubles would miss a change, or fail without one.
  for (uint64_t bits : {uint64_t{0}, uint64_t{0x8000000000000000}, uint64_t{0x7ff8000000000123},
                        uint64_t{0xfff0000000000001}, uint64_t{0x7ff0000000000000}}) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    const UnitPtr decoded = Decode(Encode(*Double(value)));
    // Reads the double back out of the decoded unit. The using declaration keeps the base
    // overloads of Visit visible, which the override would otherwise hide.
    struct : View::NullVisitor {
      using View::NullVisitor::Visit;
      void Visit(const View::ScalarValue<double>& v) override { value = v.Get(); }
      // Starts at 1, whose bits are not among the tested patterns, so the test fails if Visit is
      // not reached.
      double value = 1;
    } reader;
    decoded->Accept(reader);
    uint64_t back;
    std::memcpy(&back, &reader.value, sizeof back);
    // Compares integers because a NaN is unequal to itself even with the same bits.
    EXPECT_EQ(back, bits);
  }
}

TEST(UnitEncodingTest, ReaderAcceptsWhatTheWriterDoesNotWrite) {
  // In the odd-count row the bytes 68 00 69 hold one whole code unit, h, and the remaining byte is
  // dropped. With two roots in a row the later one is the result, and an End with nothing open
  // clears a result that was already complete.
  const struct {
    const char* label;
    const char* bytes;
    std::string expected;  // walk events of the result, or "null"
  } cases[] = {
      {"string with an odd byte count", "55 0d 03 00 00 00 68 00 69 45", "Begin String(h) End"},
      {"value right after a name", "55 43 50 0d 02 00 00 00 61 00 06 01 00 00 00 45 45",
       "Begin Composite Property(a) Begin DWord(1) End End"},
      {"name tag byte is not read", "55 43 50 ff 02 00 00 00 61 00 55 00 45 45",
       "Begin Composite Property(a) Begin Nil End End"},
      {"boolean true for any non-zero byte", "55 01 7f 45", "Begin Boolean(true) End"},
      {"two units one after the other", "55 00 45 55 43 45", "Begin Composite End"},
      {"root never closed", "55 43", "null"},
      {"extra end discards the root", "55 00 45 45", "null"},
      {"markers without U", "41 06 01 00 00 00 45 45", "Begin Array Begin DWord(1) End End"},
  };
  for (const auto& c : cases) {
    const UnitPtr decoded = Decode(Bytes(c.bytes));
    EXPECT_EQ(decoded ? Describe(*decoded) : "null", c.expected) << c.label;
  }
  // Empty input is answered by BlobToUnit itself, before the byte decoder runs.
  EXPECT_EQ(Decode(BlobValue{}), nullptr);
}

// Names and texts on both sides of the lengths the encoder and the decoder handle on the stack or
// in a reused buffer: a name is encoded exactly as a String value of its text, every decoding
// gives back its own units, and a long text decoded before a short one leaves nothing behind.
TEST(UnitEncodingTest, NamesAndTextsOfEveryLengthRoundTrip) {
  std::vector<std::u16string> texts;
  // Each length n gives two texts, a plain one of n units and one of n + 1 that ends beyond ASCII,
  // so the wide texts cross the 64 boundary as well.
  for (size_t length : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
    texts.emplace_back(length, u'n');
    std::u16string wide(length, u'w');
    wide.push_back(u'\u00e4');  // beyond ASCII at the end
    texts.push_back(wide);
  }
  texts.emplace_back(100000, u'x');  // larger than the buffer a thread keeps
  std::vector<BlobValue> encoded;
  std::vector<UnitPtr> units;
  for (const std::u16string& text : texts) {
    // One text serves as property name, property value and trait name, so a single round trip
    // takes it through the three places where text is encoded.
    UnitPtr unit = WithTraits(Composite(Named{NameKey(text.c_str()), Str(text.c_str())}),
                              Named{NameKey(text.c_str()), Nil()});
    const BlobValue bytes = Encode(*unit);
    // "55 43 50", then the name as its String value is encoded without the "55" and "45".
    BlobValue name = Encode(*Str(text.c_str()));
    name.erase(name.begin());
    name.pop_back();
    // Guards the comparison below, which reads name.size() bytes from offset 3.
    ASSERT_GE(bytes.size(), 3 + name.size());
    EXPECT_TRUE(std::equal(name.begin(), name.end(), bytes.begin() + 3)) << text.size();
    encoded.push_back(bytes);
    units.push_back(std::move(unit));
  }
  // Long before short and short before long, on one thread.
  for (int round = 0; round < 2; ++round) {
    // The first round goes from the last text to the first and so starts with the 100000 units;
    // the second goes upward and ends with them.
    for (size_t k = 0; k < texts.size(); ++k) {
      const size_t i = round == 0 ? texts.size() - 1 - k : k;
      const UnitPtr decoded = Decode(encoded[i]);
      ASSERT_NE(decoded, nullptr);
      EXPECT_TRUE(UnitsEqual(*decoded, *units[i])) << texts[i].size();
      EXPECT_EQ(Encode(*decoded), encoded[i]) << texts[i].size();
    }
  }
}

// Names are narrowed several code units at a time: at every length and every position, one
// unit that is not plain ASCII (a NUL, a letter beyond ASCII, a unit whose high byte is set
// over an ASCII low byte) must be seen where it is.
TEST(UnitEncodingTest, EveryOddUnitInANameIsSeenWhereItIs) {
  for (size_t length = 1; length <= 13; ++length) {
    // Position at == length changes nothing and serves as the plain ASCII case of that length.
    for (size_t at = 0; at <= length; ++at) {
      std::u16string name(length, u'a');
      // Consecutive letters, a to m at length 13, make each position distinct, so a unit that was
      // moved or doubled changes the name.
      for (size_t i = 0; i < length; ++i) name[i] = static_cast<char16_t>(u'a' + i);
      // U+0161 has the low byte 61, which is the letter a, so code that looked at low bytes alone
      // would take it for plain ASCII.
      for (char16_t odd : {u'\u00e9', u'\u0161', u'\u4e2d'}) {
        std::u16string text = name;
        if (at < length) text[at] = odd;
        SCOPED_TRACE(testing::Message() << length << " " << at << " " << int(odd));
        const UnitPtr unit = Composite(Named{NameKey(text.c_str()), DWord(7)});
        const UnitPtr decoded = Decode(Encode(*unit));
        ASSERT_NE(decoded, nullptr);
        EXPECT_TRUE(UnitsEqual(*decoded, *unit));
        // Looks the property up with a newly made key, which shows that the decoded name is found
        // under the original text and not merely printed alike.
        EXPECT_NE(FindConstProperty(*decoded, NameKey(text.c_str())), nullptr);
      }
      if (at == length) continue;
      // A NUL inside the name, written by hand: no key may hold one.
      BlobValue bytes = {0x55, 0x43, 0x50, 0x0d, static_cast<uint8_t>(2 * length), 0, 0, 0};
      // Writes low byte, then zero, for each letter; at the chosen position both bytes are zero,
      // which forms the NUL. The byte count above is at most 26 and fits its first byte.
      for (size_t i = 0; i < length; ++i) {
        bytes.push_back(i == at ? 0 : static_cast<uint8_t>('a' + i));
        bytes.push_back(0);
      }
      for (uint8_t b : {0x55, 0x00, 0x45, 0x45}) bytes.push_back(b);
      EXPECT_EQ(RaisedBy([&] { Decode(bytes); }).error.GetCode(), 0xfa0021u) << length << " " << at;
    }
  }
}

// Builds the expected message from the spaced notation of the table; the message prints the input
// as hex without separators.
std::string CorruptText(const std::string& hex, uint64_t position) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact += c;
  }
  return "POR: Unit object '" + compact + "' is corrupted at position '" +
         std::to_string(position) + "'.";
}

// The position is where the broken item starts, not where the input ran out. In 55 06 01 00 the
// value lacks two bytes, yet position 1 of its tag is reported. Likewise a bad name is reported at
// its property or trait marker.
TEST(UnitEncodingTest, CorruptedInputNamesTheInputAndThePosition) {
  const struct {
    const char* label;
    const char* bytes;
    uint64_t position;
    const char* events;  // what the walker received before
  } cases[] = {
      {"unknown first byte", "42", 0, ""},
      {"unknown byte after a unit", "55 06 01 00 00 00 45 3f", 7, "Begin DWord(1) End"},
      {"array kind number is no tag", "55 0f 45", 1, "Begin"},
      {"composite kind number is no tag", "55 10 45", 1, "Begin"},
      {"truncated dword", "55 06 01 00", 1, "Begin"},
      {"truncated guid", "55 0c 01 02 03", 1, "Begin"},
      {"count missing", "55 0b 01 00", 1, "Begin"},
      {"blob count past the end", "55 0b 05 00 00 00 01 02 45", 1, "Begin"},
      {"huge string count", "55 0d ff ff ff ff 00 00", 1, "Begin"},
      {"error count past the end", "55 0e 09 00 00 00 01", 1, "Begin"},
      {"marker alone", "55 43 50", 2, "Begin Composite"},
      {"name count missing", "55 43 54 0d 02 00", 2, "Begin Composite"},
      {"name past the end", "55 43 50 0d 08 00 00 00 61 00", 2, "Begin Composite"},
      {"truncated value after a name", "55 43 50 0d 00 00 00 00 06 01", 8,
       "Begin Composite Property()"},
      {"property name with a NUL", "55 43 50 0d 04 00 00 00 61 00 00 00 55 00 45 45", 2,
       "Begin Composite"},
      {"property name cut to another member's",
       "55 43 50 0d 02 00 00 00 61 00 55 00 45 50 0d 06 00 "
       "00 00 61 00 00 00 62 00 55 00 45 45",
       13, "Begin Composite Property(a) Begin Nil End"},
      {"trait name of a NUL alone", "55 00 54 0d 02 00 00 00 00 00 55 00 45 45", 2, "Begin Nil"},
  };
  for (const auto& c : cases) {
    const BlobValue bytes = Bytes(c.bytes);
    RecordingWalker walker;
    // Follows the route directly with a recorder, because the decoder would not show which events
    // were delivered before the error.
    const Raised r = RaisedBy([&] { BlobWalkingRoute{bytes.data(), bytes.size()}.Follow(walker); });
    ASSERT_TRUE(r.module) << c.label;
    ExpectRecord(r.error, 0xfa0021, CorruptText(c.bytes, c.position),
                 {"enterprise/common/por/blob_walking_route", "Follow", 251}, 1);
    // A broken value still leaves its Begin behind, while a broken name leaves no Property or
    // Trait event, so the walker does not see a name that was rejected.
    EXPECT_EQ(walker.events, c.events) << c.label;
    EXPECT_EQ(RaisedBy([&] { Decode(bytes); }).error.GetCode(), 0xfa0021u) << c.label;
  }
}

TEST(UnitEncodingTest, NestingIsCapped) {
  // n nested arrays open n - 1 frames above the root.
  auto nested = [](size_t n) {
    BlobValue bytes;
    // For n = 2 the result is U A U A E E: the openings come first, then as many closings.
    for (size_t i = 0; i < n; ++i) bytes.insert(bytes.end(), {'U', 'A'});
    bytes.insert(bytes.end(), n, 'E');
    return bytes;
  };
  // The root is not counted, so with a limit of 1000 the deepest accepted input has 1001 arrays.
  const size_t deepest = kMaxDecodedNesting + 1;
  const UnitPtr unit = Decode(nested(deepest));
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(Encode(*unit), nested(deepest));

  const Raised r = RaisedBy([&] { Decode(nested(deepest + 1)); });
  ASSERT_TRUE(r.module);
  EXPECT_EQ(r.error.GetCode(), 0xfa0021u);
  // Array number k, counted from 0, has its tag at 2k + 1. The first one too many is k = 1001, so
  // the error must name position 2003, before any closing byte is reached.
  EXPECT_NE(MessageOf(r.error).find("at position '" + std::to_string(2 * deepest + 1) + "'"),
            std::string::npos);

  // Hostile shapes that nest without 'U': arrays, traits and properties a million deep.
  for (const BlobValue& hostile : {BlobValue(1000000, 'A'),
                                   Bytes(std::string("00") +
                                         [] {
                                           std::string s;
                                           // Each round adds a trait with an empty name and a Nil
                                           // value that is left open, so the next trait attaches
                                           // to that value and the depth grows by one per seven
                                           // bytes.
                                           for (int i = 0; i < 200000; ++i)
                                             s += " 54 0d 00 00 00 00 00";
                                           return s;
                                         }()),
                                   [] {
                                     BlobValue b;
                                     // Each round opens a composite and a property with an empty
                                     // name; the next composite becomes that property's value,
                                     // again one level per seven bytes.
                                     for (int i = 0; i < 200000; ++i)
                                       b.insert(b.end(), {'C', 'P', 0x0d, 0, 0, 0, 0});
                                     return b;
                                   }()}) {
    // The limit must hold for these shapes too and end in the ordinary corruption error; building
    // them in full would leave trees too deep for recursive walking and destruction.
    EXPECT_EQ(RaisedBy([&] { Decode(hostile); }).error.GetCode(), 0xfa0021u);
  }
}

}  // namespace
}  // namespace Por::Util
