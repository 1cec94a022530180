// A subscription that hands its snapshot out as created objects at the first Read.
#include "enterprise/common/dml/subscribe_without_report.h"

#include <atomic>
#include <utility>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/trace.h"
#include "enterprise/common/async/action_sequence.h"
#include "enterprise/common/async/base_job.h"
#include "enterprise/common/async/complete_immediately.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/async/job_control.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/read_actions.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/por/copy_unit.h"

namespace Dml {
namespace {

constexpr char kSource[] = "enterprise/common/dml/subscribe_without_report";

// Codes that mark a reader's failure as the end of the work rather than a fault.
constexpr unsigned kQuietCodes[] = {Async::ERROR_CANCELED, 0xf9000a, 0xf90017};

using KeptObjects = std::vector<std::shared_ptr<const Por::View::Unit>>;

// The post office's subscription, whose first Read delivers the kept snapshot instead of asking
// the source. The pending handler is the only thing two threads touch: it is claimed by
// compare-and-exchange when a Read starts and taken out when that Read completes, so whoever
// holds the claim alone owns the kept objects.
class DecoratedSubscription : public Subscription, public Async::ActionHandler {
 public:
  DecoratedSubscription(std::unique_ptr<Subscription> base, KeptObjects kept)
      : base_(std::move(base)), kept_(std::move(kept)) {}

  std::shared_ptr<Async::Job> Read(SubscriptionReader& reader,
                                   Async::ActionHandler& handler) override {
    Async::ActionHandler* idle = nullptr;
    if (!pending_.compare_exchange_strong(idle, &handler)) {
      // The Read in progress keeps its claim.
      return Async::CompleteImmediately(handler, Async::GetInvalidResultError());
    }
    if (kept_.empty()) return ReadBase(reader, handler);

    const KeptObjects objects = std::move(kept_);
    kept_.clear();
    for (const auto& object : objects) {
      try {
        reader.OnCreated(*object);
      } catch (const Common::Error& error) {
        TraceSubscriptionCallbackError(error);
      } catch (...) {
        // The claim is ours alone; without it every later Read would be refused.
        pending_.store(nullptr);
        throw;
      }
    }
    // The handler may end this subscription: nothing of it is touched afterwards.
    Completed(Common::NoError);
    return nullptr;
  }

  // The completion of the base's Read, passed on to the Read's handler.
  void Completed(const Common::Error& result) override {
    Async::ActionHandler* const handler = pending_.exchange(nullptr);
    if (handler == nullptr) return;  // a stray second completion from the source
    const Common::Error copy = result;
    handler->Completed(copy);
  }

 private:
  std::shared_ptr<Async::Job> ReadBase(SubscriptionReader& reader, Async::ActionHandler& handler) {
    try {
      return base_->Read(reader, *this);
    } catch (const Common::Error& error) {
      Common::Error failure(ERROR_SUBSCRIPTION_READ_FAILED,
                            Common::LookupMessage(Common::Msg::DmlSubscriptionReadFailed),
                            Common::MakeLineTag(kSource, "Read", __LINE__));
      failure.SetCause(error);
      // Only a claim that is still this Read's is released; a source that completed before it
      // threw has already answered the handler.
      Async::ActionHandler* claimed = &handler;
      if (pending_.compare_exchange_strong(claimed, nullptr)) {
        handler.Completed(failure);
      } else {
        Common::Trace(Common::TraceErrorLevel, failure);
      }
      return nullptr;
    } catch (...) {
      Async::ActionHandler* claimed = &handler;
      pending_.compare_exchange_strong(claimed, nullptr);
      throw;
    }
  }

  // Declared in this order so that the kept objects go first and the base (which ends the
  // subscription at the source) last.
  std::unique_ptr<Subscription> base_;
  KeptObjects kept_;
  std::atomic<Async::ActionHandler*> pending_{nullptr};  // the claim of the Read in progress
};

// Runs the subscribe (and the extra action) in a sequence and keeps a copy of each snapshot
// object. OnObject and Completed come from the post office's delivering thread, one at a time;
// Cancel from any thread.
class SubscribeWithoutReportJob : public Async::BaseJob,
                                  public ReportReader,
                                  public Async::ActionHandler {
 public:
  SubscribeWithoutReportJob(const Por::Construction::UnitFactory& factory,
                            std::unique_ptr<Subscription>& holder,
                            std::shared_ptr<Async::Action> extra, Async::ActionHandler& outer)
      : factory_(&factory), holder_(&holder), extra_(std::move(extra)), outer_(&outer) {}

  void Start(const Core::EntryPoint& entryPoint, PostOffice& postOffice, const ViewSpec& query) {
    auto subscribe =
        std::make_shared<Actions::Subscribe>(entryPoint, query, *this, own_, postOffice);
    Async::ActionSequence sequence;
    sequence.Add(std::move(subscribe));
    sequence.Add(extra_);
    control_.Perform(sequence, this, nullptr);
  }

  void Cancel() override { control_.Cancel(); }

  void OnObject(const Por::View::Unit& object) override {
    std::unique_ptr<Por::Construction::Unit> copy = Por::Util::CopyUnit(object, *factory_);
    // A unit that shows no value cannot be handed out later; the deliverer traces this.
    if (!copy)
      throw MakeMissingArgumentError(u"object", Common::MakeLineTag(kSource, "OnObject", __LINE__));
    kept_.push_back(std::move(copy));
  }

  void Completed(const Common::Error& result) override {
    Common::Error outcome = result;
    if (Async::IsSuccess(result)) {
      if (own_) {
        *holder_ = std::make_unique<DecoratedSubscription>(std::move(own_), std::move(kept_));
        kept_.clear();
      } else {
        outcome = Common::Error(ERROR_SUBSCRIPTION_NOT_HANDED_OVER,
                                Common::LookupMessage(Common::Msg::DmlSubscriptionNotHandedOver),
                                Common::MakeLineTag(kSource, "Completed", __LINE__));
      }
    }
    // The outer handler may let the job go: nothing of it is touched afterwards.
    outer_->Completed(outcome);
  }

 private:
  const Por::Construction::UnitFactory* factory_;
  std::unique_ptr<Subscription>* holder_;
  std::shared_ptr<Async::Action> extra_;
  Async::ActionHandler* outer_;
  KeptObjects kept_;
  std::unique_ptr<Subscription> own_;
  Async::JobControl control_;
};

}  // namespace

std::shared_ptr<Async::Job> SubscribeWithoutReport(const Core::EntryPoint& entryPoint,
                                                   PostOffice& postOffice,
                                                   const Por::Construction::UnitFactory& factory,
                                                   const ViewSpec& query,
                                                   std::unique_ptr<Subscription>& holder,
                                                   std::shared_ptr<Async::Action> extra,
                                                   Async::ActionHandler& handler) {
  auto job =
      std::make_shared<SubscribeWithoutReportJob>(factory, holder, std::move(extra), handler);
  job->Start(entryPoint, postOffice, query);
  return job;
}

std::shared_ptr<Async::Job> SubscribeWithoutReport(const Core::EntryPoint& entryPoint,
                                                   PostOffice& postOffice,
                                                   const Por::Construction::UnitFactory& factory,
                                                   const ViewSpec& query,
                                                   std::unique_ptr<Subscription>& holder,
                                                   Async::ActionHandler& handler) {
  return SubscribeWithoutReport(entryPoint, postOffice, factory, query, holder, nullptr, handler);
}

void TraceSubscriptionCallbackError(const Common::Error& error) {
  if (Async::IsSuccess(error)) return;
  int level = Common::TraceErrorLevel;
  for (unsigned code : kQuietCodes) {
    if (Common::ChainHasCode(error, code)) level = Common::TraceDebug;
  }
  Common::Trace(level, error);
}

}  // namespace Dml
