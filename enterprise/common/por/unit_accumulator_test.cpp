// The unit accumulator: building, merging into existing properties, and the malformed sequences
// that must raise instead of touching a missing unit.
#include "enterprise/common/por/unit_accumulator.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/common/utf.h"
#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"

namespace Por::Util {
namespace {

using namespace Testing;

// Runs a description given as words: N (Nil), D:<n> (DWord), S:<text> (String), A (Array),
// C (Composite), P:<name>, T:<name>, E (End).
void Play(UnitBuilder& builder, const std::string& script) {
  std::istringstream words(script);
  std::string word;
  while (words >> word) {
    const std::string arg = word.size() > 2 ? word.substr(2) : std::string();
    switch (word[0]) {
      case 'N':
        builder.Nil();
        break;
      case 'D':
        builder.DWord(static_cast<unsigned>(std::stoul(arg)));
        break;
      case 'S':
        builder.String(Common::Utf8ToUtf16(arg));
        break;
      case 'A':
        builder.Array();
        break;
      case 'C':
        builder.Composite();
        break;
      case 'P':
        builder.Property(NameKey(Common::Utf8ToUtf16(arg).c_str()));
        break;
      case 'T':
        builder.Trait(NameKey(Common::Utf8ToUtf16(arg).c_str()));
        break;
      case 'E':
        builder.End();
        break;
      default:
        FAIL() << "bad word " << word;
    }
  }
}

// Makes what the in-memory factory makes, but is not that factory: the accumulator then goes
// through the factory's calls instead of making the holders itself.
struct DerivedFactory : Construction::InMemoryUnitFactory {};

// Both ways of building must give the same units and the same errors.
std::vector<const Construction::UnitFactory*> BothFactories() {
  static const DerivedFactory derived;
  return {&Factory(), &derived};
}

// The result of a description, as its walk events, or "null"; "differs" when the two ways of
// building disagree.
std::string Build(const std::string& script) {
  std::vector<std::string> results;
  for (const Construction::UnitFactory* factory : BothFactories()) {
    UnitAccumulator accumulator(*factory);
    Play(accumulator, script);
    const UnitPtr unit = accumulator.GetUnit();
    results.push_back(unit ? Describe(*unit) : "null");
  }
  return results[0] == results[1] ? results[0] : "differs: " + results[0] + " / " + results[1];
}

TEST(UnitAccumulatorTest, BuildsDescriptions) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"C P:a D:1 E E", "Begin Composite Property(a) Begin DWord(1) End End"},
      {"C P:a D:1 E T:t S:x E E",
       "Begin Composite Property(a) Begin DWord(1) End Trait(t) Begin String(x) End End"},
      {"C P:a D:1 E", "null"},
      {"D:1 D:2 E", "Begin DWord(1) End"},
      {"A D:1 E D:2 E E", "Begin Array Begin DWord(1) End Begin DWord(2) End End"},
      {"D:5 T:t S:x E E", "Begin DWord(5) Trait(t) Begin String(x) End End"},
      {"D:5 T:t S:x E T:t S:y E E",
       "Begin DWord(5) Trait(t) Begin String(x) End Trait(t) Begin String(y) End End"},
      {"D:1 E D:2 E", "Begin DWord(2) End"},
      {"E", "null"},
      {"D:1 E E", "null"},
      {"N D:4 E", "Begin DWord(4) End"},
      // The second value opens an element frame that its End closes and drops.
      {"C P:a D:1 D:2 E E E", "Begin Composite Property(a) Begin DWord(1) End End"},
      {"A A D:1 E E E", "Begin Array Begin Array Begin DWord(1) End End End"},
      // Properties nested in properties, out of name order, their values with traits.
      {"C P:b C P:y S:v T:t D:1 E E P:x N E E P:a A D:2 E E E",
       "Begin Composite Property(a) Begin Array Begin DWord(2) End End Property(b) Begin "
       "Composite Property(x) Begin Nil End Property(y) Begin String(v) Trait(t) Begin DWord(1) "
       "End End End End"},
      // A property replaced by a later one of the same name, and a Nil one by a value.
      {"C P:a S:x E P:b N D:4 E E",
       "Begin Composite Property(a) Begin String(x) End Property(b) "
       "Begin DWord(4) End End"},
  };
  for (const auto& c : cases) EXPECT_EQ(Build(c.script), c.expected) << c.script;
}

TEST(UnitAccumulatorTest, MergesIntoExistingProperties) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      // Assigned in place: the property keeps its trait.
      {"C P:a D:1 T:t N E E P:a D:2 E E",
       "Begin Composite Property(a) Begin DWord(2) Trait(t) Begin Nil End End End"},
      {"C P:a C P:x D:1 E E P:a C P:y D:2 E E E",
       "Begin Composite Property(a) Begin Composite Property(x) Begin DWord(1) End Property(y) "
       "Begin DWord(2) End End End"},
      {"C P:a A D:1 E D:2 E E P:a A D:5 E D:6 E D:7 E E E",
       "Begin Composite Property(a) Begin Array Begin DWord(5) End Begin DWord(6) End Begin "
       "DWord(7) End End End"},
      {"C P:a A D:1 E D:2 E E P:a A D:5 E E E",
       "Begin Composite Property(a) Begin Array Begin DWord(5) End Begin DWord(2) End End End"},
      {"C P:a A C P:x D:1 E E E P:a A C P:y D:2 E E E E",
       "Begin Composite Property(a) Begin Array Begin Composite Property(x) Begin DWord(1) End "
       "Property(y) Begin DWord(2) End End End End"},
      {"C P:a N E P:a D:3 E E", "Begin Composite Property(a) Begin DWord(3) End End"},
      {"C P:a N E P:a C P:x D:1 E E E",
       "Begin Composite Property(a) Begin Composite Property(x) Begin DWord(1) End End End"},
      // An array given to a property of another kind: elements are dropped.
      {"C P:a D:1 E P:a A D:2 E E E", "Begin Composite Property(a) Begin DWord(1) End End"},
  };
  for (const auto& c : cases) EXPECT_EQ(Build(c.script), c.expected) << c.script;
}

TEST(UnitAccumulatorTest, MergeOfAnotherKindRaisesAndLeavesTheFrameOpen) {
  const struct {
    const char* prefix;
    const char* rest;
    const char* expected;
  } cases[] = {
      {"C P:a D:1 E P:a S:x", "E E", "Begin Composite Property(a) Begin DWord(1) End End"},
      // The element frame was pushed before the merge failed, so it needs its End.
      {"C P:a A D:1 E E P:a A S:x", "E E E",
       "Begin Composite Property(a) Begin Array Begin DWord(1) End End End"},
  };
  for (const auto& c : cases) {
    for (const Construction::UnitFactory* factory : BothFactories()) {
      UnitAccumulator accumulator(*factory);
      const Raised r = RaisedBy([&] { Play(accumulator, c.prefix); });
      ASSERT_TRUE(r.module) << c.prefix;
      EXPECT_EQ(r.error.GetCode(), 0xfa0011u) << c.prefix;
      Play(accumulator, c.rest);
      const UnitPtr unit = accumulator.GetUnit();
      ASSERT_NE(unit, nullptr) << c.prefix;
      EXPECT_EQ(Describe(*unit), c.expected) << c.prefix;
    }
  }
}

TEST(UnitAccumulatorTest, ResultIsHandedOverOnce) {
  UnitAccumulator accumulator(Factory());
  Play(accumulator, "C P:a D:1 E");
  EXPECT_EQ(accumulator.GetUnit(), nullptr);
  EXPECT_EQ(accumulator.Depth(), 0u);
  Play(accumulator, "E");
  EXPECT_NE(accumulator.GetUnit(), nullptr);
  EXPECT_EQ(accumulator.GetUnit(), nullptr);
}

TEST(UnitAccumulatorTest, MalformedSequencesRaise) {
  const std::string structure = "POR: Object internal structure mismatch.";
  const struct {
    const char* script;
    unsigned code;
    std::string message;
  } cases[] = {
      {"C P:a E", 0xfa000b, "POR: Null units are forbidden."},
      {"D:5 T:t E", 0xfa000b, "POR: Null units are forbidden."},
      {"D:1 P:a", 0xfa000a, MismatchText("composite", "dword")},
      {"A P:a", 0xfa000a, MismatchText("composite", "array")},
      // No unit to look the property up in, or to carry the trait.
      {"P:a", 0xfa000a, structure},
      {"C P:a P:b", 0xfa000a, structure},
      {"T:t", 0xfa000a, structure},
      {"C P:a T:t", 0xfa000a, structure},
      {"D:5 T:t T:u", 0xfa000a, structure},
      // A second value for a Nil that keeps its frame.
      {"D:5 T:t N D:1", 0xfa000a, structure},
      {"A N D:1", 0xfa000a, structure},
      {"C P:a N E P:a A D:1", 0xfa000a, structure},
      {"C P:a A N E E P:a A N D:1", 0xfa000a, structure},
  };
  for (const auto& c : cases) {
    for (const Construction::UnitFactory* factory : BothFactories()) {
      UnitAccumulator accumulator(*factory);
      const Raised r = RaisedBy([&] { Play(accumulator, c.script); });
      ASSERT_TRUE(r.raised) << c.script;
      EXPECT_EQ(r.error.GetCode(), c.code) << c.script;
      EXPECT_EQ(MessageOf(r.error), c.message) << c.script;
      // Closing everything that is still open is safe afterwards.
      while (accumulator.Depth() > 0) {
        RaisedBy([&] { accumulator.End(); });
      }
    }
  }
}

TEST(UnitAccumulatorTest, StructureErrorRecord) {
  UnitAccumulator accumulator(Factory());
  const Raised r = RaisedBy([&] { accumulator.Trait("t"); });
  ASSERT_TRUE(r.module);
  const Common::ErrorRecord* record = r.error.GetRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->file, "enterprise/common/por/unit_accumulator");
  EXPECT_STREQ(record->function, "Trait");
  EXPECT_EQ(record->kind->GetNumberParam(record, "TraceLevel"), 1u);
}

TEST(UnitAccumulatorTest, DestroysOpenFramesAndAnUntakenResult) {
  std::vector<std::string> log;
  struct LoggingFactory : Construction::InMemoryUnitFactory {
    std::unique_ptr<Construction::Unit> CreateNil() const override {
      return std::make_unique<LoggingUnit>("nil" + std::to_string(++made), log);
    }
    std::vector<std::string>* log = nullptr;
    mutable int made = 0;
  } factory;
  factory.log = &log;
  {
    UnitAccumulator accumulator(factory);
    Play(accumulator, "N E A N");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"nil2", "nil1"}));
}

}  // namespace
}  // namespace Por::Util
