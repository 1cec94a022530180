// The writing of units as statements of the unit construction text format.
#include "enterprise/common/por/parser/unit_construction_text_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/por/test_units.h"

namespace UnitConstructorFormat {
namespace {

using namespace Por::Testing;

// Checks the writer by rendering units from the test helpers and comparing the whole text,
// converted to UTF-8 so that failures print readably. Render is the common path: it sets up
// default settings, a writer at depth 0 and one GetText call. The first table covers units that
// stay on one line, the second covers nesting and line breaks, and the last test uses a writer
// directly because it needs two calls on the same object.
std::string Render(const Por::View::Unit& unit) {
  // Kept in a named local because the writer only borrows the settings and must not outlive them.
  const TextSettings settings = DefaultTextSettings();
  UnitConstructionTextFormat writer(unit, 0, settings);
  return Common::Utf16ToUtf8(writer.GetText());
}

TEST(UnitConstructionTextFormatTest, ScalarsAreOneLineWithTheirDecimalValue) {
  Common::Guid guid{};
  // Bytes 0 to 7 make the byte order visible: the first two form the fourth group, 0001, and the
  // other six the last group, 020304050607. The second and third groups stay zero from the
  // initialization.
  for (int i = 0; i < 8; ++i) guid.data4[i] = static_cast<uint8_t>(i);
  guid.data1 = 0x01234567;
  const Common::Error failure(5, "gone", Common::MakeLineTag("some/source", "Fn", 7));
  // Integers are taken at the ends of their ranges where sign or width could go wrong. A blob
  // shows no bytes whether or not it is empty, and the string with {0} shows that braces in a
  // value are not filled in as a placeholder when the statement is formatted.
  const struct {
    UnitPtr unit;
    std::string text;
  } cases[] = {
      {Nil(), ".Nil().End()"},
      {Bool(true), ".Boolean(true).End()"},
      {Bool(false), ".Boolean(false).End()"},
      {Byte(255), ".Byte(255).End()"},
      {SByte(-1), ".SByte(-1).End()"},
      {Word(65535), ".Word(65535).End()"},
      {Factory().CreateSWord(-32768), ".SWord(-32768).End()"},
      {DWord(4294967295u), ".DWord(4294967295).End()"},
      {SDWord(-7), ".SDWord(-7).End()"},
      {QWord(std::numeric_limits<unsigned long long>::max()), ".QWord(18446744073709551615).End()"},
      {Factory().CreateSQWord(std::numeric_limits<long long>::min()),
       ".SQWord(-9223372036854775808).End()"},
      {Double(0.1), ".Double(0.1).End()"},
      {Double(1e20), ".Double(1e+20).End()"},
      {Blob({1, 2, 3}), ".Blob().End()"},
      {Blob({}), ".Blob().End()"},
      {Guid(guid), ".Guid(01234567-0000-0000-0001-020304050607).End()"},
      {Str(u"main"), ".String(\"main\").End()"},
      {Str(u"say \"hi\" it's {0}"), ".String(\"say \"hi\" it's {0}\").End()"},
      {Err(Common::Error()), ".Error(Success).End()"},
      {Err(failure), ".Error(" + Common::Utf16ToUtf8(Common::GetErrorText(failure)) + ").End()"},
      {Composite(), ".Composite().End()"},
      {Array(), ".Array().End()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Render(*c.unit), c.text);
  }
}

// A unit with at least one trait or member puts its closing End on a line of its own, while an
// empty composite closes on its opening line. Each level adds two blanks, so Q inside P starts
// after four and the End of P after two.
TEST(UnitConstructionTextFormatTest, MembersAndTraitsGoOnIndentedLinesOfTheirOwn) {
  const struct {
    UnitPtr unit;
    std::string text;
  } cases[] = {
      {WithTraits(Composite(Named{"A", Str(u"x")}, Named{"B", Composite()}), Named{"T", Nil()}),
       ".Composite()\n"
       "  .Trait(\"T\").Nil().End()\n"
       "  .Property(\"A\").String(\"x\").End()\n"
       "  .Property(\"B\").Composite().End()\n"
       ".End()"},
      {Composite(Named{"P", Composite(Named{"Q", Word(7)})}),
       ".Composite()\n"
       "  .Property(\"P\").Composite()\n"
       "    .Property(\"Q\").Word(7).End()\n"
       "  .End()\n"
       ".End()"},
      {WithTraits(Str(u"s"), Named{"t", DWord(1)}, Named{"u", Nil()}),
       ".String(\"s\")\n"
       "  .Trait(\"t\").DWord(1).End()\n"
       "  .Trait(\"u\").Nil().End()\n"
       ".End()"},
      {Array(Str(u"a"), Str(u"b")),
       ".Array()\n"
       "  .String(\"a\").End()\n"
       "  .String(\"b\").End()\n"
       ".End()"},
      // Traits of an array come before its elements, each member at its own depth.
      {WithTraits(Array(WithTraits(Nil(), Named{"k", Nil()})), Named{"Searchable", Nil()}),
       ".Array()\n"
       "  .Trait(\"Searchable\").Nil().End()\n"
       "  .Nil()\n"
       "    .Trait(\"k\").Nil().End()\n"
       "  .End()\n"
       ".End()"},
      {WithTraits(Composite(), Named{"t", Composite(Named{"v", Bool(true)})}),
       ".Composite()\n"
       "  .Trait(\"t\").Composite()\n"
       "    .Property(\"v\").Boolean(true).End()\n"
       "  .End()\n"
       ".End()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Render(*c.unit), c.text);
  }
}

TEST(UnitConstructionTextFormatTest, TheTextIsRenderedOnce) {
  const UnitPtr unit = Composite(Named{"a", DWord(1)});
  const TextSettings settings = DefaultTextSettings();
  UnitConstructionTextFormat writer(*unit, 0, settings);
  // Held by reference, not copied, so that the address can be compared with that of the next
  // call's result.
  const std::u16string& first = writer.GetText();
  EXPECT_EQ(&writer.GetText(), &first);
  // Read after the second call, so a second rendering appended to the same buffer would show here.
  EXPECT_EQ(Common::Utf16ToUtf8(first), ".Composite()\n  .Property(\"a\").DWord(1).End()\n.End()");
}

}  // namespace
}  // namespace UnitConstructorFormat
