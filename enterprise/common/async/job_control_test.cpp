// The job control: its transition table, every transition through scripted runs, the stray calls
// that must change nothing, owners, and the failures of Execute and of the target.
#include "enterprise/common/async/job_control.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/common/catalogue.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/async/test_support.h"

namespace Async {
namespace {

using Testing::AssertionText;
using Testing::MakeFailure;
using Testing::MakeTestCanceled;
using Testing::ManualAction;
using Testing::ManualJob;
using Testing::RecordingHandler;
using Testing::TraceRecorder;

// Compared as whole text with the file field of error records and inside assertion messages, so it
// has to equal the name reported there, which carries no extension.
constexpr char kSource[] = "enterprise/common/async/job_control";

// Checks the table from both sides: the 26 listed pairs must be accepted and the other pairs of
// the 12 by 12 grid, 118 of them, must be refused. Adding a transition to the job control means
// adding its pair here, or this test fails.
TEST(JobControlTableTest, AllowsExactlyTheTwentySixChanges) {
  const std::set<std::pair<uint64_t, uint64_t>> allowed = {
      {0, 1}, {0, 2},  {0, 3},  {0, 10}, {1, 8},  {1, 10}, {2, 5},  {2, 10}, {3, 4},
      {3, 5}, {3, 6},  {3, 10}, {4, 3},  {4, 10}, {5, 3},  {5, 10}, {6, 4},  {6, 7},
      {7, 3}, {7, 10}, {8, 4},  {8, 9},  {9, 3},  {9, 10}, {10, 0}, {10, 3}};
  // The upper bound goes one past the highest state in the list. 11 appears in no pair, so a
  // change to or from it must be refused, as must a change from a state to itself.
  for (uint64_t from = 0; from < 12; ++from) {
    for (uint64_t to = 0; to < 12; ++to) {
      EXPECT_EQ(JobControl::IsAllowed(from, to), allowed.count({from, to}) == 1)
          << from << " -> " << to;
    }
  }
}

// What one step of a scripted run does, and the state it must leave.
enum class Op { kSucceed, kFail, kCompleteCanceled, kCancel, kThrow };

// The state is read straight after the operation, from wherever the step runs. Steps inside
// Execute or inside the sub-job's Cancel therefore see intermediate states that are gone once the
// outer call returns.
struct Step {
  Op op;
  uint64_t stateAfter;  // not checked for kThrow
};

// How the target's result must look.
struct Expected {
  // Always compared; 0 stands for success, as in the cases that end with kSucceed.
  unsigned code;
  // Leaving this at 0 skips the check; it does not demand that the result has no cause.
  unsigned causeCode = 0;          // the code of the first cause, 0: none checked
  const char* function = nullptr;  // the first record's function, null: not checked
};

// One scripted run, with the fields in the order in which they take effect: steps before Perform,
// steps inside Execute, steps inside the sub-job's Cancel, then steps after Perform has returned.
// The cases fill it by position, so a new field in the middle shifts the values behind it.
struct Case {
  const char* name;
  // A case that puts steps here also declares that the action is not executed, because the test
  // derives the expected execution count from whether this list is empty.
  std::vector<Step> beforePerform;   // on the job control from the test thread
  std::vector<Step> inExecute;       // inside Execute, with the job control as handler
  bool returnsJob;                   // Execute returns a sub-job
  // Has an effect only together with returnsJob; otherwise the job control never receives the
  // sub-job and cannot cancel it.
  std::vector<Step> inSubJobCancel;  // inside the sub-job's Cancel
  uint64_t stateAfterPerform;
  // Tells synchronous delivery from late delivery: true demands exactly one result by the time
  // Perform returns, false demands none yet.
  bool deliveredInPerform;         // the target has its result when Perform returns
  std::vector<Step> afterPerform;  // from the test thread
  Expected result;
  // Besides being compared, a pending cancel here makes the test start one more run to see that
  // cancel take effect.
  uint64_t endState;
};

// Completions go through the handler and cancels through the job control, the two ways a run is
// driven from outside. Only the completing operations use the handler.
void RunStep(const Step& step, JobControl& control, ActionHandler* handler) {
  switch (step.op) {
    case Op::kSucceed:
      handler->Completed(Common::NoError);
      break;
    case Op::kFail:
      handler->Completed(MakeFailure());
      break;
    case Op::kCompleteCanceled:
      handler->Completed(MakeTestCanceled());
      break;
    case Op::kCancel:
      control.Cancel();
      break;
    case Op::kThrow:
      // The code differs from that of kFail, so a case can tell a thrown error from a completed
      // one: 0x4242 has to show up as the cause of the result. The throw also leaves before the
      // state check below and ends the remaining steps of the list.
      throw MakeFailure(0x4242);
  }
  // A mismatch is recorded without stopping the script, so the later steps still run and the run
  // can reach its end.
  EXPECT_EQ(control.State(), step.stateAfter);
}

void RunSteps(const std::vector<Step>& steps, JobControl& control, ActionHandler* handler) {
  for (const Step& step : steps) RunStep(step, control, handler);
}

// The ASSERT checks guard the pointers used right after them. In a helper they leave only this
// function, and the calling test goes on with its own checks.
void ExpectResult(const Common::Error& result, const Expected& expected) {
  EXPECT_EQ(result.GetCode(), expected.code);
  if (expected.causeCode) {
    ASSERT_NE(result.GetRecord(), nullptr);
    ASSERT_NE(result.GetRecord()->cause, nullptr);
    EXPECT_EQ(result.GetRecord()->cause->code, expected.causeCode);
  }
  if (expected.function) {
    ASSERT_NE(result.GetRecord(), nullptr);
    EXPECT_STREQ(result.GetRecord()->function, expected.function);
  }
}

// Wider than Expected::code, yet allowed in its braced initializers: narrowing a constant
// expression is accepted when the value fits the smaller type.
constexpr uint64_t kCanceledCode = ERROR_CANCELED;

class JobControlRunTest : public testing::TestWithParam<Case> {};

// Plays one case from start to end and checks the state at each stage, the number of results, the
// result itself and that no assertion was reported. For a run that leaves a cancel pending, a
// second run shows what becomes of it.
TEST_P(JobControlRunTest, FollowsTheTable) {
  const Case& c = GetParam();
  TraceRecorder::Get().Clear();
  JobControl control;
  RecordingHandler target;
  ManualAction action;
  auto subJob = std::make_shared<ManualJob>();
  // The completion arrives while the job control is still inside its own call to the sub-job's
  // Cancel. This reentrant path is what leads to the COMPLETED_IN_CANCEL and
  // COMPLETED_IN_PERFORM_CANCEL states.
  subJob->onCancel = [&] { RunSteps(c.inSubJobCancel, control, &control); };
  if (c.returnsJob) action.job = subJob;
  action.script = [&](ActionHandler& handler) {
    // The job control hands itself to the action as the handler, so a completion from the action
    // comes back to the object that is performing it.
    EXPECT_EQ(&handler, &control);
    RunSteps(c.inExecute, control, &handler);
  };

  // Execute has not run yet, so there is no handler from the action to use; the job control itself
  // takes that place.
  RunSteps(c.beforePerform, control, &control);
  control.Perform(action, &target, nullptr);
  EXPECT_EQ(control.State(), c.stateAfterPerform);
  // Must come before the afterPerform steps, as these may deliver the result and hide a delivery
  // that came too early.
  EXPECT_EQ(target.Count(), c.deliveredInPerform ? 1 : 0);
  RunSteps(c.afterPerform, control, action.handler);

  ASSERT_EQ(target.Count(), 1);
  ExpectResult(target.Last(), c.result);
  EXPECT_EQ(control.State(), c.endState);
  // Steps before Perform consist of a cancel, which ends the run before Execute; with no such
  // steps the action runs exactly once, even when it throws.
  EXPECT_EQ(action.executions, c.beforePerform.empty() ? 1 : 0);
  // The scripted calls are all legal, repeated cancels included, so an assertion here means that
  // the job control took a proper call for a stray one.
  EXPECT_TRUE(TraceRecorder::Get().Assertions().empty());

  // A cancel that stayed pending cancels the next run before it starts.
  if (c.endState == JobControl::STATE_CANCEL_SCHEDULED_WAIT_ALL) {
    ManualAction next;
    RecordingHandler nextTarget;
    control.Perform(next, &nextTarget, nullptr);
    EXPECT_EQ(next.executions, 0);
    ASSERT_EQ(nextTarget.Count(), 1);
    ExpectResult(nextTarget.Last(), {kCanceledCode, 0, "PreventiveCancel"});
    // One pending cancel costs one run. It is used up here, so a further run would be executed
    // normally.
    EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
  }
}

using JC = JobControl;
// The code that MakeFailure() gives when called without an argument.
constexpr unsigned kFailure = 0x1234;
// Reported when Execute throws an error value; the thrown error is kept as the cause.
constexpr unsigned kPerformException = ERROR_OPERATION_EXCEPTION;

// Three rules show in the end states. A canceled result uses up the cancel and ends in
// STATE_BEGIN. A success that comes after a cancel is delivered as success, code 0, and the cancel
// stays pending for the next run. An exception from Execute replaces a result already stored and
// drops the cancel. For example, in CompletedCanceledThenThrow the states go from COMPLETED_EARLY
// to CANCEL_SCHEDULED_COMPLETED, then the throw yields kPerformException with cause 0x4242 and
// STATE_BEGIN.
const Case kCases[] = {
    {"CompletionAwaited",
     {},
     {},
     true,
     {},
     JC::STATE_RUNNING,
     false,
     {{Op::kSucceed, JC::STATE_BEGIN}},
     {0},
     JC::STATE_BEGIN},
    {"CancelAfterTheRunCancelsTheNext",
     {},
     {},
     true,
     {},
     JC::STATE_RUNNING,
     false,
     {{Op::kSucceed, JC::STATE_BEGIN}, {Op::kCancel, JC::STATE_CANCEL_SCHEDULED_WAIT_ALL}},
     {0},
     JC::STATE_CANCEL_SCHEDULED_WAIT_ALL},
    {"FailureAwaited",
     {},
     {},
     true,
     {},
     JC::STATE_RUNNING,
     false,
     {{Op::kFail, JC::STATE_BEGIN}},
     {kFailure},
     JC::STATE_BEGIN},
    {"CompletedInsideExecute",
     {},
     {{Op::kSucceed, JC::STATE_COMPLETED_EARLY}},
     false,
     {},
     JC::STATE_BEGIN,
     true,
     {},
     {0},
     JC::STATE_BEGIN},
    {"CancelBeforePerform",
     {{Op::kCancel, JC::STATE_CANCEL_SCHEDULED_WAIT_ALL}},
     {},
     false,
     {},
     JC::STATE_BEGIN,
     true,
     {},
     {kCanceledCode, 0, "PreventiveCancel"},
     JC::STATE_BEGIN},
    {"ExecuteThrows",
     {},
     {{Op::kThrow, 0}},
     false,
     {},
     JC::STATE_BEGIN,
     true,
     {},
     {kPerformException, 0x4242},
     JC::STATE_BEGIN},
    {"CancelWhileRunningThenCanceledCompletion",
     {},
     {},
     true,
     {},
     JC::STATE_RUNNING,
     false,
     {{Op::kCancel, JC::STATE_CANCELED_WAIT_COMPLETION},
      {Op::kCancel, JC::STATE_CANCELED_WAIT_COMPLETION},
      {Op::kCompleteCanceled, JC::STATE_BEGIN}},
     {kCanceledCode},
     JC::STATE_BEGIN},
    {"CancelWhileRunningWithoutSubJob",
     {},
     {},
     false,
     {},
     JC::STATE_RUNNING,
     false,
     {{Op::kCancel, JC::STATE_CANCELED_WAIT_COMPLETION}, {Op::kCompleteCanceled, JC::STATE_BEGIN}},
     {kCanceledCode},
     JC::STATE_BEGIN},
    {"CancelWhileRunningThenSuccessLeavesCancelPending",
     {},
     {},
     true,
     {},
     JC::STATE_RUNNING,
     false,
     {{Op::kCancel, JC::STATE_CANCELED_WAIT_COMPLETION},
      {Op::kSucceed, JC::STATE_CANCEL_SCHEDULED_WAIT_ALL}},
     {0},
     JC::STATE_CANCEL_SCHEDULED_WAIT_ALL},
    {"SubJobCompletesCanceledInsideItsCancel",
     {},
     {},
     true,
     {{Op::kCompleteCanceled, JC::STATE_COMPLETED_IN_CANCEL}},
     JC::STATE_RUNNING,
     false,
     {{Op::kCancel, JC::STATE_BEGIN}},
     {kCanceledCode},
     JC::STATE_BEGIN},
    {"SubJobSucceedsInsideItsCancel",
     {},
     {},
     true,
     {{Op::kSucceed, JC::STATE_COMPLETED_IN_CANCEL}},
     JC::STATE_RUNNING,
     false,
     {{Op::kCancel, JC::STATE_CANCEL_SCHEDULED_WAIT_ALL}},
     {0},
     JC::STATE_CANCEL_SCHEDULED_WAIT_ALL},
    {"CompletedThenCanceledInsideExecute",
     {},
     {{Op::kSucceed, JC::STATE_COMPLETED_EARLY},
      {Op::kCancel, JC::STATE_CANCEL_SCHEDULED_COMPLETED},
      {Op::kCancel, JC::STATE_CANCEL_SCHEDULED_COMPLETED}},
     true,
     {},
     JC::STATE_CANCEL_SCHEDULED_WAIT_ALL,
     true,
     {},
     {0},
     JC::STATE_CANCEL_SCHEDULED_WAIT_ALL},
    {"CanceledThenCompletedInsideExecute",
     {},
     {{Op::kCancel, JC::STATE_CANCEL_SCHEDULED_WAIT_ALL},
      {Op::kSucceed, JC::STATE_CANCEL_SCHEDULED_COMPLETED}},
     false,
     {},
     JC::STATE_CANCEL_SCHEDULED_WAIT_ALL,
     true,
     {},
     {0},
     JC::STATE_CANCEL_SCHEDULED_WAIT_ALL},
    {"CanceledInsideExecuteWithoutSubJob",
     {},
     {{Op::kCancel, JC::STATE_CANCEL_SCHEDULED_WAIT_ALL}},
     false,
     {},
     JC::STATE_CANCELED_WAIT_COMPLETION,
     false,
     {{Op::kCompleteCanceled, JC::STATE_BEGIN}},
     {kCanceledCode},
     JC::STATE_BEGIN},
    {"CanceledInsideExecuteSubJobCompletesLater",
     {},
     {{Op::kCancel, JC::STATE_CANCEL_SCHEDULED_WAIT_ALL}},
     true,
     {},
     JC::STATE_CANCELED_WAIT_COMPLETION,
     false,
     {{Op::kCompleteCanceled, JC::STATE_BEGIN}},
     {kCanceledCode},
     JC::STATE_BEGIN},
    {"CanceledInsideExecuteSubJobCompletesCanceledInItsCancel",
     {},
     {{Op::kCancel, JC::STATE_CANCEL_SCHEDULED_WAIT_ALL}},
     true,
     {{Op::kCompleteCanceled, JC::STATE_COMPLETED_IN_PERFORM_CANCEL}},
     JC::STATE_BEGIN,
     true,
     {},
     {kCanceledCode},
     JC::STATE_BEGIN},
    {"CanceledInsideExecuteSubJobSucceedsInItsCancel",
     {},
     {{Op::kCancel, JC::STATE_CANCEL_SCHEDULED_WAIT_ALL}},
     true,
     {{Op::kSucceed, JC::STATE_COMPLETED_IN_PERFORM_CANCEL}},
     JC::STATE_CANCEL_SCHEDULED_WAIT_ALL,
     true,
     {},
     {0},
     JC::STATE_CANCEL_SCHEDULED_WAIT_ALL},
    {"CanceledThenThrowDropsTheCancel",
     {},
     {{Op::kCancel, JC::STATE_CANCEL_SCHEDULED_WAIT_ALL}, {Op::kThrow, 0}},
     false,
     {},
     JC::STATE_BEGIN,
     true,
     {},
     {kPerformException, 0x4242},
     JC::STATE_BEGIN},
    {"CompletedThenThrowReplacesTheResult",
     {},
     {{Op::kSucceed, JC::STATE_COMPLETED_EARLY}, {Op::kThrow, 0}},
     false,
     {},
     JC::STATE_BEGIN,
     true,
     {},
     {kPerformException, 0x4242},
     JC::STATE_BEGIN},
    {"CompletedCanceledThenThrow",
     {},
     {{Op::kSucceed, JC::STATE_COMPLETED_EARLY},
      {Op::kCancel, JC::STATE_CANCEL_SCHEDULED_COMPLETED},
      {Op::kThrow, 0}},
     false,
     {},
     JC::STATE_BEGIN,
     true,
     {},
     {kPerformException, 0x4242},
     JC::STATE_BEGIN},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Runs, JobControlRunTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Follows a thrown error value through both outlets: the target receives a record describing the
// failed operation, and the same record is traced. The expected line is a literal, so a change to
// the line reported by the job control has to be repeated here.
TEST(JobControlTest, ThrowingExecuteIsDescribedAndTraced) {
  TraceRecorder::Get().Clear();
  JobControl control;
  RecordingHandler target;
  ManualAction action;
  action.script = [](ActionHandler&) { throw MakeFailure(0x4242); };
  control.Perform(action, &target, nullptr);

  const Common::Error result = target.Last();
  const Common::ErrorRecord* record = result.GetRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Message(), u"ASYNC: Exception has occurred during operation 'Perform'.");
  EXPECT_STREQ(record->file, kSource);
  EXPECT_STREQ(record->function, "DescribeException");
  EXPECT_EQ(record->line, 50u);
  EXPECT_EQ(record->kind->GetNumberParam(record, "TraceLevel"), 1u);
  EXPECT_STREQ(record->kind->GetParamNames(record), "TraceLevel,$module");
  const auto traced = TraceRecorder::Get().Errors();
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].level, 4);
  // Compares record pointers: the traced error and the delivered one share a single record, not
  // two equal ones.
  EXPECT_EQ(traced[0].error.GetRecord(), record);
}

// Only a thrown error value is turned into a result. A standard exception leaves Perform and
// reaches its caller, and the target hears nothing.
TEST(JobControlTest, OtherExceptionsPassThroughPerform) {
  JobControl control;
  RecordingHandler target;
  ManualAction action;
  action.script = [](ActionHandler&) { throw std::runtime_error("not an error value"); };
  EXPECT_THROW(control.Perform(action, &target, nullptr), std::runtime_error);
  EXPECT_EQ(target.Count(), 0);
}

// Both descriptions build the same three kinds of error and differ in the operation name and the
// reported lines. The lines array holds them in the order error value, standard exception, unknown
// exception.
TEST(JobControlTest, DescriptionsNameTheirOperationAndLines) {
  struct Row {
    OperationDescription* description;
    const char16_t* operation;
    uint32_t lines[3];
  };
  JobControl::PerformExceptionDescription perform;
  JobControl::FinishExceptionDescription finish;
  const Row rows[] = {{&perform, u"Perform", {50, 55, 60}},
                      {&finish, u"Finalize run", {69, 74, 79}}};
  for (const Row& row : rows) {
    const std::u16string op(row.operation);
    const Common::Error cause = MakeFailure();
    const Common::Error described = row.description->DescribeException(cause);
    EXPECT_EQ(described.GetCode(), ERROR_OPERATION_EXCEPTION);
    EXPECT_EQ(described.GetRecord()->line, row.lines[0]);
    // The cause must be the very record passed in, so the chain leads back to the original error.
    EXPECT_EQ(described.GetRecord()->cause, cause.GetRecord());

    // The variable named std does not hide the namespace in std::runtime_error: a name in front of
    // :: is looked up only among namespaces, types and templates.
    const Common::Error std = row.description->DescribeStdException(std::runtime_error("bad"));
    EXPECT_EQ(std.GetCode(), ERROR_OPERATION_STD_EXCEPTION);
    EXPECT_EQ(std.GetRecord()->Message(),
              u"ASYNC: STD exception 'bad' has occurred during operation '" + op + u"'.");
    EXPECT_STREQ(std.GetRecord()->function, "DescribeStdException");
    EXPECT_EQ(std.GetRecord()->line, row.lines[1]);

    const Common::Error unknown = row.description->DescribeUnknownException();
    EXPECT_EQ(unknown.GetCode(), ERROR_OPERATION_UNKNOWN_EXCEPTION);
    EXPECT_EQ(unknown.GetRecord()->Message(),
              u"ASYNC: Unknown exception has occurred during operation '" + op + u"'.");
    EXPECT_STREQ(unknown.GetRecord()->function, "DescribeUnknownException");
    EXPECT_EQ(unknown.GetRecord()->line, row.lines[2]);
    EXPECT_EQ(unknown.GetRecord()->kind->GetNumberParam(unknown.GetRecord(), "TraceLevel"), 1u);
  }
}

TEST(JobControlTest, SafeDescriptionStandsInWhenTheWrappedOneThrows) {
  class Throwing : public OperationDescription {
   public:
    Common::Error DescribeException(const Common::Error&) override { throw MakeFailure(); }
    Common::Error DescribeStdException(const std::exception&) override { throw MakeFailure(); }
    Common::Error DescribeUnknownException() override { throw MakeFailure(); }
  } throwing;
  SafeOperationDescription safe(throwing);
  // Kept in a variable because its record pointer is compared below; 0x77 tells it from the error
  // the description throws.
  const Common::Error described = MakeFailure(0x77);
  EXPECT_EQ(safe.DescribeException(described).GetRecord(), described.GetRecord());
  EXPECT_EQ(safe.DescribeStdException(std::runtime_error("x")).GetRecord(),
            Common::Error::GetOutOfMemoryRecord());
  EXPECT_EQ(safe.DescribeUnknownException().GetRecord(), Common::Error::GetOutOfMemoryRecord());
}

// An owner that either supplies a fixed text and line tag or fails to describe itself, so both
// outcomes can be tested with one class.
class DescribedOwner : public ManualJob {
 public:
  EntityDescription Describe() const override {
    if (throws) throw MakeFailure(0x99);
    return EntityDescription(Common::MakeLineTag("owner", "Describe", 7), u"owner text");
  }
  bool throws = false;
};

// With an owner, a failed run is reported as ERROR_JOB_FAILED carrying the owner's text, with the
// original error as its cause. A canceled completion counts as a failure here and is wrapped too;
// a success is passed on untouched. When Describe throws, that error is dropped and the target
// gets the original failure, code 0x1234, unwrapped.
TEST(JobControlTest, OwnerDescribesFailuresOnly) {
  struct Row {
    const char* name;
    Common::Error completion;
    bool ownerThrows;
    unsigned code;
    unsigned causeCode;
  };
  const Row rows[] = {
      {"success", Common::NoError, false, 0, 0},
      {"failure", MakeFailure(), false, ERROR_JOB_FAILED, kFailure},
      {"canceled", MakeTestCanceled(), false, ERROR_JOB_FAILED, ERROR_CANCELED},
      {"describe throws", MakeFailure(), true, kFailure, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobControl control;
    RecordingHandler target;
    ManualAction action;
    DescribedOwner owner;
    owner.throws = row.ownerThrows;
    control.Perform(action, &target, &owner);
    action.handler->Completed(row.completion);
    const Common::Error result = target.Last();
    EXPECT_EQ(result.GetCode(), row.code);
    // Only the wrapped results have the owner's text and a cause; the success and the unwrapped
    // failure are settled by their code.
    if (row.code == ERROR_JOB_FAILED) {
      EXPECT_EQ(result.GetRecord()->Message(), u"owner text");
      EXPECT_STREQ(result.GetRecord()->file, "owner");
      EXPECT_EQ(result.GetRecord()->cause->code, row.causeCode);
    }
    EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
  }
}

// The owner wraps the canceled completion in ERROR_JOB_FAILED, yet it must still count as
// canceled, both for IsCanceled and for the choice of the end state. If the wrapping hid it, the
// cancel would stay pending and wrongly end the next run.
TEST(JobControlTest, CanceledCompletionWithOwnerStillEndsTheCanceledRun) {
  JobControl control;
  RecordingHandler target;
  ManualAction action;
  DescribedOwner owner;
  action.job = std::make_shared<ManualJob>();
  control.Perform(action, &target, &owner);
  control.Cancel();
  action.handler->Completed(MakeTestCanceled());
  EXPECT_TRUE(IsCanceled(target.Last()));
  EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);  // 4 -> 10, not 4 -> 3
}

// The calls nest: the first Perform delivers success, the target starts the second run from inside
// that delivery, and its failure destroys the job control while both Perform calls are still on
// the stack. Delivering the result therefore has to be the last thing a run does with the object.
TEST(JobControlTest, TargetMayPerformAgainAndDestroyTheJobControl) {
  auto control = std::make_unique<JobControl>();
  ManualAction first;
  ManualAction second;
  first.script = [](ActionHandler& handler) { handler.Completed(Common::NoError); };
  second.script = [](ActionHandler& handler) { handler.Completed(MakeFailure()); };
  RecordingHandler target;
  target.onCompleted = [&](const Common::Error& result) {
    // The state has to be back at STATE_BEGIN before the target is called, or the Perform below
    // would be taken for a stray second one.
    EXPECT_EQ(control->State(), JobControl::STATE_BEGIN);
    if (IsSuccess(result)) {
      control->Perform(second, &target, nullptr);
    } else {
      control.reset();  // nothing may touch it after this
    }
  };
  control->Perform(first, &target, nullptr);
  EXPECT_EQ(target.Count(), 2);
  EXPECT_EQ(control, nullptr);
}

// An exception from the target does not reach the caller of Perform. It is traced as a failure of
// 'Finalize run' with the thrown error, 0x55, as the cause, and by then the state is already
// STATE_BEGIN, so a following run works.
TEST(JobControlTest, FailingTargetIsTracedAndTheJobControlStaysUsable) {
  TraceRecorder::Get().Clear();
  JobControl control;
  ManualAction action;
  action.script = [](ActionHandler& handler) { handler.Completed(Common::NoError); };
  class Throwing : public ActionHandler {
   public:
    void Completed(const Common::Error&) override { throw MakeFailure(0x55); }
  } target;
  control.Perform(action, &target, nullptr);
  EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
  const auto traced = TraceRecorder::Get().Errors();
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].level, 4);
  EXPECT_EQ(traced[0].error.GetRecord()->Message(),
            u"ASYNC: Exception has occurred during operation 'Finalize run'.");
  EXPECT_EQ(traced[0].error.GetRecord()->line, 69u);
  EXPECT_EQ(traced[0].error.GetRecord()->cause->code, 0x55u);

  RecordingHandler next;
  control.Perform(action, &next, nullptr);
  EXPECT_EQ(next.Count(), 1);
}

// A run without a target still executes and ends in STATE_BEGIN. As there is nobody to take the
// result, an error of its own is traced in its place, even though the run succeeded.
TEST(JobControlTest, NullTargetTracesTheResultlessRun) {
  TraceRecorder::Get().Clear();
  JobControl control;
  ManualAction action;
  action.script = [](ActionHandler& handler) { handler.Completed(Common::NoError); };
  control.Perform(action, nullptr, nullptr);
  const auto traced = TraceRecorder::Get().Errors();
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].level, 4);
  EXPECT_EQ(traced[0].error.GetCode(), ERROR_NULL_FINISH_HANDLER);
  EXPECT_EQ(traced[0].error.GetRecord()->Message(),
            u"Can't perform JobControl::SafeFinishRun with null handler.");
  EXPECT_STREQ(traced[0].error.GetRecord()->function, "FinishRun");
  EXPECT_EQ(traced[0].error.GetRecord()->line, 665u);
  EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
}

// Stray calls are reported and change nothing: the run in progress goes on unharmed.
TEST(JobControlTest, SecondPerformWhileRunningChangesNothing) {
  struct Row {
    const char* name;
    std::vector<Op> before;  // on the first run, after its Perform
    uint64_t state;
    int line;
    const char* message;
  };
  const Row rows[] = {
      {"running", {}, JobControl::STATE_RUNNING, 220, "Second Perform() called."},
      {"canceled",
       {Op::kCancel},
       JobControl::STATE_CANCELED_WAIT_COMPLETION,
       259,
       "Second Perform() called."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TraceRecorder::Get().Clear();
    JobControl control;
    RecordingHandler target;
    ManualAction first;
    first.job = std::make_shared<ManualJob>();
    control.Perform(first, &target, nullptr);
    // The same state is expected after each operation in the list, so a row with several
    // operations works only if they all leave that state.
    for (Op op : row.before) RunStep({op, row.state}, control, first.handler);

    RecordingHandler otherTarget;
    ManualAction second;
    control.Perform(second, &otherTarget, nullptr);
    EXPECT_EQ(second.executions, 0);
    EXPECT_EQ(control.State(), row.state);
    // Compares the whole list, so exactly one assertion is expected. The line differs between the
    // rows, which shows that each state has its own check for a second Perform.
    EXPECT_EQ(TraceRecorder::Get().Assertions(),
              std::vector<std::string>{AssertionText(
                  std::string("!\"State logic broken. ") + row.message + "\"", kSource, row.line)});

    // The first run must still accept its completion. A canceled result suits both rows: it ends
    // in STATE_BEGIN whether or not a cancel came before it, while a success in the canceled row
    // would leave the cancel pending.
    first.handler->Completed(MakeTestCanceled());
    EXPECT_EQ(target.Count(), 1);
    EXPECT_EQ(otherTarget.Count(), 0);
    EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
  }
}

// Covers the time when Execute has not returned and the state is not yet STATE_RUNNING. The inner
// call is refused with one assertion, and the outer run then completes as usual; both use the same
// target, so its count of 1 also rules out a result for the inner call.
TEST(JobControlTest, PerformInsideExecuteChangesNothing) {
  TraceRecorder::Get().Clear();
  JobControl control;
  RecordingHandler target;
  ManualAction inner;
  ManualAction outer;
  outer.script = [&](ActionHandler&) { control.Perform(inner, &target, nullptr); };
  control.Perform(outer, &target, nullptr);
  EXPECT_EQ(inner.executions, 0);
  EXPECT_EQ(TraceRecorder::Get().Assertions().size(), 1u);
  outer.handler->Completed(Common::NoError);
  EXPECT_EQ(target.Count(), 1);
}

// The first completion wins. In the second row the success is stored, the cancel is noted, and the
// failure is reported and ignored; Perform then delivers the success and leaves the cancel
// pending, just as it would without the stray call.
TEST(JobControlTest, SecondCompletionChangesNothing) {
  struct Row {
    const char* name;
    std::vector<Op> inExecute;  // the second completion comes last
    int line;
    const char* message;
    uint64_t stateAfterPerform;
  };
  const Row rows[] = {
      {"completed early",
       {Op::kSucceed, Op::kFail},
       478,
       "Second Completed() called.",
       JobControl::STATE_BEGIN},
      {"completed and canceled",
       {Op::kSucceed, Op::kCancel, Op::kFail},
       506,
       "Second Completed() called.",
       JobControl::STATE_CANCEL_SCHEDULED_WAIT_ALL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TraceRecorder::Get().Clear();
    JobControl control;
    RecordingHandler target;
    ManualAction action;
    action.script = [&](ActionHandler& handler) {
      // Written out instead of using RunStep, which would also need an expected state after each
      // operation; here only the state after Perform matters.
      for (Op op : row.inExecute) {
        if (op == Op::kSucceed) handler.Completed(Common::NoError);
        if (op == Op::kFail) handler.Completed(MakeFailure());
        if (op == Op::kCancel) control.Cancel();
      }
    };
    control.Perform(action, &target, nullptr);
    ASSERT_EQ(target.Count(), 1);
    EXPECT_TRUE(IsSuccess(target.Last()));  // the stray failure was not stored
    EXPECT_EQ(control.State(), row.stateAfterPerform);
    EXPECT_EQ(TraceRecorder::Get().Assertions(),
              std::vector<std::string>{AssertionText(
                  std::string("!\"State logic broken. ") + row.message + "\"", kSource, row.line)});
  }
}

// The action keeps its handler pointer after the run, so a late completion can reach an idle job
// control. It must not be stored as an early completion of the next run, which would then end with
// a result that is not its own.
TEST(JobControlTest, CompletionAfterTheRunEndedChangesNothing) {
  TraceRecorder::Get().Clear();
  JobControl control;
  RecordingHandler target;
  ManualAction action;
  control.Perform(action, &target, nullptr);
  action.handler->Completed(Common::NoError);
  action.handler->Completed(MakeFailure());  // stray
  EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
  EXPECT_EQ(target.Count(), 1);
  EXPECT_EQ(TraceRecorder::Get().Assertions().size(), 1u);

  // The next run is a normal one.
  control.Perform(action, &target, nullptr);
  // Shows that the stray failure left nothing behind: the second run waits for its own completion.
  EXPECT_EQ(control.State(), JobControl::STATE_RUNNING);
  action.handler->Completed(MakeFailure());
  EXPECT_EQ(target.Last().GetCode(), kFailure);
}

// Without a sub-job and without a completion the run is still in STATE_RUNNING when the scope
// ends. The destructor accepts only the two states named in the assertion text, idle or with a
// cancel pending, and reports the rest. The action's handler must not be used after the scope,
// since it points to the destroyed job control.
TEST(JobControlTest, PrematureDestructionIsReported) {
  TraceRecorder::Get().Clear();
  RecordingHandler target;
  ManualAction action;
  {
    JobControl control;
    control.Perform(action, &target, nullptr);
  }
  EXPECT_EQ(TraceRecorder::Get().Assertions(),
            std::vector<std::string>{AssertionText(
                "(state == STATE_BEGIN || state == STATE_CANCEL_SCHEDULED_WAIT_ALL) || "
                "!\"Premature JobControl destruction.\"",
                kSource, 140)});
}

// The differences of exactly 1 hold only while no other job control is created in between, so the
// test must not run next to threads that create some.
TEST(JobControlTest, IdsComeFromTheirOwnCounter) {
  JobControl a;
  JobControl b;
  ManualJob job;
  EXPECT_EQ(b.GetId(), a.GetId() + 1);
  JobControl c;
  EXPECT_EQ(c.GetId(), b.GetId() + 1);  // the job made in between took no job control id
}

}  // namespace
}  // namespace Async
