// Error order: codes, causes, parameter lists and the three parameter tiers.
#include "enterprise/common/por/compare_errors.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/common/line_tag.h"

namespace Por::Util {
namespace {

// Runs CompareErrors over one table of error pairs and checks whether it answers -1, 0 or 1. Small
// builders supply the errors: some carry a numeric parameter, some a cause, and some a record
// whose kind table is defined here. That kind answers for the parameter "p" according to a tier
// stored in the record, which steers CompareParameter into its UTF-16, 8-bit or number branch
// without needing a different real error for each.
Common::LineTag Tag(uint32_t line) { return Common::MakeLineTag("test/errors", "Test", line); }

// A record kind with one parameter "p" held as UTF-16 text, 8-bit text or not at all (then
// numbers answer 0); the record's message field holds the parameter's tier.
enum Tier : uint64_t { kWide = 1, kNarrow = 2 };

// The cast is valid only because WithParameter allocates a MessageRecord for every record that
// carries this kind.
uint64_t TierOf(const Common::ErrorRecord* r) {
  return static_cast<const Common::MessageRecord*>(r)->message;
}
const char16_t* Wide(const Common::ErrorRecord* r, const char* name) {
  return TierOf(r) == kWide && std::strcmp(name, "p") == 0 ? u"value" : nullptr;
}
const char* Narrow(const Common::ErrorRecord* r, const char* name) {
  if (TierOf(r) == kNarrow && std::strcmp(name, "p") == 0) return "value";
  return Common::ErrorKinds::ModuleOnly(r, name);
}
// The comparison stops at the last comma, so "p" is compared while "$module" merely closes the
// list.
const char* Names(const Common::ErrorRecord*) { return "p,$module"; }
void NoMessage(const Common::ErrorRecord*, std::u16string& out) { out.clear(); }

// The entries are positional and must follow the member order of ErrorRecordKind. Records keep
// just the address of this table, so it has static storage and outlives the errors of the test.
const Common::ErrorRecordKind kParameterKind = {Common::ErrorKinds::Destroy,
                                                Common::ErrorKinds::Clone,
                                                NoMessage,
                                                Common::ErrorKinds::NoNumber,
                                                Narrow,
                                                Wide,
                                                Names};

// The trailing () zeroes the allocated bytes, so fields not assigned below, the cause among them,
// read as zero and CompareErrors finds no further level. The finished record is handed to the
// returned Error, so nothing is deleted here.
Common::Error WithParameter(unsigned code, uint64_t tier) {
  auto* record =
      reinterpret_cast<Common::MessageRecord*>(new uint8_t[sizeof(Common::MessageRecord)]());
  record->code = code;
  record->kind = &kParameterKind;
  record->sizeOrErrno = sizeof(Common::MessageRecord);
  record->message = tier;
  return Common::Error::Adopt(record);
}

Common::Error Level(unsigned code, uint64_t level) {
  return Common::MakeTraceLevelError(code, u"message", Tag(__LINE__), level);
}

Common::Error Posix(int errnoValue) {
  Common::Error error;
  Common::AddPosixError(error, errnoValue);
  return error;
}

Common::Error WithCause(Common::Error error, const Common::Error& cause) {
  error.SetCause(cause);
  return error;
}

// Two rows show the precedence best. In "causes decide before parameters" the levels 2 and 13
// alone would give 1, but the causes' codes 5 and 6 are reached first and give -1. With the 8-bit
// text on the left and UTF-16 on the right, the UTF-16 tier is asked first, so the left side
// counts as lacking the parameter and orders first. For plain numbers the right side minus the
// left decides: 13 - 2 = 11 gives 1.
TEST(CompareErrorsTest, Table) {
  const Common::Error success;
  const Common::Error one(1, Tag(1));
  const struct {
    const char* what;
    Common::Error left;
    Common::Error right;
    int32_t expected;
  } cases[] = {
      {"two successes", success, success, 0},
      {"success against code 1", success, one, -1},
      {"code 1 against success", one, success, 1},
      {"codes", Common::Error(0xfa000a, Tag(2)), Common::Error(0xfa000b, Tag(3)), -1},
      {"messages and call sites do not count", Common::Error(7, u"left", Tag(4)),
       Common::Error(7, "right", Tag(5)), 0},
      {"a cause against none", WithCause(Common::Error(7, Tag(6)), Common::Error(5, Tag(7))),
       Common::Error(7, Tag(8)), 1},
      {"causes decide before parameters", WithCause(Level(7, 2), Common::Error(5, Tag(9))),
       WithCause(Level(7, 13), Common::Error(6, Tag(10))), -1},
      {"a longer parameter list orders after", Posix(2), Common::Error(0xfff1, Tag(11)), 1},
      {"a shorter parameter list orders first", Common::Error(0xfff1, Tag(12)), Posix(2), -1},
      {"posix codes: the larger errno orders first", Posix(2), Posix(13), 1},
      {"numbers: the larger orders first", Level(7, 2), Level(7, 13), 1},
      {"numbers swapped", Level(7, 13), Level(7, 2), -1},
      {"equal numbers", Level(7, 5), Level(7, 5), 0},
      {"names compare bytewise", Level(7, 1), WithParameter(7, 0), -1},
      {"UTF-16 parameter on the left only", WithParameter(7, kWide), WithParameter(7, 0), 1},
      {"UTF-16 parameter on the right only", WithParameter(7, kNarrow), WithParameter(7, kWide),
       -1},
      {"8-bit parameter on the left only", WithParameter(7, kNarrow), WithParameter(7, 0), 1},
      {"equal UTF-16 parameters", WithParameter(7, kWide), WithParameter(7, kWide), 0},
  };
  for (const auto& c : cases) {
    // All rows share this one expectation, so the label is what tells a failing row apart.
    EXPECT_EQ(CompareErrors(c.left, c.right), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace Por::Util
