// The C entry points of the transport and security libraries when memory runs out: nothing
// unwinds out of them, and the caller gets a null object, an error or a failure status to report.
// A program of its own, since it replaces operator new; run against the test build of the
// security library (LD_LIBRARY_PATH), which fails on request.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/common/error.h"
#include "core/common/testing/failing_allocation.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/wardel/security_api.h"
#include "platform/wardel/testing/forced_failure.h"

namespace {

TEST(EntryPointsMemoryTest, NothingUnwindsOutOfTheLibraries) {
  Binding::Binder* binder = reinterpret_cast<Binding::Binder*>(1);
  {
    Testing::FailingAllocation failing;
    IPCClient_CreateBinder(&binder);
  }
  EXPECT_EQ(binder, nullptr);

  Binding::ServiceBrowser* browser = reinterpret_cast<Binding::ServiceBrowser*>(1);
  Common::Error error;
  {
    Testing::FailingAllocation failing;
    IPCClient_GetLocalBrowser(&browser, &error);
  }
  EXPECT_EQ(browser, nullptr);
  EXPECT_EQ(error.GetCode(), 0xFFF2u);

  // A forced failure needs memory to be described: without any, it still fails, with no block.
  setenv(Wardel::kForceFailureVariable, "error", 1);
  int status = 0;
  {
    Testing::FailingAllocation failing;
    status = Security_Initialize(0, 0, 0);
  }
  unsetenv(Wardel::kForceFailureVariable);
  EXPECT_NE(status, 0);
  uint8_t* block = nullptr;
  uint32_t size = 0;
  Security_GetLastError(&block, &size);
  EXPECT_EQ(block, nullptr);

  // With memory, the same failure comes with its block. (The block is an array allocation, which
  // the sanitizers' allocator serves without the replaced operator new, so it is not run out of
  // memory here.)
  setenv(Wardel::kForceFailureVariable, "error", 1);
  EXPECT_NE(Security_Initialize(0, 0, 0), 0);
  unsetenv(Wardel::kForceFailureVariable);
  Security_GetLastError(&block, &size);
  ASSERT_NE(block, nullptr);
  EXPECT_GT(size, 0u);
  delete[] block;
}

}  // namespace
