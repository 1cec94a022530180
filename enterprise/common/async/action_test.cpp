// Jobs, their ids and default description, completion at once and the action adaptors.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "enterprise/common/async/action_adaptor.h"
#include "enterprise/common/async/base_job.h"
#include "enterprise/common/async/complete_immediately.h"
#include "enterprise/common/async/cyclic_runner.h"
#include "enterprise/common/async/test_support.h"

namespace Async {
namespace {

using Testing::MakeFailure;
using Testing::ManualJob;
using Testing::RecordingHandler;

// Four threads each make 500 jobs, alternating between two subclasses, so 2000 distinct ids are
// expected. The outer vector has its full size before the first thread starts, so the captured
// references stay valid and each thread appends only to its own list.
TEST(BaseJobTest, IdsAreUniqueAcrossClassesAndThreads) {
  constexpr int kPerThread = 500;
  std::vector<std::vector<uint64_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& out : ids) {
    threads.emplace_back([&out] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2) {
          out.push_back(ManualJob().GetId());
        } else {
          // A null action is harmless here: the runner is only constructed and asked for its id,
          // and without Pass nothing dereferences the action.
          RecordingHandler outer;
          out.push_back(CyclicRunnerImpl::CyclicRunner(nullptr, outer).GetId());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> unique;
  for (const auto& out : ids) unique.insert(out.begin(), out.end());
  EXPECT_EQ(unique.size(), ids.size() * kPerThread);
  // The counter starts at 0 and the constructor adds 1 to the value it fetched, so 0 is never
  // handed out.
  EXPECT_EQ(unique.count(0), 0u);
}

TEST(BaseJobTest, DefaultDescriptionIsUnidentifiedJob) {
  const EntityDescription description = ManualJob().Describe();
  EXPECT_EQ(description.text, u"ASYNC: Unidentified job.");
  EXPECT_STREQ(description.where.file, "enterprise/common/async/base_job");
  EXPECT_STREQ(description.where.function, "Describe");
  // The number is the literal passed to MakeLineTag in BaseJob::Describe, not the position in the
  // source, so moving that code does not change it.
  EXPECT_EQ(description.where.line, 40u);
  EXPECT_EQ(description.where.tag,
            Common::MakeLineTag("enterprise/common/async/base_job", "Describe", 40).tag);
}

TEST(CompleteImmediatelyTest, CompletesBeforeReturningAnEmptyJob) {
  RecordingHandler handler;
  const Common::Error failure = MakeFailure();
  EXPECT_EQ(CompleteImmediately(handler, failure), nullptr);
  EXPECT_EQ(handler.Count(), 1);
  // Comparing record pointers shows that the handler's copy shares the record of the original
  // instead of duplicating it.
  EXPECT_EQ(handler.Last().GetRecord(), failure.GetRecord());

  RecordingHandler other;
  EXPECT_EQ(CompleteImmediatelyWithSuccess(other), nullptr);
  EXPECT_EQ(other.Count(), 1);
  // Success is represented by the absence of a record.
  EXPECT_EQ(other.Last().GetRecord(), nullptr);
}

// A bound call with an argument by value, one by reference, and the handler's placeholder.
std::shared_ptr<Job> Start(int byValue, std::vector<int>& byReference, ActionHandler& handler) {
  byReference.push_back(byValue);
  return CompleteImmediatelyWithSuccess(handler);
}

TEST(ActionAdaptorTest, CallsTheBoundCallWithTheHandler) {
  std::vector<int> seen;
  int value = 7;
  // std::bind copies `value` now, while std::ref keeps `seen` a reference, so both executions
  // append to the test's own vector.
  Detail::ActionAdaptor action(std::bind(&Start, value, std::ref(seen), std::placeholders::_1));
  value = 8;  // held by value: the later change is not seen
  RecordingHandler handler;
  EXPECT_EQ(action.Execute(handler), nullptr);
  EXPECT_EQ(action.Execute(handler), nullptr);
  EXPECT_EQ(seen, (std::vector<int>{7, 7}));
  EXPECT_EQ(handler.Count(), 2);
}

TEST(ActionAdaptorTest, RefAdaptorCallsTheCallersBoundMember) {
  struct Source {
    std::shared_ptr<Job> Wait(ActionHandler& handler) {
      ++calls;
      handler.Completed(MakeFailure());
      return job;
    }
    int calls = 0;
    // Returned even though Wait has already completed the handler, which lets the test check that
    // the adaptor passes the job on unchanged.
    std::shared_ptr<Job> job = std::make_shared<ManualJob>();
  } source;
  // Binding the address of `source` makes the call count land in this object and not in a copy.
  auto bound = std::bind(&Source::Wait, &source, std::placeholders::_1);
  ActionRefAdaptor<decltype(bound)> action(bound);
  RecordingHandler handler;
  EXPECT_EQ(action.Execute(handler), source.job);
  EXPECT_EQ(source.calls, 1);
  EXPECT_EQ(handler.Last().GetCode(), 0x1234u);
}

}  // namespace
}  // namespace Async
