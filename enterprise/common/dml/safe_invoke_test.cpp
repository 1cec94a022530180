// Tests of the delivery loops and the tracing of reader failures.
#include "enterprise/common/dml/safe_invoke.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/test_readers.h"
#include "enterprise/common/dml/trace_capture.h"

namespace Dml {
namespace {

using Testing::Text;
using ViewManagement::ViewUpdate;
using Units = std::vector<std::shared_ptr<const Por::View::Unit>>;

// A null `key` or `diff` leaves that unit unset, which is how the tests build incomplete updates:
// Update(1, u"k") is an updated object without its difference.
ViewUpdate Update(uint32_t type, const char16_t* key, const char16_t* diff = nullptr) {
  ViewUpdate update;
  update.Type = type;
  if (key) update.Key = Text(key);
  if (diff) update.PackedUpdate = Text(diff);
  return update;
}

TEST(GetBaseErrorTest, IsTheFixedCallbackError) {
  const Common::Error base = GetBaseError();
  EXPECT_EQ(base.GetCode(), ERROR_CALLBACK_EXCEPTION);
  EXPECT_EQ(base.GetRecord()->Message(), u"Exception from callback.");
  // The tag is part of what is fixed here: file, function and line are compared with literals, so
  // moving GetBaseError within its source must not change them.
  const Common::LineTag tag = base.GetRecord()->Tag();
  EXPECT_STREQ(tag.file, "enterprise/common/dml/safe_invoke");
  EXPECT_STREQ(tag.function, "GetBaseError");
  EXPECT_EQ(tag.line, 28u);
}

TEST(DeliverUpdatesTest, DeliversByTypeAndSkipsOthersSilently) {
  Testing::TraceCapture capture;
  Testing::RecordingSubscriptionReader reader;
  // Types 3 and 7 stand between and after the valid ones, to show that an unknown Type neither
  // ends the loop nor leaves a trace. Type 3 even carries both units, so it is the Type alone that
  // rules it out.
  DeliverUpdates({Update(0, u"a"), Update(3, u"x", u"y"), Update(1, u"b", u"diff"), Update(2, u"c"),
                  Update(7, u"z")},
                 reader);
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"created a", "updated b diff", "deleted c"}));
  EXPECT_TRUE(capture.traces.empty());
}

TEST(DeliverReportTest, ReaderFailureIsTracedAndTheNextObjectFollows) {
  Testing::TraceCapture capture;
  Testing::RecordingReportReader reader;
  // The reader throws on "bad" and makes no record of it; "c" is still delivered by the same loop.
  DeliverReport(Units{Text(u"a"), Text(u"bad"), Text(u"c")}, reader);
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"object a", "object c"}));
  ASSERT_EQ(capture.traces.size(), 1u);
  EXPECT_EQ(capture.traces[0].first, Common::TraceDebug);
  const Common::Error& traced = capture.traces[0].second;
  EXPECT_EQ(traced.GetCode(), ERROR_CALLBACK_EXCEPTION);
  // The outer error is the callback error and the reader's 0x77 sits one level below, so the cause
  // must exist before its code is read.
  ASSERT_NE(traced.GetRecord()->cause, nullptr);
  EXPECT_EQ(traced.GetRecord()->cause->code, 0x77u);
}

TEST(DeliverUpdatesTest, ReaderFailureIsTracedAndTheNextUpdateFollows) {
  Testing::TraceCapture capture;
  Testing::RecordingSubscriptionReader reader;
  // The failing update is a created one and the next a deleted one, so the loop must go on across
  // different operations.
  DeliverUpdates({Update(0, u"bad"), Update(2, u"c")}, reader);
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"deleted c"}));
  ASSERT_EQ(capture.traces.size(), 1u);
  EXPECT_EQ(capture.traces[0].second.GetCode(), ERROR_CALLBACK_EXCEPTION);
}

TEST(DeliverLoopsTest, OtherExceptionsEndTheLoop) {
  Testing::RecordingReportReader reports;
  // The loops catch Common::Error and nothing else, so the std::runtime_error raised for "std"
  // leaves DeliverReport before "b" is reached. The empty record confirms that.
  EXPECT_THROW(DeliverReport(Units{Text(u"std"), Text(u"b")}, reports), std::runtime_error);
  EXPECT_TRUE(reports.calls.empty());
  Testing::RecordingSubscriptionReader updates;
  EXPECT_THROW(DeliverUpdates({Update(2, u"std"), Update(2, u"b")}, updates), std::runtime_error);
  EXPECT_TRUE(updates.calls.empty());
}

// Reply items that could not be read arrive as null units: skipped, with a warning each.
TEST(DeliverLoopsTest, NullUnitsAreSkippedWithAWarning) {
  Testing::TraceCapture capture;
  Testing::RecordingReportReader reports;
  DeliverReport(Units{Text(u"a"), nullptr, Text(u"c")}, reports);
  EXPECT_EQ(reports.calls, (std::vector<std::string>{"object a", "object c"}));

  Testing::RecordingSubscriptionReader updates;
  // Four updates lack a unit they need: Type 0 its Key, the first Type 1 its PackedUpdate, the
  // second Type 1 its Key, and Type 2 its Key. The complete one at the end shows that the loop ran
  // through.
  DeliverUpdates({Update(0, nullptr), Update(1, u"k", nullptr), Update(1, nullptr, u"d"),
                  Update(2, nullptr), Update(2, u"last")},
                 updates);
  EXPECT_EQ(updates.calls, (std::vector<std::string>{"deleted last"}));

  // One warning from the report and four from the updates, caught by the same capture.
  ASSERT_EQ(capture.traces.size(), 5u);
  for (const auto& [level, error] : capture.traces) {
    EXPECT_EQ(level, Common::TraceWarning);
    EXPECT_EQ(error.GetCode(), ERROR_MISSING_ARGUMENT);
  }
}

}  // namespace
}  // namespace Dml
