// The start and end of the IPC client library.
#include <gtest/gtest.h>

#include <string>

#include "core/common/error.h"
#include "core/common/utf.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"

namespace {

TEST(ParvelTest, EveryInitNeedsItsOwnDeinit) {
  Common::Error error;
  IPCClient_Init(0, &error);
  IPCClient_Init(0, &error);
  EXPECT_EQ(error.GetCode(), 0u);
  IPCClient_Deinit(&error);
  IPCClient_Deinit(&error);
  EXPECT_EQ(error.GetCode(), 0u);

  IPCClient_Deinit(&error);
  EXPECT_EQ(error.GetCode(), Parvel::kErrorNotInitialized);
  ASSERT_NE(error.GetRecord(), nullptr);
  EXPECT_EQ(Common::Utf16ToUtf8(error.GetRecord()->Message()),
            "The IPC client library is not initialized.");
  EXPECT_STREQ(error.GetRecord()->file, "platform/parvel/parvel");
  EXPECT_STREQ(error.GetRecord()->function, "IPCClient_Deinit");

  // The failed Deinit left nothing behind: the next pair works again.
  Common::Error again;
  IPCClient_Init(0, &again);
  IPCClient_Deinit(&again);
  EXPECT_EQ(again.GetCode(), 0u);
}

}  // namespace
