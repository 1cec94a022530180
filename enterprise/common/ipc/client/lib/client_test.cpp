// The wrappers of the IPC client library: its start and end, and the local connection.
#include "enterprise/common/ipc/client/lib/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "core/common/testing/scratch_dir.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"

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

TEST(IpcClientTest, ConnectLocalReachesTheServiceOrPassesTheBrowsersErrorOn) {
  Testing::ScratchDir dir("ipc_client_test");
  const std::string sockets = dir.Path("sockets");
  setenv(Parvel::kSocketDirVariable, sockets.c_str(), 1);
  const uint8_t zeros[16] = {};

  // Nothing listens yet: the browser's own error comes back unchanged (the browser was had).
  Binding::AccessPoint* point = nullptr;
  EXPECT_EQ(Binding::ConnectLocal(ParvelTesting::kService, 0, &point, zeros).GetCode(),
            Parvel::kErrorServiceUnreachable);
  EXPECT_EQ(point, nullptr);

  ParvelTesting::TestHandler handler;
  Parvel::Server::ServerOptions options;
  options.socketDirectory = sockets;
  options.localServices = {ParvelTesting::kService};
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, server).GetCode(), 0u);
  ASSERT_EQ(Binding::ConnectLocal(ParvelTesting::kService, 0, &point, zeros).GetCode(), 0u);
  std::unique_ptr<Binding::AccessPoint> owned(point);
  ASSERT_NE(owned, nullptr);
  uint32_t version = 0;
  EXPECT_EQ(owned->GetComponentVersion(ParvelTesting::kComponent, &version, nullptr).GetCode(), 0u);
  EXPECT_EQ(version, 2u);
  owned.reset();
  server.reset();
  unsetenv(Parvel::kSocketDirVariable);
}

TEST(IpcClientTest, CreateBinderAndLocalBrowserHandOutObjects) {
  EXPECT_NE(Binding::CreateBinder(), nullptr);
  Binding::ServiceBrowser* browser = nullptr;
  EXPECT_EQ(Binding::GetLocalBrowser(&browser).GetCode(), 0u);
  std::unique_ptr<Binding::ServiceBrowser> owned(browser);
  EXPECT_NE(owned, nullptr);
}

}  // namespace
