// A test suite whose tests start the view manager service: the suite's world (the service's
// users, certificates and demo tasks) is made once, and each test gets a scratch directory with a
// private socket directory in it.
//
//   class ListenTest : public EndToEnd::ServiceSuite {
//    protected:
//     ListenTest() : ServiceSuite("tarnwick_listen_case") {}
//     static void SetUpTestSuite() { MakeWorld("tarnwick_listen_test"); }
//   };
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/common/testing/scratch_dir.h"
#include "platform/viewhost/testing/service_process.h"

namespace EndToEnd {

class ServiceSuite : public ::testing::Test {
 protected:
  explicit ServiceSuite(const std::string& scratchPrefix) : scratch_(scratchPrefix) {}

  static void MakeWorld(const std::string& name) {
    world_ = new ViewhostTesting::ServiceWorld(name);
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  // A derived SetUp calls this first and stops when it failed (HasFatalFailure).
  void SetUp() override {
    ASSERT_TRUE(world_->Made());
    sockets_ = scratch_.Path("sockets");
    ASSERT_EQ(::mkdir(sockets_.c_str(), 0700), 0);
  }

  inline static ViewhostTesting::ServiceWorld* world_ = nullptr;
  const Testing::ScratchDir scratch_;
  std::string sockets_;
};

}  // namespace EndToEnd
