// The hand-over between a report's scan and its reader: after the first rows, decoding threads
// take the rows the scan has no time for and a delivery thread delivers the objects in row order,
// while the scan reads and decodes the next rows.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/plain_mutex.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/por/construction.h"

namespace Storrow {

// Delivers the objects that match the borrowed pattern to the borrowed reader in the order of
// their rows, one at a time. The first kInlineObjects rows are decoded, matched and delivered by
// the caller. From then on rows travel in batches of up to kBatch (handed over when full, at
// Finish, or by Tick once kBatchDelay old, so nothing waits long for a slow scan), at most
// kBatches of them between the caller and the reader. While the decoding threads (up to
// kMaxDecoders) have fewer than kDecoderAhead rows each waiting, a row is left to them: whichever
// is free takes the next batch of such rows, and so does the caller while it waits for room; the
// caller decodes and matches the other rows itself. A delivery thread delivers in row order.
// Every object is destroyed on the thread that made it. A Common::Error from the reader is traced
// and costs only its object. Any other exception from the reader, a failure of the match, and a
// row left to the decoding threads that does not decode end the deliveries after the objects
// before it; the next PutRow, Put or Finish rethrows it. A row the caller decodes or matches at
// once throws from PutRow (the objects before it are still delivered when Finish or the
// destructor runs). Once `canceled` is set, objects not yet delivered are dropped. All members
// on the scan's thread.
class DeliveryLine {
 public:
  using UnitPtr = std::unique_ptr<Por::Construction::Unit>;
  // Decodes the row's bytes; throws what makes the row unreadable. Called on any of the threads.
  using Decode = std::function<UnitPtr(const uint8_t* data, size_t size, int64_t row)>;

  static constexpr size_t kInlineObjects = 256;
  static constexpr size_t kBatch = 32;
  static constexpr size_t kBatches = 8;
  static constexpr size_t kInFlight = kBatch * kBatches;
  static constexpr size_t kMaxDecoders = 2;
  // Rows per decoding thread left to them and not yet decoded, beyond which the scan decodes its
  // row.
  static constexpr size_t kDecoderAhead = 2 * kBatch;
  // A batch whose rows left to the decoding threads hold this many bytes is handed over at once.
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  static constexpr std::chrono::microseconds kBatchDelay{500};

  DeliveryLine(Decode decode, const Por::View::Unit& pattern, Dml::ReportReader& reader,
               const std::atomic<bool>& canceled);
  // Delivers what is waiting (unless canceled) and joins the threads; a failure is dropped, as
  // the scan is already ending with its own.
  ~DeliveryLine();
  DeliveryLine(const DeliveryLine&) = delete;
  DeliveryLine& operator=(const DeliveryLine&) = delete;

  // The next row; its bytes are copied when another thread decodes them.
  void PutRow(const uint8_t* data, size_t size, int64_t row);
  // The next object, decoded already; matched here.
  void Put(UnitPtr object);
  // Hands over a batch that has waited kBatchDelay; the scan calls it for every row it reads.
  void Tick() {
    if (open_ && std::chrono::steady_clock::now() >= batchDue_) HandOver();
  }
  // Returns once every row put is delivered (or dropped by a cancel); rethrows the first failure.
  void Finish();

 private:
  // Lets threads sleep until a condition on atomics holds, and costs the threads that change them
  // only an atomic load while nobody sleeps. The changes are made with seq_cst stores.
  class Signal {
   public:
    template <class Condition>
    void Await(Condition holds) {
      if (holds()) return;
      Common::PlainLock lock(mutex_);
      sleepers_.fetch_add(1);
      while (!holds()) wake_.Wait(lock);
      sleepers_.fetch_sub(1);
    }
    // The threads that sleep or are about to.
    int Sleepers() const { return sleepers_.load(); }
    // After the store that may make a sleeper's condition hold: wakes one, or all.
    void Wake(bool all = false) {
      if (sleepers_.load() == 0) return;
      // A sleeper checks its condition under the lock: once we hold it, it sleeps or has seen
      // the change.
      { Common::PlainLock lock(mutex_); }
      if (all) {
        wake_.NotifyAll();
      } else {
        wake_.NotifyOne();
      }
    }

   private:
    // Orders a sleeper's last check before a waker's notify; guards no data.
    Common::PlainMutex mutex_;
    Common::CondVar wake_;
    // The threads asleep or about to be: while there are none, a waker skips the lock.
    std::atomic<int> sleepers_{0};
  };

  // One row of a batch: decoded by the scan when it is put, or left to the decoding threads (its
  // bytes in the batch's `bytes`).
  struct Row {
    int64_t row = 0;
    size_t offset = 0;
    size_t size = 0;
    bool left = false;
  };
  // A place in the ring; batch n uses place n % kBatches. The scan fills it, one thread (a decoding
  // thread or the scan) decodes the rows left, the delivery thread delivers it, and the scan reuses
  // it once it is delivered.
  struct Batch {
    size_t count = 0;
    size_t left = 0;
    int maker = -1;  // the decoding thread that decoded the rows left, or -1 for the scan
    std::array<Row, kBatch> rows;
    std::vector<uint8_t> bytes;
    std::array<UnitPtr, kBatch> mine;  // made on the scan's thread, destroyed there
    // Made on decoding thread i, destroyed there: what it made for an earlier batch in this place
    // stays until it next decodes here or sweeps the places that are delivered.
    std::array<std::array<UnitPtr, kBatch>, kMaxDecoders> theirs;
    std::array<std::exception_ptr, kBatch> failures;  // of the rows left
    std::atomic<uint64_t> ready{0};                   // n + 1 once every object of batch n is there
  };
  // One decoding thread.
  struct Decoder {
    std::thread thread;
    alignas(64) std::atomic<uint64_t> decoded{0};  // rows it is through with
  };

  // Starts the threads once the inline rows are done; false when no thread could start.
  bool Started();
  // Whether the object matches the pattern; throws the match's failure. Any thread.
  bool Matches(const Por::View::Unit& object) const;
  // Hands the object to the reader: its Common::Error is traced, anything else thrown.
  void Hand(const Por::View::Unit& object);
  // Hand when the object matches.
  void Deliver(const Por::View::Unit& object);
  // Rethrows the deliveries' failure.
  void CheckFailure() const;
  // Whether the decoding threads have few enough rows waiting to be left one more.
  bool DecodersHaveRoom() const;
  // Takes the next batch with rows left to decode, if there is one. Any thread.
  bool Claim(uint64_t& number);
  // Decodes the rows left in batch `number` on the thread `maker` (-1: the scan's) into `made`.
  void DecodeLeft(uint64_t number, int maker, std::array<UnitPtr, kBatch>& made);
  // The batch being filled; opens the next place, waiting until it is free.
  Batch& Filling();
  // Hands the batch over when it is full.
  void Added(Batch& batch);
  // Moves the open batch to the threads.
  void HandOver();
  // Wakes the delivery thread when it waits for batch `number`, which is ready. Any thread.
  void WakeDelivery(uint64_t number);
  void RunDelivery();
  void RunDecoder(size_t index);
  // Stops taking rows and joins the threads; rows still waiting are delivered first.
  void Close() noexcept;

  Decode decode_;
  const Por::View::Unit& pattern_;
  Dml::ReportReader& reader_;
  const std::atomic<bool>& canceled_;

  std::array<Batch, kBatches> ring_;
  std::array<Decoder, kMaxDecoders> decoders_;
  size_t decoding_ = 0;  // decoding threads running (scan thread)
  // The numbers of the batches with rows left, in order; taken by Claim.
  std::array<uint64_t, kBatches> queue_{};

  // Scan thread only.
  size_t inline_ = 0;
  bool started_ = false;
  bool open_ = false;    // batch `next_` takes rows
  uint64_t next_ = 0;    // the batch being filled or the next one
  uint64_t left_ = 0;    // rows left to the decoding threads
  uint64_t helped_ = 0;  // of those, the rows the scan decoded while it waited for room
  std::chrono::steady_clock::time_point batchDue_;
  std::thread delivery_;

  // Each written by one thread; apart, so that one thread's counting does not slow the others.
  alignas(64) std::atomic<uint64_t> filled_{0};     // batches handed over (scan)
  std::atomic<uint64_t> queued_{0};                 // entries of queue_ (scan)
  alignas(64) std::atomic<uint64_t> claimed_{0};    // entries of queue_ taken
  alignas(64) std::atomic<uint64_t> delivered_{0};  // batches delivered (delivery thread)
  std::atomic<uint64_t> roomWanted_{0};             // what the sleeping scan waits for
  std::atomic<bool> failed_{false};        // the deliveries ended on `failure_`, set before it
  std::atomic<bool> deliveryDone_{false};  // the delivery thread has ended (decoders wait for it)
  alignas(64) std::atomic<bool> closing_{false};  // no batch follows the last handed over
  std::exception_ptr failure_;

  Signal scanSignal_;      // the scan waits for a free place
  Signal decoderSignal_;   // the decoding threads wait for a batch, or for the end
  Signal deliverySignal_;  // the delivery thread waits for a ready batch
};

}  // namespace Storrow
