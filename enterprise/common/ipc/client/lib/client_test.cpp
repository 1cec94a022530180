// The wrappers of the IPC client library's start and end.
#include "enterprise/common/ipc/client/lib/client.h"

#include <gtest/gtest.h>

#include "platform/parvel/ipc_error.h"

namespace {

TEST(IpcClientTest, ScopeEndsWhatInitStarted) {
  {
    Binding::ScopedIPCClient scope;
    EXPECT_EQ(Binding::InitIPCClient().GetCode(), 0u);
  }
  // The scope's end deinitialized the library, so there is nothing left to end.
  EXPECT_EQ(Binding::DeinitIPCClient().GetCode(), Parvel::kErrorNotInitialized);
}

TEST(IpcClientTest, ScopeDropsTheErrorOfAFailedEnd) {
  // Without an Init the scope's Deinit fails; its destructor must swallow that quietly.
  { Binding::ScopedIPCClient scope; }
  EXPECT_EQ(Binding::InitIPCClient().GetCode(), 0u);
  EXPECT_EQ(Binding::DeinitIPCClient().GetCode(), 0u);
}

}  // namespace
