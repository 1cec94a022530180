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
  // A second decoding thread only where it need not take the core of another thread of the line.
  const size_t wanted = std::thread::hardware_concurrency() >= 4 ? kMaxDecoders : 1;
  for (size_t i = 0; i < wanted; ++i) {
    try {
      decoders_[i].thread = std::thread([this, i] { RunDecoder(i); });
    } catch (const std::system_error&) {
      break;  // the others decode what this one would have
    }
    ++decoding_;
  }
  return true;
}

void DeliveryLine::CheckFailure() const {
  if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
}

bool DeliveryLine::DecodersHaveRoom() const {
  uint64_t decoded = helped_;
  for (size_t i = 0; i < decoding_; ++i) {
    decoded += decoders_[i].decoded.load(std::memory_order_relaxed);
  }
  return left_ - decoded < kDecoderAhead * decoding_;
}

void DeliveryLine::PutRow(const uint8_t* data, size_t size, int64_t row) {
  if (!Started()) {
    ++inline_;
    UnitPtr object = decode_(data, size, row);
    Deliver(*object);
    return;
  }
  CheckFailure();
  // The decoding threads take the row while they keep up; otherwise the scan decodes it, so no
  // thread waits for another whatever a row costs to read or to decode.
  if (decoding_ != 0 && DecodersHaveRoom()) {
    Batch& batch = Filling();
    Row& slot = batch.rows[batch.count];
    slot.row = row;
    slot.offset = batch.bytes.size();
    slot.size = size;
    slot.left = true;
    batch.bytes.insert(batch.bytes.end(), data, data + size);
    ++batch.left;
    ++batch.count;
    ++left_;
    Added(batch);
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
  CheckFailure();
  if (!Matches(*object)) return;
  Batch& batch = Filling();
  batch.rows[batch.count].left = false;
  batch.mine[batch.count] = std::move(object);
  ++batch.count;
  Added(batch);
}

DeliveryLine::Batch& DeliveryLine::Filling() {
  Batch& batch = ring_[next_ % kBatches];
  if (open_) return batch;
  // The place is free once the batch kBatches before is delivered. Until then the scan decodes
  // rows left to the decoding threads that none of them has taken yet, then sleeps until half the
  // ring is free, so that it is woken once per few batches.
  if (next_ >= kBatches && delivered_.load() < next_ - kBatches + 1) {
    uint64_t number;
    while (delivered_.load() < next_ - kBatches + 1 && Claim(number)) {
      DecodeLeft(number, -1, ring_[number % kBatches].mine);
    }
    roomWanted_.store(next_ - kBatches / 2);
    if (delivered_.load() < next_ - kBatches + 1) {
      scanSignal_.Await([&] { return failed_.load() || delivered_.load() >= roomWanted_.load(); });
    }
    CheckFailure();
  }
  for (UnitPtr& object : batch.mine) object.reset();
  batch.count = 0;
  batch.left = 0;
  // A batch of large rows does not keep its memory for the small ones after it.
  if (batch.bytes.capacity() > 2 * kBatchBytes) {
    std::vector<uint8_t>().swap(batch.bytes);
  } else {
    batch.bytes.clear();
  }
  open_ = true;
  batchDue_ = std::chrono::steady_clock::now() + kBatchDelay;
  return batch;
}

void DeliveryLine::Added(Batch& batch) {
  if (batch.count == kBatch || batch.bytes.size() >= kBatchBytes) HandOver();
}

void DeliveryLine::HandOver() {
  Batch& batch = ring_[next_ % kBatches];
  const uint64_t number = next_++;
  open_ = false;
  if (batch.left == 0) {
    batch.maker = -1;
    batch.ready.store(number + 1);
  } else {
    // At most kBatches are on their way, so the entry this overwrites has been taken.
    const uint64_t queued = queued_.load(std::memory_order_relaxed);
    queue_[queued % kBatches] = number;
    queued_.store(queued + 1);
    // Another thread only when the awake ones have more than they can take.
    const int awake = static_cast<int>(decoding_) - decoderSignal_.Sleepers();
    if (static_cast<int64_t>(queued + 1 - claimed_.load()) > awake) decoderSignal_.Wake();
  }
  filled_.store(number + 1);
  if (batch.left == 0) WakeDelivery(number);
}

void DeliveryLine::WakeDelivery(uint64_t number) {
  // The delivery thread sleeps only for the batch after the ones it delivered.
  if (deliverySignal_.Sleepers() != 0 && delivered_.load() == number) deliverySignal_.Wake();
}

bool DeliveryLine::Claim(uint64_t& number) {
  uint64_t claimed = claimed_.load();
  while (claimed < queued_.load()) {
    if (claimed_.compare_exchange_weak(claimed, claimed + 1)) {
      number = queue_[claimed % kBatches];
      return true;
    }
  }
  return false;
}

void DeliveryLine::DecodeLeft(uint64_t number, int maker, std::array<UnitPtr, kBatch>& made) {
  Batch& batch = ring_[number % kBatches];
  std::atomic<uint64_t>* decoded =
      maker >= 0 ? &decoders_[static_cast<size_t>(maker)].decoded : nullptr;
  for (size_t k = 0; k < batch.count; ++k) {
    const Row& row = batch.rows[k];
    if (!row.left) continue;
    batch.failures[k] = nullptr;
    if (!failed_.load(std::memory_order_relaxed) && !canceled_.load(std::memory_order_relaxed)) {
      try {
        UnitPtr object = decode_(batch.bytes.data() + row.offset, row.size, row.row);
        if (Matches(*object)) made[k] = std::move(object);
      } catch (...) {
        batch.failures[k] = std::current_exception();
      }
    }
    if (decoded) {
      decoded->store(decoded->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      ++helped_;
    }
  }
  batch.maker = maker;
  batch.ready.store(number + 1);
  WakeDelivery(number);
}

void DeliveryLine::RunDelivery() {
  std::exception_ptr failure;
  for (uint64_t n = 0;; ++n) {
    Batch& batch = ring_[n % kBatches];
    deliverySignal_.Await(
        [&] { return batch.ready.load() == n + 1 || (closing_.load() && filled_.load() <= n); });
    if (batch.ready.load() != n + 1) break;  // everything handed over is delivered
    for (size_t k = 0; k < batch.count && !failure; ++k) {
      const Row& row = batch.rows[k];
      if (row.left && batch.failures[k]) {
        failure = batch.failures[k];
        break;
      }
      const UnitPtr& object = row.left && batch.maker >= 0
                                  ? batch.theirs[static_cast<size_t>(batch.maker)][k]
                                  : batch.mine[k];
      if (!object || canceled_.load(std::memory_order_relaxed)) continue;
      try {
        Hand(*object);
      } catch (...) {
        failure = std::current_exception();  // the report ends: the rest is not delivered
      }
    }
    if (failure) break;
    delivered_.store(n + 1);
    if (scanSignal_.Sleepers() != 0 && n + 1 >= roomWanted_.load()) scanSignal_.Wake();
  }
  if (failure) {
    failure_ = failure;
    failed_.store(true);
  }
  deliveryDone_.store(true);
  scanSignal_.Wake();
  decoderSignal_.Wake(true);
}

void DeliveryLine::RunDecoder(size_t index) {
  // The batch this thread last decoded in each place: its objects go once that is delivered.
  std::array<uint64_t, kBatches> last;
  last.fill(UINT64_MAX);
  auto sweep = [&](bool all) {
    const uint64_t delivered = delivered_.load();
    for (size_t place = 0; place < kBatches; ++place) {
      if (last[place] == UINT64_MAX || (!all && last[place] >= delivered)) continue;
      for (UnitPtr& object : ring_[place].theirs[index]) object.reset();
      last[place] = UINT64_MAX;
    }
  };
  for (;;) {
    uint64_t number;
    if (!Claim(number)) {
      // Nothing is queued after closing; until then another thread may have taken what woke us.
      if (closing_.load() && claimed_.load() >= queued_.load()) break;
      sweep(false);  // the objects delivered since go now
      decoderSignal_.Await([this] { return claimed_.load() < queued_.load() || closing_.load(); });
      continue;
    }
    const size_t place = number % kBatches;
    std::array<UnitPtr, kBatch>& made = ring_[place].theirs[index];
    for (UnitPtr& object : made) object.reset();  // an earlier batch's here, delivered by now
    last[place] = number;
    DecodeLeft(number, static_cast<int>(index), made);
    sweep(false);  // so that memory holds no more objects than are on their way
  }
  // What is left may be in delivery until the delivery thread ends.
  decoderSignal_.Await([this] { return deliveryDone_.load(); });
  sweep(true);
}

void DeliveryLine::Close() noexcept {
  if (delivery_.joinable()) {
    if (open_ && !failed_.load()) HandOver();
    closing_.store(true);
    decoderSignal_.Wake(true);
    deliverySignal_.Wake();
    delivery_.join();
    for (size_t i = 0; i < decoding_; ++i) decoders_[i].thread.join();
  }
  open_ = false;
  for (Batch& batch : ring_) {
    for (UnitPtr& object : batch.mine) object.reset();
  }
}

void DeliveryLine::Finish() {
  Close();
  if (failed_.load()) std::rethrow_exception(failure_);
}

}  // namespace Storrow
