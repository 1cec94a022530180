// Static views called in this process, as the transport calls them, over a store: a report
// that matches nothing stops at its cancel and at its deadline all the same.
#include "platform/viewhost/static_views.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/por/utils.h"
#include "platform/viewhost/testing/in_process_service.h"
#include "platform/viewhost/testing/test_objects.h"
#include "xidl/dml_view_common.h"
#include "xidl/view_management.h"
#include "xidl/view_management_serialization.h"

namespace {

using namespace Dml::ViewManagement;
using Clock = std::chrono::steady_clock;
using Snapshot = std::vector<std::shared_ptr<const Por::View::Unit>>;
using std::chrono::milliseconds;
using ViewhostTesting::QuickSettings;
using ViewhostTesting::StoreService;

const Por::Construction::UnitFactory& Factory() { return ViewhostTesting::InProcessFactory(); }
std::string Text(const Common::Error& error) { return ViewhostTesting::ErrorText(error); }
// One call of the service on connection 1; see CallInProcess.
Common::Error Call(Parvel::Server::ServiceHandler& service,
                   std::unique_ptr<Binding::Request> request, std::stop_token cancel = {},
                   size_t* bytes = nullptr) {
  return ViewhostTesting::CallInProcess(service, std::move(request), std::move(cancel), bytes);
}

// A query that no object matches but that is no type query: the report reads every row.
Dml::ViewSpec NoMatchScan() {
  Dml::ViewSpec query = Dml::MakeTypeQuery(u"Nothing", Factory());
  std::unique_ptr<Por::Construction::Unit> pattern =
      Por::Util::CopyOrCreateComposite(query.Pattern.get(), Factory());
  Por::Util::SetProperty(*pattern, Por::NameKey("Text"), Factory().CreateString(u"no such text"),
                         Factory());
  query.Pattern = std::move(pattern);
  return query;
}

class StaticViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Testing::ScratchDir("static_views_test");
    scanned_ = scratch_->Path("scanned.db");
    ViewhostTesting::PutObjects(scanned_, true, Factory(), 0, kScannedRows, u"Task", 100);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // Enough rows for a scan of a few hundred milliseconds; the sanitizers make each row slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr uint32_t kScannedRows = 60000;
#else
  static constexpr uint32_t kScannedRows = 200000;
#endif
  static inline Testing::ScratchDir* scratch_ = nullptr;
  static inline std::string scanned_;
};

TEST_F(StaticViewsTest, AReportThatMatchesNothingStopsAtItsCancelAndAtItsDeadline) {
  const Dml::ViewSpec query = NoMatchScan();
  Clock::duration whole{};
  {
    StoreService running(scanned_, QuickSettings());
    // Once to warm the store's pages, once to learn how long the whole scan takes here.
    for (int round = 0; round < 2; ++round) {
      Snapshot none{nullptr};
      const auto start = Clock::now();
      const Common::Error result = Call(running.Service(), MakeOpenStaticViewRequest(query, none));
      whole = Clock::now() - start;
      ASSERT_EQ(result.GetCode(), 0u) << Text(result);
      EXPECT_TRUE(none.empty());
    }
    ASSERT_GT(whole, milliseconds(100)) << "the store is too small to tell a scan from a stop";

    std::stop_source canceled;
    auto call = std::async(std::launch::async, [&] {
      Snapshot none;
      return Call(running.Service(), MakeOpenStaticViewRequest(query, none), canceled.get_token());
    });
    std::this_thread::sleep_for(whole / 10);
    const auto cancel = Clock::now();
    canceled.request_stop();
    ASSERT_EQ(call.wait_for(whole * 4 + std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(Async::IsCanceled(call.get()));
    EXPECT_LT(Clock::now() - cancel, whole / 2);
  }

  Viewhost::ServiceSettings settings = QuickSettings();
  settings.reportTimeout = std::chrono::duration_cast<milliseconds>(whole / 5);
  StoreService late(scanned_, settings);
  Snapshot none;
  const auto start = Clock::now();
  const Common::Error result = Call(late.Service(), MakeOpenStaticViewRequest(query, none));
  EXPECT_EQ(result.GetCode(), Viewhost::kErrorReportTimeout) << Text(result);
  EXPECT_LT(Clock::now() - start, whole * 7 / 10);
}

}  // namespace
