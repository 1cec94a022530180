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

namespace EndToEnd {
namespace {

using namespace std::chrono_literals;
using ViewhostTesting::ServiceProcess;
using ViewhostTesting::ServiceWorld;

// Generous for the sanitizer builds; a healthy run takes a small part of each.
constexpr auto kPrompt = 10s;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ListenStoreReplacedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new ServiceWorld("tarnwick_listen_replaced_test"); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(world_->Made());
    sockets_ = scratch_.Path("sockets");
    ASSERT_EQ(::mkdir(sockets_.c_str(), 0700), 0);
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

  static bool ReadUntil(StreamingRun& run, std::string& text, const std::string& what,
                        size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPrompt;
    while (Count(text, what) < count && std::chrono::steady_clock::now() < deadline) {
      if (!run.Read(text, 100ms)) break;
    }
    return Count(text, what) >= count;
  }

  static ServiceWorld* world_;
  const Testing::ScratchDir scratch_{"tarnwick_listen_replaced_case"};
  std::string sockets_;
  std::string store_;
};

ServiceWorld* ListenStoreReplacedTest::world_ = nullptr;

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
    ASSERT_TRUE(ReadUntil(run, text, "</created>\n\n", world_->Tasks())) << text;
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
