// Where the command line's password goes: no block that the tool's thread frees while it takes
// the command line apart, binds to a host, connects and lets go of it all still holds the
// password. A program of its own, since it replaces operator new and delete.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/testing/scratch_dir.h"
#include "enterprise/common/dml/tools/tarnwick/arguments.h"
#include "enterprise/common/dml/tools/tarnwick/remote_post_office.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/testing/secret_scan.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/wardel/security_api.h"

namespace Tarnwick {
namespace {

constexpr uint32_t kHub = 33;

// The test service, answering as HUB.
class HubHandler : public ParvelTesting::TestHandler {
 public:
  bool ServesService(uint32_t service) override { return service == kHub; }
};

TEST(SecretMemoryTest, TheCommandLinesPasswordIsWipedWhereverItWent) {
  Testing::ScratchDir scratch("tarnwick_secret_test");
  // Short enough to live in a string's inline buffer, and long enough to take blocks.
  const std::vector<std::string> passwords = {"pw-4x9", "twenty-chars-secret!",
                                              std::string(150, 'z') + "-end"};
  HubHandler handler;
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  ASSERT_EQ(ParvelTesting::StartTlsService(scratch, passwords, handler, server).GetCode(), 0u);
  ASSERT_EQ(Security_Initialize(0, 0, 0), 0);

  for (size_t i = 0; i < passwords.size(); ++i) {
    SCOPED_TRACE(passwords[i].size());
    // The words of the command line are the caller's: made before the scan, gone after it.
    const std::vector<std::string> words = {"tarnwick",
                                            "127.0.0.1:" + std::to_string(server->TcpPort()),
                                            "user" + std::to_string(i),
                                            passwords[i],
                                            "HUB",
                                            "Task"};
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    bool parsed = false;
    bool connected = false;
    int found = -1;
    {
      ParvelTesting::SecretScan scan(passwords[i]);
      {
        Arguments arguments(static_cast<uint32_t>(words.size()), argv.data());
        parsed = arguments.Parse();
        if (parsed) {
          try {
            std::unique_ptr<Binding::AccessPoint> point = CreateAccessPoint(arguments);
            connected = point != nullptr;
          } catch (const Common::Error&) {
          }
        }
      }
      found = scan.Found();
    }
    EXPECT_TRUE(parsed);
    EXPECT_TRUE(connected);
    EXPECT_EQ(found, 0);
  }
  unsetenv(Wardel::kCaFileVariable);
}

}  // namespace
}  // namespace Tarnwick
