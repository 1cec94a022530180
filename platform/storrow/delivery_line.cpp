// The delivery and decoding threads of a long report.
#include "platform/storrow/delivery_line.h"

#include <algorithm>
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
    decoding_ = true;
  } catch (const std::system_error&) {
    // The scan decodes every row itself.
  }
  return true;
}

void DeliveryLine::CheckFailure() const {
  if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
}

void DeliveryLine::PutRow(const uint8_t* data, size_t size, int64_t row) {
  if (!Started()) {
    ++inline_;
    UnitPtr object = decode_(data, size, row);
    Deliver(*object);
    return;
  }
  CheckFailure();
  // The decoding thread takes the row while it keeps up; otherwise the scan decodes it, so
  // neither thread waits for the other whatever a row costs to read or to decode.
  if (decoding_.load(std::memory_order_relaxed) && given_ - decoded_.load(std::memory_order_relaxed) < kDecoderAhead) {
    Batch& batch = Filling();
    Row& slot = batch.rows[batch.count];
    slot.row = row;
    slot.offset = batch.bytes.size();
    slot.size = size;
    slot.decoder = true;
    batch.bytes.insert(batch.bytes.end(), data, data + size);
    ++batch.forDecoder;
    ++batch.count;
    ++given_;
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
  batch.rows[batch.count].decoder = false;
  batch.mine[batch.count] = std::move(object);
  ++batch.count;
  Added(batch);
}

DeliveryLine::Batch& DeliveryLine::Filling() {
  Batch& batch = ring_[next_ % kBatches];
  if (open_) return batch;
  // The place is free once the batch kBatches before is delivered and visited. When it is not,
  // the scan sleeps until half the ring is free, so that it is woken once per few batches.
  if (next_ >= kBatches && Through() < next_ - kBatches + 1) {
    roomWanted_.store(next_ - kBatches / 2);
    scanSignal_.Await([&] { return failed_.load() || Through() >= roomWanted_.load(); });
    CheckFailure();
  }
  for (UnitPtr& object : batch.mine) object.reset();
  batch.count = 0;
  batch.forDecoder = 0;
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

uint64_t DeliveryLine::Through() const {
  const uint64_t delivered = delivered_.load();
  return decoding_ ? std::min(delivered, visited_.load()) : delivered;
}

void DeliveryLine::WakeScan() {
  if (scanSignal_.Sleeping() && Through() >= roomWanted_.load()) scanSignal_.Wake();
}

void DeliveryLine::Added(Batch& batch) {
  if (batch.count == kBatch || batch.bytes.size() >= kBatchBytes) HandOver();
}

void DeliveryLine::HandOver() {
  Batch& batch = ring_[next_ % kBatches];
  open_ = false;
  ++next_;
  if (batch.forDecoder == 0) batch.ready.store(next_);
  filled_.store(next_);
  decoderSignal_.Wake();
  deliverySignal_.Wake();
}

void DeliveryLine::RunDelivery() {
  std::exception_ptr failure;
  for (uint64_t n = 0;; ++n) {
    Batch& batch = ring_[n % kBatches];
    deliverySignal_.Await([&] {
      return batch.ready.load() == n + 1 || (closing_.load() && filled_.load() <= n);
    });
    if (batch.ready.load() != n + 1) break;  // everything handed over is delivered
    for (size_t k = 0; k < batch.count && !failure; ++k) {
      const Row& row = batch.rows[k];
      if (row.decoder && batch.failures[k]) {
        failure = batch.failures[k];
        break;
      }
      const UnitPtr& object = row.decoder ? batch.theirs[k] : batch.mine[k];
      if (!object || canceled_.load(std::memory_order_relaxed)) continue;
      try {
        Hand(*object);
      } catch (...) {
        failure = std::current_exception();  // the report ends: the rest is not delivered
      }
    }
    if (failure) break;
    delivered_.store(n + 1);
    WakeScan();
  }
  if (failure) {
    failure_ = failure;
    failed_.store(true);
  }
  deliveryDone_.store(true);
  scanSignal_.Wake();
  decoderSignal_.Wake();
}

void DeliveryLine::RunDecoder() {
  uint64_t rows = 0;
  for (uint64_t n = 0;; ++n) {
    decoderSignal_.Await([&] { return filled_.load() > n || closing_.load(); });
    if (filled_.load() <= n) break;  // closing, and nothing more to visit
    Batch& batch = ring_[n % kBatches];
    // What this thread made for the batch before in this place is delivered by now.
    for (UnitPtr& object : batch.theirs) object.reset();
    if (batch.forDecoder != 0) {
      for (size_t k = 0; k < batch.count; ++k) {
        const Row& row = batch.rows[k];
        if (!row.decoder) continue;
        batch.failures[k] = nullptr;
        if (!failed_.load(std::memory_order_relaxed) &&
            !canceled_.load(std::memory_order_relaxed)) {
          try {
            UnitPtr object = decode_(batch.bytes.data() + row.offset, row.size, row.row);
            if (Matches(*object)) batch.theirs[k] = std::move(object);
          } catch (...) {
            batch.failures[k] = std::current_exception();
          }
        }
        decoded_.store(++rows, std::memory_order_relaxed);
      }
      batch.ready.store(n + 1);
      deliverySignal_.Wake();
    }
    visited_.store(n + 1);
    WakeScan();
  }
  // The objects still here may be in delivery until the delivery thread ends.
  decoderSignal_.Await([this] { return deliveryDone_.load(); });
  for (Batch& batch : ring_) {
    for (UnitPtr& object : batch.theirs) object.reset();
  }
}

void DeliveryLine::Close() noexcept {
  if (delivery_.joinable()) {
    if (open_ && !failed_.load()) HandOver();
    closing_.store(true);
    decoderSignal_.Wake();
    deliverySignal_.Wake();
    delivery_.join();
    if (decoder_.joinable()) decoder_.join();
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
