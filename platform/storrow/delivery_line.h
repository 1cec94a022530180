// The hand-over between a report's scan and its reader: after the first objects, a second thread
// delivers while the scan reads and decodes the next rows, in the same order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "enterprise/common/dml/readers.h"
#include "enterprise/common/por/construction.h"

namespace Storrow {

// Delivers the objects that match the borrowed pattern to the borrowed reader in the order they
// are put, one at a time (the match runs where the delivery does, off the scan's thread). The first
// kInlineObjects are delivered by Put itself; from then on a delivery thread takes them in
// batches of up to kBatch (a batch is handed over when full, at Finish, or by Tick once it is
// kBatchDelay old, so nothing waits long for a slow scan), at most kInFlight waiting, and hands
// the delivered objects back, so they are destroyed on the scan's thread (where the next ones are
// made). A Common::Error from the reader is traced and costs only
// its object; any other exception, and any failure of the match, ends the deliveries and is
// rethrown by the next Put or Finish.
// Once `canceled` is set, objects not yet delivered are dropped. Put and Finish on one thread.
class DeliveryLine {
 public:
  static constexpr size_t kInlineObjects = 256;
  static constexpr size_t kInFlight = 64;
  static constexpr size_t kBatch = 16;
  static constexpr std::chrono::microseconds kBatchDelay{500};

  DeliveryLine(const Por::View::Unit& pattern, Dml::ReportReader& reader,
               const std::atomic<bool>& canceled);
  // Delivers what is waiting (unless canceled) and joins the delivery thread; a failure is
  // dropped, as the scan is already ending with its own.
  ~DeliveryLine();
  DeliveryLine(const DeliveryLine&) = delete;
  DeliveryLine& operator=(const DeliveryLine&) = delete;

  // Hands the object over; waits while kInFlight objects wait.
  void Put(std::unique_ptr<Por::Construction::Unit> object);
  // Hands over a batch that has waited kBatchDelay; the scan calls it for every row it reads.
  void Tick() {
    if (!batch_.empty() && std::chrono::steady_clock::now() >= batchDue_) HandOver();
  }
  // Returns once every object put is delivered (or dropped by a cancel); rethrows the reader's
  // failure.
  void Finish();

 private:
  using UnitPtr = std::unique_ptr<Por::Construction::Unit>;

  // One delivery when the object matches: the reader's Common::Error is traced; anything else,
  // and the match's failure, is thrown.
  void Deliver(const Por::View::Unit& object);
  // Moves the batch to the delivery thread; waits while kInFlight objects wait there.
  void HandOver();
  void Run();
  // Stops taking objects and joins the thread; objects still waiting are delivered first.
  void Close() noexcept;

  const Por::View::Unit& pattern_;
  Dml::ReportReader& reader_;
  const std::atomic<bool>& canceled_;
  size_t inline_ = 0;  // objects delivered by Put (scan thread only)
  std::thread thread_;
  std::vector<UnitPtr> batch_;  // put, not yet handed over (scan thread only)
  std::chrono::steady_clock::time_point batchDue_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::deque<UnitPtr> waiting_;
  std::vector<UnitPtr> delivered_;  // back to the scan thread for destruction
  std::exception_ptr failure_;
  bool closing_ = false;
};

}  // namespace Storrow
