// Test support: the gtest base fixture of the tests that run the service program: the suite's
// world, a private socket directory and control socket per test, and the service started there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/parvel/settings.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/wardel/security_api.h"
#include "tests/demo_store.h"

namespace ViewhostTesting {

// One suite at a time, on the test's thread.
class ServiceTest : public ::testing::Test {
 protected:
  // Makes the suite's world in the scratch folder `name`: each suite's SetUpTestSuite calls it.
  static void MakeWorld(const std::string& name) { world_ = new ServiceWorld(name); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    ::mkdir(sockets_.c_str(), 0700);
    setenv(Parvel::kSocketDirVariable, sockets_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(Parvel::kSocketDirVariable);
    unsetenv(Wardel::kCaFileVariable);
  }

  // The service over `store` (the demo store when empty), on the private socket directory and a
  // TLS port of the kernel's choice, with `extra` flags.
  std::unique_ptr<ServiceProcess> Start(std::vector<std::string> extra = {},
                                        const std::string& store = {}) {
    return std::make_unique<ServiceProcess>(world_->Arguments(sockets_, control_, extra, store));
  }

  // A store of one note, `name` in the scratch folder: views of tasks there start empty.
  static std::string NoteStore(const std::string& name) {
    const std::string store = world_->Scratch().Path(name);
    EndToEnd::MakeStore(store, {EndToEnd::DemoObject("note-meeting.txt")});
    return store;
  }

  static inline ServiceWorld* world_ = nullptr;  // owned; made and deleted once per suite
  const std::string sockets_ = world_->Scratch().Path("sockets-" + std::to_string(::getpid()));
  const std::string control_ = world_->Scratch().Path("control");
};

}  // namespace ViewhostTesting
