// The delivery and decoding threads of a long report.
#include "platform/storrow/delivery_line.h"

#include <system_error>
#include <utility>

#include "enterprise/common/dml/safe_invoke.h"
#include "enterprise/common/por/unit_match.h"

namespace Storrow {

DeliveryLine::DeliveryLine(Decode decode, const Por::View::Unit& pattern, Dml::ReportReader& reader,
                           const std::atomic<bool>& canceled)
    : decode_(std::move(decode)), pattern_(pattern), reader_(reader), canceled_(canceled) {}

DeliveryLine::~DeliveryLine() { Close(); }

bool DeliveryLine::Matches(const Por::View::Unit& object) const {
  // The index only narrows the rows; the match decides, as it does for a scan.
  return Por::Util::MatchPattern(object, pattern_);
}

void DeliveryLine::Deliver(const Por::View::Unit& object) {
  if (Matches(object)) Hand(object);
}

void DeliveryLine::Hand(const Por::View::Unit& object) {
  try {
    reader_.OnObject(object);
  } catch (const Common::Error& error) {
    Dml::ReportCallbackError(error);  // one object's failure is traced, the next one follows
  }
}

bool DeliveryLine::Started() {
  if (started_) return delivery_.joinable();
  if (inline_ < kInlineObjects) return false;
  started_ = true;
  try {
    delivery_ = std::thread([this] { RunDelivery(); });
  } catch (const std::system_error&) {
    return false;  // no thread to spare: the scan delivers on its own
  }
  try {
    decoder_ = std::thread([this] { RunDecoder(); });
  } catch (const std::system_error&) {
    // The scan decodes every row itself.
  }
  batch_.reserve(kBatch);
  return true;
}

void DeliveryLine::PutRow(const uint8_t* data, size_t size, int64_t row) {
  if (!Started()) {
    ++inline_;
    UnitPtr object = decode_(data, size, row);
    Deliver(*object);
    return;
  }
  // Two rows in three go to the decoding thread: this thread also steps the cursor.
  if (decoder_.joinable() && ++lane_ % 3 != 0) {
    auto slot = std::make_unique<Slot>();
    slot->decoder = true;
    rows_.push_back(RowJob{slot.get(), std::vector<uint8_t>(data, data + size), row});
    Enqueue(std::move(slot));
    return;
  }
  Put(decode_(data, size, row));
}

void DeliveryLine::Put(UnitPtr object) {
  if (!Started()) {
    ++inline_;
    Deliver(*object);
    return;
  }
  if (!Matches(*object)) return;
  auto slot = std::make_unique<Slot>();
  slot->object = std::move(object);
  slot->ready.store(true, std::memory_order_relaxed);
  Enqueue(std::move(slot));
}

void DeliveryLine::Enqueue(std::unique_ptr<Slot> slot) {
  if (batch_.empty()) batchDue_ = std::chrono::steady_clock::now() + kBatchDelay;
  batch_.push_back(std::move(slot));
  if (batch_.size() >= kBatch) HandOver();
}

void DeliveryLine::HandOver() {
  std::vector<UnitPtr> done;
  bool wakeDelivery = false;
  bool wakeDecoder = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return waiting_.size() < kInFlight || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    wakeDelivery = waiting_.empty();
    for (std::unique_ptr<Slot>& slot : batch_) waiting_.push_back(std::move(slot));
    if (!rows_.empty()) {
      wakeDecoder = toDecode_.empty();
      for (RowJob& job : rows_) toDecode_.push_back(std::move(job));
    }
    done.swap(delivered_);
  }
  batch_.clear();
  rows_.clear();
  if (wakeDelivery) deliverable_.notify_one();
  if (wakeDecoder) decodable_.notify_one();
  // `done` is destroyed here, on the scan's thread, without the lock.
}

void DeliveryLine::AwaitReady(Slot& slot, std::unique_lock<std::mutex>& lock) {
  deliveryAwaits_ = true;
  deliverable_.wait(lock, [&slot] { return slot.ready.load(std::memory_order_acquire); });
  deliveryAwaits_ = false;
}

void DeliveryLine::RunDelivery() {
  std::deque<std::unique_ptr<Slot>> taken;
  std::vector<UnitPtr> mine, theirs;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    deliverable_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    const bool full = waiting_.size() >= kInFlight;
    taken.swap(waiting_);
    lock.unlock();
    if (full) room_.notify_one();
    std::exception_ptr failure;
    for (std::unique_ptr<Slot>& slot : taken) {
      if (!slot->ready.load(std::memory_order_acquire)) {
        lock.lock();
        AwaitReady(*slot, lock);
        lock.unlock();
      }
      if (!failure && slot->failure) failure = slot->failure;
      if (!failure && slot->object && !canceled_.load(std::memory_order_relaxed)) {
        try {
          Hand(*slot->object);
        } catch (...) {
          failure = std::current_exception();  // the report ends: the rest is not delivered
        }
      }
      if (failure) stopped_.store(true, std::memory_order_relaxed);
      if (slot->object) (slot->decoder ? theirs : mine).push_back(std::move(slot->object));
    }
    taken.clear();
    lock.lock();
    for (UnitPtr& object : mine) delivered_.push_back(std::move(object));
    for (UnitPtr& object : theirs) decoded_.push_back(std::move(object));
    mine.clear();
    theirs.clear();
    if (failure) {
      failure_ = failure;
      // What still waits is not delivered; a slot the decoder holds is released once it is done.
      while (!waiting_.empty()) {
        std::unique_ptr<Slot> slot = std::move(waiting_.front());
        waiting_.pop_front();
        AwaitReady(*slot, lock);
        if (slot->object) {
          (slot->decoder ? decoded_ : delivered_).push_back(std::move(slot->object));
        }
      }
      room_.notify_one();
      return;
    }
  }
}

void DeliveryLine::RunDecoder() {
  std::vector<RowJob> jobs;
  std::vector<UnitPtr> done;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    decodable_.wait(lock, [this] { return closing_ || !toDecode_.empty(); });
    if (toDecode_.empty()) break;
    jobs.swap(toDecode_);
    done.swap(decoded_);
    lock.unlock();
    done.clear();  // the objects this thread made, destroyed where they were made
    for (RowJob& job : jobs) {
      if (!stopped_.load(std::memory_order_relaxed) && !canceled_.load(std::memory_order_relaxed)) {
        try {
          UnitPtr object = decode_(job.bytes.data(), job.bytes.size(), job.row);
          if (Matches(*object)) job.slot->object = std::move(object);
        } catch (...) {
          job.slot->failure = std::current_exception();
        }
      }
      std::lock_guard<std::mutex> guard(mutex_);
      job.slot->ready.store(true, std::memory_order_release);
      if (deliveryAwaits_) deliverable_.notify_one();
    }
    jobs.clear();
    lock.lock();
  }
  done.swap(decoded_);
  lock.unlock();
}

void DeliveryLine::Close() noexcept {
  if (delivery_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) {
        for (std::unique_ptr<Slot>& slot : batch_) waiting_.push_back(std::move(slot));
        for (RowJob& job : rows_) toDecode_.push_back(std::move(job));
      }
      closing_ = true;
    }
    deliverable_.notify_one();
    decodable_.notify_one();
    delivery_.join();
    if (decoder_.joinable()) decoder_.join();
  }
  rows_.clear();
  batch_.clear();
  delivered_.clear();
  decoded_.clear();
}

void DeliveryLine::Finish() {
  Close();
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace Storrow
