// The built tool listening to the service process while the store file it serves is replaced or
// removed: the listener is told, after the character, with tool error 7 and the reason, and never
// goes on silent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "platform/viewhost/testing/service_process.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"
#include "tests/service_suite.h"

namespace EndToEnd {
namespace {

using namespace std::chrono_literals;
using ViewhostTesting::ServiceProcess;

// Generous for the sanitizer builds; a healthy run takes a small part of each.
constexpr auto kPrompt = 10s;

class ListenStoreReplacedTest : public ServiceSuite {
 protected:
  ListenStoreReplacedTest() : ServiceSuite("tarnwick_listen_replaced_case") {}
  static void SetUpTestSuite() { MakeWorld("tarnwick_listen_replaced_test"); }

  void SetUp() override {
    ServiceSuite::SetUp();
    if (HasFatalFailure()) return;
    store_ = scratch_.Path("tasks.db");
  }

  Environment Settings() const { return {{"TARNWICK_IPC_DIR", sockets_}}; }

  // A task object file with the id ...-<id> named `title`.
  std::string TaskFile(int id, const std::string& title) const {
    char guid[40];
    std::snprintf(guid, sizeof guid, "00000000-0000-0000-0000-%012X", id);
    return scratch_.Write("task-" + std::to_string(id) + ".txt",
                          ".Composite().Property('ID').Guid(" + std::string(guid) +
                              ").Trait('PrimaryKey').Nil().End().End()"
                              ".Property('Title').String('" +
                              title + "').End().Trait('Is').String('Task').End().End()\n");
  }

  // Runs the store command with `words`.
  static void StoreCommand(const std::vector<std::string>& words) {
    const RunResult r = RunProgram(BinaryPath("storrow-store"), words);
    ASSERT_EQ(r.status, 0) << words[0] << ": " << r.errors;
  }

  void RemoveStore() const {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((store_ + suffix).c_str());
  }

  std::string store_;
};

TEST_F(ListenStoreReplacedTest, AStoreReplacedOrRemovedEndsTheListenerWithToolError7) {
  const std::string other = scratch_.Path("other.db");
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"removed, made anew and written",
       [&] {
         RemoveStore();
         StoreCommand({"create", store_});
         StoreCommand({"put", store_, TaskFile(0x61, "New store")});
       }},
      {"another store moved in its place",
       [&] {
         StoreCommand({"create", other});
         ASSERT_EQ(::rename(other.c_str(), store_.c_str()), 0);
       }},
      {"removed", [&] { RemoveStore(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveStore();
    MakeStore(store_, DemoObjects());
    ServiceProcess service(world_->Arguments(sockets_, scratch_.Path("control"),
                                             {"--service", "33", "--interface-version", "1"},
                                             store_));
    ASSERT_TRUE(service.Ready());
    StreamingRun run(ToolPath(), {"localhost", "u", "p", "HUB", "Task"}, Settings(), true);
    std::string text;
    ASSERT_TRUE(ReadUntil(run, text, "</created>\n\n", world_->Tasks(), kPrompt)) << text;
    const size_t before = text.size();
    c.change();
    // The subscription ends within a second or so; as with a service that went away, nothing is
    // said until the operator speaks.
    run.Read(text, 2500ms);
    EXPECT_EQ(text.size(), before) << text.substr(before);
    EXPECT_TRUE(run.Running());
    ASSERT_TRUE(run.SendInput("\n"));
    EXPECT_EQ(run.Wait(kPrompt), 7);
    while (run.Read(text, 100ms)) {
    }
    const std::string said = text.substr(before);
    EXPECT_EQ(said.rfind("Error 0x7: Subscription has ended with error.\n|", 0), 0u) << said;
    EXPECT_NE(said.find("STORE: The store file '" + store_ +
                        "' was replaced or removed while subscribed to, so this subscription "
                        "has ended; subscribe again to follow the store now at that path."),
              std::string::npos)
        << said;
  }
}

}  // namespace
}  // namespace EndToEnd
