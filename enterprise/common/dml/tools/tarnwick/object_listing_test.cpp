// Tests of the listing blocks that the tool's readers write to standard output.
#include "enterprise/common/dml/tools/tarnwick/object_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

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

constexpr char kId[] = "03020100-0504-0706-0809-0A0B0C0D0E0F";

// Collects what is written to standard output while it lives.
class CaptureOutput {
 public:
  CaptureOutput() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CaptureOutput() { std::cout.rdbuf(previous_); }
  std::string Text() const { return text_.str(); }

 private:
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
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string second = SystemClock().TimeText();
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(FormatEventHeader("deleted", kId).rfind("<deleted id=\"", 0), 0u);
}

}  // namespace
}  // namespace Tarnwick
