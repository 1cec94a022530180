// The Report and Listen flows of the tool.
#include "enterprise/common/dml/tools/tarnwick/dml.h"

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "core/file/unix/file_name.h"
#include "enterprise/common/async/action_adaptor.h"
#include "enterprise/common/async/cyclic_runner.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/async/job.h"
#include "enterprise/common/async/job_control.h"
#include "enterprise/common/async/waiting_handler.h"
#include "enterprise/common/dml/entry_point.h"
#include "enterprise/common/dml/subscribe_without_report.h"
#include "enterprise/common/dml/synchronous_data_store.h"
#include "enterprise/common/dml/tools/tarnwick/exit_code.h"
#include "enterprise/common/dml/tools/tarnwick/object_listing.h"
#include "enterprise/common/por/in_memory_unit_factory.h"

namespace Tarnwick {
namespace {

constexpr char kSource[] = "enterprise/common/dml/tools/tarnwick/dml";

// Opens the subscription into `holder` and waits for the outcome; the snapshot stays with the
// subscription until its first Read.
Common::Error OpenSubscription(Dml::PostOffice& postOffice,
                               const Por::Construction::UnitFactory& factory,
                               const Dml::ViewSpec& query,
                               std::unique_ptr<Dml::Subscription>& holder) {
  const Common::LineTag tag = Common::MakeLineTag(kSource, "Listen", 168);
  const auto subscribe = std::make_shared<Async::Detail::ActionAdaptor<
      std::function<std::shared_ptr<Async::Job>(Async::ActionHandler&)>>>(
      [tag, &postOffice, &factory, &query, &holder](Async::ActionHandler& handler) {
        return Dml::SubscribeWithoutReport(Core::EntryPoint(tag), postOffice, factory, query,
                                           holder, handler);
      });
  Async::JobControl control;
  Async::WaitingHandler waiting(true);
  control.Perform(*subscribe, &waiting, nullptr);
  return waiting.Wait(nullptr);
}

bool HasFailure(const Common::Error& error) { return error.GetCode() != 0; }

// Completes each Read of the listening run: the blocks of the changes the Read delivered go to
// standard output at once, not when the output's flusher comes by, and then the Read's outcome
// passes on to the run. A flush per delivery rather than per block keeps a burst to few writes.
// One Read at a time, on whichever thread completes it.
class FlushAfterRead : public Async::ActionHandler {
 public:
  // Makes the next Read complete through this into `next` (borrowed until then).
  Async::ActionHandler& Into(Async::ActionHandler& next) {
    next_.store(&next, std::memory_order_release);
    return *this;
  }
  void Completed(const Common::Error& result) override {
    std::cout.flush();
    // The run may end there, and this with it.
    next_.load(std::memory_order_acquire)->Completed(result);
  }

 private:
  std::atomic<Async::ActionHandler*> next_{nullptr};
};

}  // namespace

std::u16string StoreConnectionString(const std::string& host) {
  std::u16string connection = FromFileName(host.c_str());
  // The mapping fails only without a converter; UTF-8 is the next best reading then.
  if (connection.empty()) connection = Common::Utf8ToUtf16(host);
  return connection;
}

void Report(Dml::PostOffice& postOffice, const Dml::ViewSpec& query) {
  const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  Dml::SynchronousDataStore store(&postOffice, factory.get());
  ReportReader reader;
  const Core::EntryPoint entry(Common::MakeLineTag(kSource, "Report", 155));
  try {
    store.Report(entry, query, reader);
    std::cout.flush();  // the report's last blocks must not wait for the next text
  } catch (const Common::Error& error) {
    std::cout.flush();
    Common::Error failure(ERROR_REPORT, Common::LookupMessage(Common::Msg::TarnwickReportFailed),
                          Common::MakeLineTag(kSource, "Report", 159));
    failure.SetCause(error);
    throw failure;
  }
}

void Listen(Dml::PostOffice& postOffice, const Dml::ViewSpec& query, std::istream& input) {
  const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  std::unique_ptr<Dml::Subscription> subscription;
  const Common::Error opened = OpenSubscription(postOffice, *factory, query, subscription);
  // A success without a subscription would leave nothing to read: as failed an opening as any.
  if (HasFailure(opened) || !subscription) {
    Common::Error failure(ERROR_SUBSCRIBE_WITHOUT_REPORT,
                          Common::LookupMessage(Common::Msg::TarnwickSubscribeFailed),
                          Common::MakeLineTag(kSource, "Listen", 170));
    if (HasFailure(opened)) failure.SetCause(opened);
    throw failure;
  }

  ObjectReader reader;
  FlushAfterRead flush;
  Dml::Subscription* const source = subscription.get();
  auto read = std::make_unique<Async::Detail::ActionAdaptor<
      std::function<std::shared_ptr<Async::Job>(Async::ActionHandler&)>>>(
      [source, &reader, &flush](Async::ActionHandler& handler) {
        return source->Read(reader, flush.Into(handler));
      });
  Async::Synchronizer synchronizer;
  // The first pass runs here and prints the snapshot before the input is looked at.
  std::shared_ptr<Async::Job> job = Async::RunCyclically(std::move(read), synchronizer);

  // Blocks are printed and flushed from the delivering threads now, and standard output needs no
  // flush from here: an input tied to it would flush it in the middle of their writes.
  std::ostream* const tied = input.tie(nullptr);
  input.get();
  input.tie(tied);
  if (job) job->Cancel();
  const Common::Error ended = synchronizer.Wait(job);
  job.reset();
  std::cout.flush();
  if (HasFailure(ended) && !Async::IsCanceled(ended)) {
    Common::Error failure(ERROR_SUBSCRIPTION_END,
                          Common::LookupMessage(Common::Msg::TarnwickSubscriptionEnded),
                          Common::MakeLineTag(kSource, "Listen", 183));
    failure.SetCause(ended);
    throw failure;
  }
}

}  // namespace Tarnwick
