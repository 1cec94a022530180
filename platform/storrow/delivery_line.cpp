// The delivery thread of a long report.
#include "platform/storrow/delivery_line.h"

#include <utility>

#include "enterprise/common/dml/safe_invoke.h"
#include "enterprise/common/por/unit_match.h"

namespace Storrow {

DeliveryLine::DeliveryLine(const Por::View::Unit& pattern, Dml::ReportReader& reader,
                           const std::atomic<bool>& canceled)
    : pattern_(pattern), reader_(reader), canceled_(canceled) {}

DeliveryLine::~DeliveryLine() { Close(); }

void DeliveryLine::Deliver(const Por::View::Unit& object) {
  // The index only narrows the rows; the match decides, as it does for a scan.
  if (!Por::Util::MatchPattern(object, pattern_)) return;
  try {
    reader_.OnObject(object);
  } catch (const Common::Error& error) {
    Dml::ReportCallbackError(error);  // one object's failure is traced, the next one follows
  }
}

void DeliveryLine::Put(UnitPtr object) {
  if (!thread_.joinable()) {
    if (inline_ < kInlineObjects) {
      ++inline_;
      Deliver(*object);
      return;
    }
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      Deliver(*object);  // no thread to spare: the scan delivers on its own
      return;
    }
    batch_.reserve(kBatch);
  }
  if (batch_.empty()) batchDue_ = std::chrono::steady_clock::now() + kBatchDelay;
  batch_.push_back(std::move(object));
  if (batch_.size() >= kBatch) HandOver();
}

void DeliveryLine::HandOver() {
  std::vector<UnitPtr> done;
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.size() < kInFlight || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    wake = waiting_.empty();
    for (UnitPtr& object : batch_) waiting_.push_back(std::move(object));
    done.swap(delivered_);
  }
  batch_.clear();
  if (wake) changed_.notify_all();
  // `done` is destroyed here, on the scan's thread, without the lock.
}

void DeliveryLine::Run() {
  std::deque<UnitPtr> taken;
  std::vector<UnitPtr> delivered;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    const bool full = waiting_.size() >= kInFlight;
    taken.swap(waiting_);
    lock.unlock();
    if (full) changed_.notify_all();  // the scan may be waiting for room
    std::exception_ptr failure;
    for (UnitPtr& object : taken) {
      if (!failure && !canceled_.load(std::memory_order_relaxed)) {
        try {
          Deliver(*object);
        } catch (...) {
          failure = std::current_exception();  // the report ends: the rest is not delivered
        }
      }
      delivered.push_back(std::move(object));
    }
    taken.clear();
    lock.lock();
    for (UnitPtr& object : delivered) delivered_.push_back(std::move(object));
    delivered.clear();
    if (failure) {
      failure_ = failure;
      for (UnitPtr& rest : waiting_) delivered_.push_back(std::move(rest));
      waiting_.clear();
      changed_.notify_all();
      return;
    }
  }
}

void DeliveryLine::Close() noexcept {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) {
        for (UnitPtr& object : batch_) waiting_.push_back(std::move(object));
      }
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  batch_.clear();
  delivered_.clear();
}

void DeliveryLine::Finish() {
  Close();
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace Storrow
