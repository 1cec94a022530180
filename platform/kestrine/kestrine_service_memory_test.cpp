// libkestrine.so's entry point when its service cannot be made: a status, never an exception.
#include <gtest/gtest.h>

#include "core/common/testing/failing_allocation.h"
#include "enterprise/common/async/service.h"

namespace {

TEST(KestrineEntryTest, AServiceThatCannotBeMadeIsAStatusAndLaterCallsTryAgain) {
  // Nothing in this program has asked for the service yet.
  Async::Service* service = nullptr;
  int status = 0;
  bool threw = false;
  {
    Testing::FailingAllocation failing;
    try {
      status = GetAsyncService(&service);
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(service, nullptr);

  EXPECT_EQ(GetAsyncService(&service), 0);
  EXPECT_NE(service, nullptr);
}

}  // namespace
