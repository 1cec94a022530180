// The store jobs behind the dynamic views and channels of the service.
#include "platform/viewhost/view_jobs.h"

#include <chrono>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/common/por/construction.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/name_key.h"
#include "platform/viewhost/reply_packet.h"
#include "xidl/view_update.h"

namespace Viewhost {
namespace {

constexpr char kSource[] = "platform/viewhost/view_jobs";
using Clock = std::chrono::steady_clock;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Dml::ViewManagement::ViewUpdate;

// The client's dispatcher routes each update of a subscriber by this trait of its key.
const Por::NameKey kChannelId("ChannelID");

// A unit borrowed for the length of a call, as the records hold units.
UnitPointer Borrowed(const Por::View::Unit& unit) {
  return UnitPointer(std::shared_ptr<const void>(), &unit);
}

// Writes each object of a subscription's snapshot as a reply item, up to the bounds of objects
// and of `room` bytes; an object beyond them only marks the overflow, which wakes the waiting
// call, which then cancels the job. The store's delivering thread, then the waiting call once
// the job has completed.
class SnapshotItems : public Dml::ReportReader {
 public:
  SnapshotItems(size_t maxObjects, size_t room, std::shared_ptr<Wakeup> wakeup)
      : maxObjects_(maxObjects), room_(room), wakeup_(std::move(wakeup)) {}
  void OnObject(const Por::View::Unit& object) override {
    if (overflowed_.load() || failure_.GetCode() != 0) return;
    try {
      std::string item = UnitItem(object);
      if (items_.size() >= maxObjects_ || bytes_ + item.size() > room_) {
        items_.clear();
        items_.shrink_to_fit();
        overflowed_.store(true);
        wakeup_->Wake();
        return;
      }
      bytes_ += item.size();
      items_.push_back(std::move(item));
    } catch (const Common::Error& error) {
      failure_ = error;
    }
  }
  bool Overflowed() const { return overflowed_.load(); }
  const Common::Error& Failure() const { return failure_; }
  std::vector<std::string>& Items() { return items_; }

 private:
  const size_t maxObjects_;
  const size_t room_;
  const std::shared_ptr<Wakeup> wakeup_;
  std::vector<std::string> items_;
  size_t bytes_ = 0;
  Common::Error failure_;
  std::atomic<bool> overflowed_{false};
};

// The opening of a subscription with its snapshot; it keeps what the post office borrows.
class PendingOpen : public Pending {
 public:
  static std::shared_ptr<PendingOpen> Start(Dml::PostOffice& office, const char* function,
                                            const Dml::ViewSpec& query, size_t maxObjects,
                                            size_t room) {
    auto wakeup = std::make_shared<Wakeup>();
    auto open = std::shared_ptr<PendingOpen>(new PendingOpen(
        function, query, std::make_shared<SnapshotItems>(maxObjects, room, wakeup), wakeup));
    open->Begin(open, [&](Async::ActionHandler& handler) {
      return office.Subscribe(open->entry_, open->query_, open->reader_, open->view_->subscription,
                              handler);
    });
    return open;
  }
  // After Done only.
  SnapshotItems& Reader() { return *reader_; }
  const std::shared_ptr<DynamicView>& View() const { return view_; }

 private:
  PendingOpen(const char* function, const Dml::ViewSpec& query,
              std::shared_ptr<SnapshotItems> reader, std::shared_ptr<Wakeup> wakeup)
      : Pending(std::move(wakeup)),
        entry_(Common::MakeLineTag(kSource, function, __LINE__)),
        query_(query),
        reader_(std::move(reader)),
        view_(std::make_shared<DynamicView>()) {}

  const Core::EntryPoint entry_;
  const Dml::ViewSpec query_;
  const std::shared_ptr<SnapshotItems> reader_;
  const std::shared_ptr<DynamicView> view_;
};

}  // namespace

void DynamicView::Hold(UpdateItems& items, const std::function<Common::Error(size_t)>& tooLarge) {
  for (std::string& item : items.Items()) held.push_back(std::move(item));
  if (items.Failure().GetCode() != 0) {
    failure = items.Failure();
  } else if (items.TooLarge() != 0) {
    failure = tooLarge(items.TooLarge());
  }
}

void DynamicView::Send(std::string& packet, size_t most, size_t count) {
  for (size_t n = 0; n < count && !held.empty() && packet.size() + held.front().size() <= most;
       ++n) {
    packet += held.front();
    held.pop_front();
  }
}

void UpdateItems::OnCreated(const Por::View::Unit& object) {
  Add(ViewUpdate::kCreated, object, nullptr);
}

void UpdateItems::OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) {
  Add(ViewUpdate::kUpdated, key, &diff);
}

void UpdateItems::OnDeleted(const Por::View::Unit& key) { Add(ViewUpdate::kDeleted, key, nullptr); }

void UpdateItems::Add(uint32_t type, const Por::View::Unit& key, const Por::View::Unit* diff) {
  if (tooLarge_ != 0 || failure_.GetCode() != 0) return;
  try {
    ViewUpdate update;
    update.Type = type;
    if (channel_ != 0) {
      std::unique_ptr<Por::Construction::Unit> copy = Por::Util::CopyUnit(key, factory_);
      if (copy) {
        // A stored key with a trait of that name would make the number unreadable.
        copy->Traits().Remove(kChannelId);
        copy->Traits().Add(factory_.CreateTrait(kChannelId, factory_.CreateDWord(channel_)));
      }
      update.Key = UnitPointer(std::move(copy));
    } else {
      update.Key = Borrowed(key);
    }
    if (diff) update.PackedUpdate = Borrowed(*diff);
    std::string item = UpdateItem(update);
    if (item.size() > room_) {
      tooLarge_ = item.size();
      return;
    }
    items_.push_back(std::move(item));
  } catch (const Common::Error& error) {
    failure_ = error;
  }
}

void Pending::Completed(const Common::Error& result) {
  std::shared_ptr<Pending> keep;
  {
    Common::PlainLock lock(mutex_);
    result_ = result;
    keep = std::move(self_);
  }
  done_.store(true);
  // Also when the job completes before Start has returned; then `keep` is not the last owner.
  wakeup_->Wake();
  // `keep` may be the last owner: nothing of this object is used after here.
}

Common::Error Pending::Result() {
  Common::PlainLock lock(mutex_);
  return result_;
}

void Pending::Cancel() {
  std::shared_ptr<Async::Job> job;
  {
    Common::PlainLock lock(mutex_);
    job = job_;
  }
  if (job) job->Cancel();
}

std::shared_ptr<PendingRead> PendingRead::Start(const std::shared_ptr<DynamicView>& view,
                                                std::shared_ptr<Wakeup> wakeup,
                                                const Por::Construction::UnitFactory& factory,
                                                size_t room, uint32_t channel) {
  auto read = std::shared_ptr<PendingRead>(
      new PendingRead(view, std::move(wakeup), factory, room, channel));
  read->Begin(read, [&](Async::ActionHandler& handler) {
    return view->subscription->Read(read->items_, handler);
  });
  return read;
}

std::optional<Parvel::Server::CallResult> OpenLive(Dml::PostOffice& office,
                                                   const ServiceSettings& settings,
                                                   const Parvel::Server::CallContext& call,
                                                   const Dml::ViewSpec& query, const char* function,
                                                   size_t room, std::shared_ptr<DynamicView>& view,
                                                   std::vector<std::string>& snapshot) {
  const auto failure = [&](unsigned code, unsigned message, int line,
                           std::initializer_list<std::string> arguments) {
    return CallFailure(code, message, Common::MakeLineTag(kSource, function, line), arguments);
  };
  const std::shared_ptr<PendingOpen> open =
      PendingOpen::Start(office, function, query, settings.maxSnapshotObjects, room);
  const std::shared_ptr<Wakeup>& wakeup = open->Waker();
  const auto deadline = Clock::now() + settings.reportTimeout;
  wakeup->WaitUntil(deadline, call.cancel, [&] {
    return open->Done() || call.cancel.stop_requested() || open->Reader().Overflowed();
  });
  if (!open->Done()) {
    const bool late = Clock::now() >= deadline;
    open->Cancel();
    // A job that does not end is left to itself: it keeps what it uses until it completes.
    const bool ended =
        wakeup->WaitUntil(Clock::now() + settings.stopBound, [&] { return open->Done(); });
    if (late || !ended) {
      return failure(kErrorReportTimeout, Common::Msg::ViewhostReportTimeout, __LINE__,
                     {Seconds(ended ? settings.reportTimeout : settings.stopBound)});
    }
  }
  // The job has completed: its reader and its view are no longer used by it.
  if (open->Reader().Overflowed()) {
    return failure(
        kErrorSnapshotTooLarge, Common::Msg::ViewhostSnapshotTooLarge, __LINE__,
        {std::to_string(settings.maxSnapshotObjects), std::to_string(settings.maxSnapshotBytes)});
  }
  const Common::Error result = open->Result();
  if (result.GetCode() != 0) return Parvel::Server::CallResult{result, {}};
  if (open->Reader().Failure().GetCode() != 0) {
    return Parvel::Server::CallResult{open->Reader().Failure(), {}};
  }
  if (!open->View()->subscription) {
    return failure(kErrorBadRequest, Common::Msg::ViewhostBadRequest, __LINE__,
                   {MethodName(call.method), "no subscription"});
  }
  view = open->View();
  snapshot = std::move(open->Reader().Items());
  return std::nullopt;
}

}  // namespace Viewhost
