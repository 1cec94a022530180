// The hand-over between a report's scan and its reader: after the first rows, a decoding thread
// takes every other row and a delivery thread matches and delivers the objects in row order, while
// the scan reads and decodes the next rows.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "enterprise/common/dml/readers.h"
#include "enterprise/common/por/construction.h"

namespace Storrow {

// Delivers the objects that match the borrowed pattern to the borrowed reader in the order of
// their rows, one at a time. The first kInlineObjects rows are decoded, matched and delivered by
// the caller. From then on a decoding thread decodes and matches two rows in three, the caller the
// third, and a delivery thread delivers; rows are handed over in batches of up to kBatch (when
// full, at Finish, or by Tick once kBatchDelay old, so nothing waits long for a slow scan), with at
// most kInFlight waiting. Every object is destroyed on the thread that made it. A Common::Error
// from the reader is traced and costs only its object. Any other exception from the reader, a
// failure of the match, and a row the decoding thread cannot decode end the deliveries after the
// objects before it; the next PutRow, Put or Finish rethrows it. A row the caller decodes or
// matches throws from PutRow at once (the objects before it are still delivered when Finish or the
// destructor runs). Once `canceled` is set, objects not yet delivered are dropped. All members on
// the scan's thread.
class DeliveryLine {
 public:
  using UnitPtr = std::unique_ptr<Por::Construction::Unit>;
  // Decodes the row's bytes; throws what makes the row unreadable. Called on either thread.
  using Decode = std::function<UnitPtr(const uint8_t* data, size_t size, int64_t row)>;

  static constexpr size_t kInlineObjects = 256;
  static constexpr size_t kInFlight = 128;
  static constexpr size_t kBatch = 32;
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
    if (!batch_.empty() && std::chrono::steady_clock::now() >= batchDue_) HandOver();
  }
  // Returns once every row put is delivered (or dropped by a cancel); rethrows the first failure.
  void Finish();

 private:
  // One row on its way: ready once its object (or failure) is there.
  struct Slot {
    UnitPtr object;
    std::exception_ptr failure;
    std::atomic<bool> ready{false};
    bool decoder = false;  // made on the decoding thread, so destroyed there
  };
  struct RowJob {
    Slot* slot;
    std::vector<uint8_t> bytes;
    int64_t row;
  };

  // Starts the threads once the inline rows are done; false when no thread could start.
  bool Started();
  // Whether the object matches the pattern; throws the match's failure. Either thread.
  bool Matches(const Por::View::Unit& object) const;
  // Hands the object to the reader: its Common::Error is traced, anything else thrown.
  void Hand(const Por::View::Unit& object);
  // Hand when the object matches.
  void Deliver(const Por::View::Unit& object);
  void Enqueue(std::unique_ptr<Slot> slot);
  // Moves the batch to the threads; waits while kInFlight objects wait.
  void HandOver();
  void RunDelivery();
  void RunDecoder();
  // Waits (with the lock) until the slot is ready.
  void AwaitReady(Slot& slot, std::unique_lock<std::mutex>& lock);
  // Stops taking rows and joins the threads; rows still waiting are delivered first.
  void Close() noexcept;

  Decode decode_;
  const Por::View::Unit& pattern_;
  Dml::ReportReader& reader_;
  const std::atomic<bool>& canceled_;

  // Scan thread only.
  size_t inline_ = 0;
  bool started_ = false;
  uint64_t lane_ = 0;  // rows since the threads started
  std::vector<std::unique_ptr<Slot>> batch_;
  std::vector<RowJob> rows_;  // the batch's rows for the decoding thread
  std::chrono::steady_clock::time_point batchDue_;
  std::thread delivery_;
  std::thread decoder_;

  std::mutex mutex_;                     // guards what follows, and the Slot members before `ready`
  std::condition_variable deliverable_;  // the delivery thread waits
  std::condition_variable decodable_;    // the decoding thread waits
  std::condition_variable room_;         // the scan waits
  std::deque<std::unique_ptr<Slot>> waiting_;
  std::vector<RowJob> toDecode_;
  std::vector<UnitPtr> delivered_;  // back to the scan's thread
  std::vector<UnitPtr> decoded_;    // back to the decoding thread
  std::exception_ptr failure_;
  bool closing_ = false;
  bool deliveryAwaits_ = false;       // the delivery thread waits for a slot
  std::atomic<bool> stopped_{false};  // the deliveries ended: the decoder skips its rows
};

}  // namespace Storrow
