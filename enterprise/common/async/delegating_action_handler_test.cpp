// The delegating handler, the failure clean-up handler and the tracing result collector.
#include "enterprise/common/async/delegating_action_handler.h"

#include <gtest/gtest.h>

#include "enterprise/common/async/barrier_debug_tracer.h"
#include "enterprise/common/async/test_support.h"

namespace Async {
namespace {

using Testing::MakeFailure;
using Testing::RecordingHandler;
using Testing::TraceRecorder;

// Replaces the default pass-through with a transform that throws for whatever result comes in, so
// Completed has to take its error path.
class ThrowingTransform : public DelegatingActionHandler {
 public:
  using DelegatingActionHandler::DelegatingActionHandler;
  Common::Error TransformResult(const Common::Error&) override { throw MakeFailure(0x777); }
};

TEST(DelegatingActionHandlerTest, ForwardsTheResultUnchangedByDefault) {
  // Success and failure both go through, since the default transform returns its argument whatever
  // the outcome.
  for (const Common::Error& result : {Common::Error(Common::NoError), MakeFailure()}) {
    RecordingHandler target;
    DelegatingActionHandler handler(&target);
    handler.Completed(result);
    ASSERT_EQ(target.Count(), 1);
    EXPECT_EQ(target.Last().GetCode(), result.GetCode());
  }
}

TEST(DelegatingActionHandlerTest, AThrowingTransformForwardsItsErrorWithTheResultAsCause) {
  RecordingHandler target;
  ThrowingTransform handler(&target);
  // The incoming 0x1234 never reaches the target as the outer code: the transform throws 0x777,
  // which is forwarded with 0x1234 hung below it as the cause.
  handler.Completed(MakeFailure(0x1234));
  ASSERT_EQ(target.Count(), 1);
  const Common::Error last = target.Last();
  EXPECT_EQ(last.GetCode(), 0x777u);
  ASSERT_NE(last.GetRecord()->cause, nullptr);
  EXPECT_EQ(last.GetRecord()->cause->code, 0x1234u);
}

TEST(DelegatingActionHandlerTest, ANullTargetIsAnAssertionAndNothingIsForwarded) {
  // The recorder is shared through Get, so entries left by earlier tests would upset the count
  // below.
  TraceRecorder::Get().Clear();
  DelegatingActionHandler handler(nullptr);
  handler.Completed(MakeFailure());
  const std::vector<std::string> assertions = TraceRecorder::Get().Assertions();
  ASSERT_EQ(assertions.size(), 1u);
  // The whole text is compared, so the expression, the source name and the number 61 must stay as
  // the handler reports them.
  EXPECT_EQ(assertions[0],
            Testing::AssertionText("Handler || !\"Invalid Delegating Action Handler state.\"",
                                   "enterprise/common/async/delegating_action_handler", 61));
}

TEST(DelegatingActionHandlerTest, TheFailureHandlerCleansUpOnFailureOnly) {
  struct Case {
    Common::Error result;
    int cleanUps;
  };
  // Success must leave the counter at 0 and failure 0x55 must raise it to 1, yet both results
  // reach the target with their code unchanged.
  for (const Case& c : {Case{Common::NoError, 0}, Case{MakeFailure(0x55), 1}}) {
    RecordingHandler target;
    int cleanUps = 0;
    // The handler stores its own copy of the lambda; capturing by reference lets that copy count
    // in the local variable.
    auto cleanUp = [&cleanUps] { ++cleanUps; };
    Detail::CustomActionFailureHandler<decltype(cleanUp)> handler(&target, cleanUp);
    handler.Completed(c.result);
    EXPECT_EQ(cleanUps, c.cleanUps);
    ASSERT_EQ(target.Count(), 1);
    EXPECT_EQ(target.Last().GetCode(), c.result.GetCode());
  }
}

TEST(BarrierDebugTracerTest, TracesFailuresAtDebugLevelOnly) {
  TraceRecorder::Get().Clear();
  BarrierDebugTracer tracer;
  tracer.Accumulate(nullptr, Common::NoError);
  tracer.Accumulate(nullptr, MakeFailure(0x99));
  const std::vector<Testing::TracedError> errors = TraceRecorder::Get().Errors();
  // Two results went in, so a count of one shows that the success left no trace and that the entry
  // is the 0x99 failure.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, 1);
  EXPECT_EQ(errors[0].error.GetCode(), 0x99u);
}

}  // namespace
}  // namespace Async
