// The delivery line: order and completeness across the hand-over to the delivery thread whichever
// thread is slow, a reader's failures, a damaged row on any decoding thread, a cancel, a slow scan,
// and a scan that ends early.
#include "platform/storrow/delivery_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/utf.h"
#include "platform/storrow/store_test_support.h"

namespace Storrow {
namespace {

using namespace Storrow::Testing;

constexpr size_t kMany = DeliveryLine::kInlineObjects + 10 * DeliveryLine::kInFlight + 7;

// Object `i`, named "n<i>".
UnitPtr Numbered(size_t i) {
  return MakeObject(static_cast<uint32_t>(i), u"Task",
                    Common::Utf8ToUtf16("n" + std::to_string(i)));
}

// The pattern that every object matches.
const UnitPtr everything = Factory().CreateComposite();

// Rows carry no bytes here: row `i` decodes to object `i`.
const uint8_t kNoBytes[1] = {0};
UnitPtr ByRow(const uint8_t*, size_t, int64_t row) { return Numbered(static_cast<size_t>(row)); }

void PutRows(DeliveryLine& line, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) line.PutRow(kNoBytes, 0, static_cast<int64_t>(i));
}

// Puts kMany rows the way the report's scan does: what the scan throws still lets the rows
// before it be delivered, then it is rethrown.
void ScanAll(const DeliveryLine::Decode& decode, Dml::ReportReader& reader,
             const std::atomic<bool>& canceled) {
  DeliveryLine line(decode, *everything, reader, canceled);
  std::exception_ptr ended;
  try {
    PutRows(line, 0, kMany);
  } catch (...) {
    ended = std::current_exception();
  }
  line.Finish();
  if (ended) std::rethrow_exception(ended);
}

std::vector<std::string> Expected(size_t from, size_t to) {
  std::vector<std::string> names;
  for (size_t i = from; i < to; ++i) names.push_back("n" + std::to_string(i));
  return names;
}

// Records which thread delivered each object.
struct ThreadRecorder : RecordingReader {
  std::vector<std::thread::id> threads;  // written by the one delivering thread at a time
};

TEST(DeliveryLineTest, KeepsTheOrderAcrossTheHandOverAndDeliversWhatMatches) {
  auto reader = std::make_shared<ThreadRecorder>();
  reader->onObject = [&](const std::string&) {
    reader->threads.push_back(std::this_thread::get_id());
  };
  std::atomic<bool> canceled{false};
  const UnitPtr tasks = TypePattern(u"Task");
  // Two rows in three are tasks; both decoding threads match against the one pattern.
  auto isTask = [](size_t i) { return i % 3 != 1; };
  auto decode = [&](const uint8_t*, size_t, int64_t row) {
    const auto i = static_cast<size_t>(row);
    return MakeObject(static_cast<uint32_t>(i), isTask(i) ? u"Task" : u"Note",
                      Common::Utf8ToUtf16("n" + std::to_string(i)));
  };
  DeliveryLine line(decode, *tasks, *reader, canceled);
  std::vector<std::string> expected;
  std::vector<size_t> rows;  // the row of each delivered object
  for (size_t i = 0; i < kMany; ++i) {
    if (isTask(i)) {
      expected.push_back("n" + std::to_string(i));
      rows.push_back(i);
    }
    line.PutRow(kNoBytes, 0, static_cast<int64_t>(i));
  }
  line.Finish();
  EXPECT_EQ(reader->Names(), expected);
  // The first rows are delivered on the scan's thread, all later ones on one other thread.
  ASSERT_EQ(reader->threads.size(), rows.size());
  std::thread::id other;
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k] < DeliveryLine::kInlineObjects) {
      EXPECT_EQ(reader->threads[k], std::this_thread::get_id()) << rows[k];
    } else {
      if (other == std::thread::id()) other = reader->threads[k];
      EXPECT_NE(reader->threads[k], std::this_thread::get_id()) << rows[k];
      EXPECT_EQ(reader->threads[k], other) << rows[k];
    }
  }
}

TEST(DeliveryLineTest, AReaderFailureCostsItsObjectAndAnyOtherExceptionEndsTheDeliveries) {
  // Before and after the hand-over.
  for (size_t failing : {size_t{10}, DeliveryLine::kInlineObjects + 100}) {
    SCOPED_TRACE(failing);
    auto reader = std::make_shared<RecordingReader>();
    const std::string own = "n" + std::to_string(failing);
    const std::string fatal = "n" + std::to_string(failing + 50);
    reader->onObject = [&](const std::string& name) {
      if (name == own) throw Common::Error(0x1234, "reader failed", Common::LineTag{});
      if (name == fatal) throw std::runtime_error("broken reader");
    };
    std::atomic<bool> canceled{false};
    DeliveryLine line(ByRow, *everything, *reader, canceled);
    bool thrown = false;
    try {
      PutRows(line, 0, kMany);
      line.Finish();
    } catch (const std::runtime_error& error) {
      thrown = true;
      EXPECT_STREQ(error.what(), "broken reader");
    }
    EXPECT_TRUE(thrown);
    std::vector<std::string> expected = Expected(0, failing + 50);  // neither failing one is kept
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(failing));
    EXPECT_EQ(reader->Names(), expected);
  }
}

TEST(DeliveryLineTest, ACancelDropsWhatIsNotYetDelivered) {
  auto reader = std::make_shared<RecordingReader>();
  std::atomic<bool> canceled{false};
  const std::string last = "n" + std::to_string(DeliveryLine::kInlineObjects + 40);
  reader->onObject = [&](const std::string& name) {
    if (name == last) canceled = true;
  };
  {
    DeliveryLine line(ByRow, *everything, *reader, canceled);
    for (size_t i = 0; i < kMany && !canceled; ++i)
      line.PutRow(kNoBytes, 0, static_cast<int64_t>(i));
    // The scan stops at the cancel without Finish, as a canceled scan does.
  }
  const std::vector<std::string> names = reader->Names();
  EXPECT_EQ(names, Expected(0, DeliveryLine::kInlineObjects + 41));
}

TEST(DeliveryLineTest, ABatchWaitsOnlyBrieflyForASlowScan) {
  auto reader = std::make_shared<RecordingReader>();
  std::atomic<bool> canceled{false};
  DeliveryLine line(ByRow, *everything, *reader, canceled);
  const size_t put = DeliveryLine::kInlineObjects + 3;  // a batch far from full
  PutRows(line, 0, put);
  // The scan reads rows that do not match: only Tick runs, and the batch still arrives.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reader->Names().size() < put && std::chrono::steady_clock::now() < deadline) {
    line.Tick();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_EQ(reader->Names(), Expected(0, put));
  line.Finish();
}

TEST(DeliveryLineTest, AScanThatEndsEarlyStillDeliversWhatItPut) {
  auto reader = std::make_shared<RecordingReader>();
  std::atomic<bool> canceled{false};
  {
    DeliveryLine line(ByRow, *everything, *reader, canceled);
    PutRows(line, 0, kMany);
    // No Finish: the scan failed on the next row, and the line goes with it.
  }
  EXPECT_EQ(reader->Names(), Expected(0, kMany));
}

TEST(DeliveryLineTest, ARowThatCannotBeDecodedEndsTheDeliveriesAfterTheRowsBefore) {
  // On either thread: the scan's thread decodes one row in three, the decoding thread the others.
  for (size_t bad : {DeliveryLine::kInlineObjects + 200, DeliveryLine::kInlineObjects + 201}) {
    SCOPED_TRACE(bad);
    auto reader = std::make_shared<RecordingReader>();
    std::atomic<bool> canceled{false};
    auto decode = [bad](const uint8_t* data, size_t size, int64_t row) {
      if (static_cast<size_t>(row) == bad) {
        throw Common::Error(0x5d0009, "damaged row", Common::LineTag{});
      }
      return ByRow(data, size, row);
    };
    Common::Error result = ErrorOf([&] { ScanAll(decode, *reader, canceled); });
    EXPECT_EQ(result.GetCode(), 0x5d0009u);
    EXPECT_EQ(reader->Names(), Expected(0, bad));
  }
}

// Tells the threads that decode rows apart: 0 the scan's, then 1, 2... in the order they first
// decode one.
class DecodingThreads {
 public:
  size_t KindOf(std::thread::id id) {
    if (id == scan_) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find(others_.begin(), others_.end(), id);
    if (found == others_.end()) found = others_.insert(others_.end(), id);
    return static_cast<size_t>(found - others_.begin()) + 1;
  }
  size_t Others() {
    std::lock_guard<std::mutex> lock(mutex_);
    return others_.size();
  }

 private:
  const std::thread::id scan_ = std::this_thread::get_id();
  std::mutex mutex_;  // guards others_
  std::vector<std::thread::id> others_;
};

// How many decoding threads besides the scan a line runs on this machine.
size_t DecodingThreadsHere() {
  return std::thread::hardware_concurrency() >= 4 ? DeliveryLine::kMaxDecoders : 1;
}

TEST(DeliveryLineTest, KeepsTheOrderWhicheverThreadIsSlow) {
  const auto pause = std::chrono::microseconds(20);
  struct Case {
    const char* name;
    bool slowDecoding;  // rows decoded off the scan's thread take a while
    bool slowReader;
  };
  for (const Case& c : {Case{"decoding threads slow", true, false},
                        Case{"reader slow", false, true}, Case{"both slow", true, true}}) {
    SCOPED_TRACE(c.name);
    auto reader = std::make_shared<RecordingReader>();
    size_t delivered = 0;  // on the one delivering thread at a time
    if (c.slowReader) {
      reader->onObject = [&](const std::string&) {
        if (++delivered % 4 == 0) std::this_thread::sleep_for(pause);
      };
    }
    std::atomic<bool> canceled{false};
    DecodingThreads threads;
    std::vector<std::atomic<bool>> decodedBy(DeliveryLine::kMaxDecoders + 1);
    auto decode = [&](const uint8_t* data, size_t size, int64_t row) {
      const size_t kind = threads.KindOf(std::this_thread::get_id());
      decodedBy[kind] = true;
      if (kind != 0 && c.slowDecoding) std::this_thread::sleep_for(pause);
      return ByRow(data, size, row);
    };
    DeliveryLine line(decode, *everything, *reader, canceled);
    PutRows(line, 0, kMany);
    line.Finish();
    EXPECT_EQ(reader->Names(), Expected(0, kMany));
    EXPECT_TRUE(decodedBy[1]);
    // With the decoding threads behind, the scan and every decoding thread decode rows.
    if (c.slowDecoding) {
      EXPECT_EQ(threads.Others(), DecodingThreadsHere());
      for (size_t kind = 0; kind <= DecodingThreadsHere(); ++kind)
        EXPECT_TRUE(decodedBy[kind]) << kind;
    }
  }
}

TEST(DeliveryLineTest, ADamagedRowEndsTheDeliveriesOnWhicheverThreadDecodesIt) {
  // Rows decoded off the scan's thread are slow, so that every thread decodes some; the first row
  // after `from` that the chosen thread decodes is damaged.
  const size_t from = DeliveryLine::kInlineObjects + 2 * DeliveryLine::kInFlight;
  for (size_t damagedOn = 0; damagedOn <= DecodingThreadsHere(); ++damagedOn) {
    SCOPED_TRACE(damagedOn);
    auto reader = std::make_shared<RecordingReader>();
    std::atomic<bool> canceled{false};
    DecodingThreads threads;
    std::atomic<int64_t> damaged{-1};
    auto decode = [&](const uint8_t* data, size_t size, int64_t row) {
      const size_t kind = threads.KindOf(std::this_thread::get_id());
      if (kind != 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      int64_t none = -1;
      if (kind == damagedOn && static_cast<size_t>(row) >= from &&
          damaged.compare_exchange_strong(none, row)) {
        throw Common::Error(0x5d0009, "damaged row", Common::LineTag{});
      }
      return ByRow(data, size, row);
    };
    Common::Error result = ErrorOf([&] { ScanAll(decode, *reader, canceled); });
    ASSERT_GE(damaged.load(), 0) << "the thread decoded no row after the first ones";
    EXPECT_EQ(result.GetCode(), 0x5d0009u);
    EXPECT_EQ(reader->Names(), Expected(0, static_cast<size_t>(damaged.load())));
  }
}

TEST(DeliveryLineTest, ObjectsPutReadyAreDeliveredInOrderToo) {
  auto reader = std::make_shared<RecordingReader>();
  std::atomic<bool> canceled{false};
  DeliveryLine line(ByRow, *everything, *reader, canceled);
  for (size_t i = 0; i < kMany; ++i) line.Put(Numbered(i));
  line.Finish();
  EXPECT_EQ(reader->Names(), Expected(0, kMany));
}

}  // namespace
}  // namespace Storrow
