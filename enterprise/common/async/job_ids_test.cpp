// The first job and the first job control made in the process both have id 1: the two counters
// are separate. Alone in its executable, so that nothing made ids before.
#include <gtest/gtest.h>

#include "enterprise/common/async/job_control.h"
#include "enterprise/common/async/test_support.h"

namespace Async {
namespace {

TEST(JobIdsTest, FirstIdsAreOne) {
  JobControl control;
  Testing::ManualJob first;
  Testing::ManualJob second;
  JobControl secondControl;
  EXPECT_EQ(control.GetId(), 1u);
  EXPECT_EQ(first.GetId(), 1u);
  EXPECT_EQ(second.GetId(), 2u);
  EXPECT_EQ(secondControl.GetId(), 2u);
}

}  // namespace
}  // namespace Async
