// Tests of the listing blocks that the tool's readers write to standard output.
#include "enterprise/common/dml/tools/tarnwick/object_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/common/utf.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/safe_invoke.h"
#include "enterprise/common/por/test_units.h"

namespace Tarnwick {
namespace {

using Por::Testing::Composite;
using Por::Testing::Guid;
using Por::Testing::Named;
using Por::Testing::Nil;
using Por::Testing::Str;
using Por::Testing::WithTraits;

// Checks the exact text of the listing blocks: std::cout is pointed at a string, a reader is
// handed units built in memory, and the collected text is compared with the expected block, down
// to spaces and blank lines. Pump and CountingGuid supply an object whose key prints as kId, and
// FixedClock holds the time attribute still. The last tests leave the readers aside and drive
// TimeTextCache, with CountingFormat putting the call number into its texts so that a kept text
// can be told from a fresh one.
constexpr char kId[] = "03020100-0504-0706-0809-0A0B0C0D0E0F";

// Collects what is written to standard output while it lives.
class CaptureOutput {
 public:
  CaptureOutput() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
  // Runs before the members are destroyed, so std::cout has its former buffer back before text_ is
  // gone, also when a test leaves by an exception.
  ~CaptureOutput() { std::cout.rdbuf(previous_); }
  std::string Text() const { return text_.str(); }

 private:
  // Must stay declared ahead of previous_: members are built in declaration order, and the
  // initializer of previous_ installs this stream's buffer.
  std::ostringstream text_;
  std::streambuf* previous_;
};

class FixedClock : public EventClock {
 public:
  std::string TimeText() const override { return "1/2/24, 3:04:05 PM"; }
};

Por::GuidValue CountingGuid() {
  Por::GuidValue guid;
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  // The bytes 0 to 15 are laid straight over the value. The first three printed groups are
  // integers read in little-endian order (00 01 02 03 gives 03020100, 04 05 gives 0504), while the
  // last eight bytes keep their order.
  std::memcpy(&guid, bytes, sizeof guid);
  return guid;
}

// A pump whose key is the GUID value of its root's "PrimaryKey" trait.
Por::Testing::UnitPtr Pump(const char16_t* name) {
  return WithTraits(Composite(Named{"Name", Str(name)}), Named{"PrimaryKey", Guid(CountingGuid())});
}

TEST(ObjectListingTest, ReportBlock) {
  CaptureOutput output;
  ReportReader().OnObject(*Pump(u"pump"));
  EXPECT_EQ(output.Text(),
            "<object id=\"03020100-0504-0706-0809-0A0B0C0D0E0F\">\n"
            "  Root (Composite)\n"
            "    [PrimaryKey (Common::Guid) = 03020100-0504-0706-0809-0A0B0C0D0E0F]\n"
            "    Name (Common::String) = pump\n"
            "</object>\n"
            "\n");
}

// A unit whose reading fails, as a unit of a broken source would.
class FailingUnit : public Por::Testing::LoggingUnit {
 public:
  FailingUnit() : LoggingUnit("failing", nullptr) {}
  void Accept(Por::View::UnitReader&) const override {
    throw Common::Error(0x77, u"cannot be read", Common::MakeLineTag("t", "Accept", 1));
  }
};

TEST(ObjectListingTest, BlockThatFailsHalfWayKeepsWhatWasPrinted) {
  CaptureOutput output;
  const auto object = WithTraits(
      Composite(Named{"a", Por::Testing::DWord(1)}, Named{"b", std::make_unique<FailingUnit>()}),
      Named{"PrimaryKey", Guid(CountingGuid())});
  try {
    ReportReader().OnObject(*object);
    ADD_FAILURE() << "the unit's error must pass out";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x77u);
  }
  // The text stops after the last good child: no line for b, no closing tag and no blank line, so
  // a failure leaves the block open.
  EXPECT_EQ(output.Text(),
            "<object id=\"03020100-0504-0706-0809-0A0B0C0D0E0F\">\n"
            "  Root (Composite)\n"
            "    [PrimaryKey (Common::Guid) = 03020100-0504-0706-0809-0A0B0C0D0E0F]\n"
            "    a (j) = 1\n");
}

TEST(ObjectListingTest, CreatedAndDeletedBlocks) {
  const FixedClock clock;
  CaptureOutput output;
  ObjectReader reader(clock);
  reader.OnCreated(*Pump(u"pump"));
  reader.OnDeleted(*Guid(CountingGuid()));
  EXPECT_EQ(output.Text(),
            "<created id=\"03020100-0504-0706-0809-0A0B0C0D0E0F\" time=\"1/2/24, 3:04:05 PM\">\n"
            "  Root (Composite)\n"
            "    [PrimaryKey (Common::Guid) = 03020100-0504-0706-0809-0A0B0C0D0E0F]\n"
            "    Name (Common::String) = pump\n"
            "</created>\n"
            "\n"
            "<deleted id=\"03020100-0504-0706-0809-0A0B0C0D0E0F\" time=\"1/2/24, 3:04:05 PM\">\n"
            "  Root (Common::Guid) = 03020100-0504-0706-0809-0A0B0C0D0E0F\n"
            "</deleted>\n"
            "\n");
}

TEST(ObjectListingTest, UpdatedBlockIndentsKeyAndDiffByFour) {
  const FixedClock clock;
  CaptureOutput output;
  // The id comes from the key unit, as the diff carries no PrimaryKey here. Root stands at four
  // spaces instead of the two of a created block, and Name at six instead of four.
  ObjectReader(clock).OnUpdated(*Guid(CountingGuid()), *Composite(Named{"Name", Str(u"valve")}));
  EXPECT_EQ(output.Text(),
            "<updated id=\"03020100-0504-0706-0809-0A0B0C0D0E0F\" time=\"1/2/24, 3:04:05 PM\">\n"
            "  <key>\n"
            "    Root (Common::Guid) = 03020100-0504-0706-0809-0A0B0C0D0E0F\n"
            "  </key>\n"
            "  <diff>\n"
            "    Root (Composite)\n"
            "      Name (Common::String) = valve\n"
            "  </diff>\n"
            "</updated>\n"
            "\n");
}

TEST(ObjectListingTest, KeylessObjectLeavesNoText) {
  const auto keyless = Composite(Named{"Name", Str(u"orphan")});
  CaptureOutput output;
  try {
    ReportReader().OnObject(*keyless);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Dml::ERROR_OBJECT_KEY_NOT_FOUND);
  }
  try {
    // The temporary clock lasts until the end of the full expression, which covers the call; a
    // reader kept in a variable needs a clock that lives as long.
    ObjectReader(FixedClock()).OnCreated(*keyless);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Dml::ERROR_OBJECT_KEY_NOT_FOUND);
  }
  EXPECT_EQ(output.Text(), "");
}

TEST(ObjectListingTest, KeylessObjectIsMissingBetweenItsNeighbours) {
  CaptureOutput output;
  ReportReader reader;
  Dml::DeliverReport({Pump(u"first"), Composite(Named{"Name", Str(u"orphan")}), Pump(u"last")},
                     reader);
  const std::string text = output.Text();
  // The match runs from the end of the first block into the next header, which proves that not
  // even an opening tag was written for the object in between.
  EXPECT_NE(text.find("= first\n</object>\n\n<object id="), std::string::npos);
  EXPECT_NE(text.find("= last\n</object>\n\n"), std::string::npos);
  EXPECT_EQ(text.find("orphan"), std::string::npos);
}

TEST(FormatEventHeaderTest, PiecesInOrder) {
  EXPECT_EQ(FormatEventHeader("created", kId, FixedClock()),
            std::string("<created id=\"") + kId + "\" time=\"1/2/24, 3:04:05 PM\">");
}

TEST(FormatEventHeaderTest, SystemClockStampsTheMomentOfPrinting) {
  const std::string first = SystemClock().TimeText();
  // The text shows whole seconds, so the pause has to exceed one second for the two texts to
  // differ wherever in a second the first one falls.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string second = SystemClock().TimeText();
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(FormatEventHeader("deleted", kId).rfind("<deleted id=\"", 0), 0u);
}

// Formats a time as its seconds and the number of the call, so that a kept text shows.
class CountingFormat : public Common::TimeFormat {
 public:
  explicit CountingFormat(int& calls) : calls_(calls) {}
  uint32_t Format(const Common::DateTime& value, std::u16string& out) const override {
    ++calls_;
    out =
        Common::Utf8ToUtf16(std::to_string(value.GetEpochSeconds()) + "#" + std::to_string(calls_));
    return static_cast<uint32_t>(out.size());
  }
  int Parse(std::u16string_view, Common::DateTime&) const override { return -1; }

 private:
  // Borrowed from the test, which reads the count while the cache owns the formatter, so the
  // counter must outlive the cache. As a reference it can be raised from the const Format.
  int& calls_;
};

Common::DateTime At(int64_t seconds, uint32_t milliseconds = 0) {
  // Milliseconds become nanoseconds: 999 gives 999000000. The product is 32 bits wide, so an
  // argument above 4294 would wrap.
  return Common::DateTime(Common::DateTime::kLocal, seconds, milliseconds * 1000000);
}

TEST(TimeTextCacheTest, FormatsOncePerSecondAndAgainForAnyOtherSecond) {
  int calls = 0;
  TimeTextCache texts(std::make_unique<CountingFormat>(calls));
  constexpr int64_t kNoon = 1718798400;  // a full hour, so that the cases below change one field
  // The order of the rows matters, as they share one cache and each call number rests on the rows
  // before it. Going back to the earlier second costs a third call, which shows that the text
  // before the last is not kept.
  const struct {
    Common::DateTime at;
    const char* text;
  } cases[] = {
      {At(kNoon), "1718798400#1"},
      {At(kNoon, 999), "1718798400#1"},  // the same second
      {At(kNoon + 1), "1718798401#2"},   // the next one
      {At(kNoon + 1, 500), "1718798401#2"},
      {At(kNoon), "1718798400#3"},          // a clock set back: the earlier second again
      {At(kNoon + 60), "1718798460#4"},     // same second of another minute
      {At(kNoon + 3600), "1718802000#5"},   // another hour
      {At(kNoon + 86400), "1718884800#6"},  // another day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(texts.Text(c.at), c.text);
  }
  EXPECT_EQ(calls, 6);
  // An invalid time has no text, and the next valid one is formatted anew.
  EXPECT_EQ(texts.Text(At(Common::DateTime::kInvalidSeconds)), "");
  // The same time as the last row, yet formatted again: the invalid time has discarded the kept
  // text. The number is 7 and not 8, so the invalid time never reached the formatter.
  EXPECT_EQ(texts.Text(At(kNoon + 86400)), "1718884800#7");
}

TEST(TimeTextCacheTest, TextsAreTheFormattersOwn) {
  TimeTextCache texts(Common::CreateTimeFormat(0, 2));
  const std::unique_ptr<Common::TimeFormat> format = Common::CreateTimeFormat(0, 2);
  const Common::DateTime now = Common::DateTime::Now();
  const int64_t seconds = now.GetEpochSeconds();
  // The first three share one second and so exercise the kept text; half a day later minutes and
  // seconds are equal but the hour is not, and 183 days either way changes the date.
  for (const Common::DateTime& at :
       {now, At(seconds, 1), At(seconds, 999), At(seconds + 1), At(seconds + 43200),
        At(seconds + 86400 * 183), At(seconds - 86400 * 183)}) {
    std::u16string expected;
    format->Format(at, expected);
    EXPECT_EQ(texts.Text(at), Common::Utf16ToUtf8(expected));
  }
}

}  // namespace
}  // namespace Tarnwick
