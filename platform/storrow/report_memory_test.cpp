// A report's peak memory does not grow with the store: a report over 100,000 objects stays within
// a few megabytes of one over 1,000.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "core/common/utf.h"
#include "enterprise/common/dml/dml_core.h"
#include "enterprise/common/dml/scoped_post_office.h"
#include "platform/storrow/store_test_support.h"
#include "platform/storrow/store_writer.h"

namespace Storrow {
namespace {

using namespace Storrow::Testing;

// Counts what it receives and keeps nothing.
class CountingReader : public Dml::ReportReader {
 public:
  void OnObject(const Por::View::Unit&) override { ++count; }
  std::atomic<uint32_t> count{0};
};

void FillStore(const std::string& path, uint32_t count) {
  StoreWriter::Write(*StoreDatabase::Create(path), [&](StoreWriter& writer) {
    for (uint32_t i = 0; i < count; ++i) {
      std::u16string name = Common::Utf8ToUtf16("object number " + std::to_string(i));
      writer.Put(*MakeObject(i, i % 2 == 0 ? u"Task" : u"Note", name));
    }
  });
}

// Runs one report in a child process and returns the child's peak resident size in kilobytes,
// or -1 when the report did not deliver `expected` objects.
long ReportPeakKilobytes(const std::string& path, bool typeQuery, uint32_t expected) {
  pid_t child = fork();
  if (child == 0) {
    Dml::NullStoreCustomizer customizer(Common::Utf8ToUtf16(path));
    Dml::CoreDispatcher* core = nullptr;
    Common::Error error = Common::NoError;
    DML_Create(Common::Utf8ToUtf16(path), customizer, Factory(), &core, error);
    if (core == nullptr) _exit(2);
    uint32_t delivered = 0;
    {
      std::unique_ptr<Dml::PostOffice> office = core->CreatePostOffice();
      auto reader = std::make_shared<CountingReader>();
      WaitableHandler handler;
      Core::EntryPoint entry(Common::MakeLineTag("report_memory_test", "Report", __LINE__));
      Dml::ViewSpec query{typeQuery ? TypePattern(u"Task") : Factory().CreateComposite(), nullptr};
      office->Report(entry, query, reader, handler);
      if (handler.Wait().GetCode() != 0) _exit(3);
      delivered = reader->count;
    }
    DML_Delete(&core, error);
    _exit(delivered == expected ? 0 : 4);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

TEST(ReportMemoryTest, PeakMemoryDoesNotGrowWithTheNumberOfObjects) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep freed memory; peak sizes mean nothing here";
#endif
  const ScratchDir dir("storrow_report_memory_test");
  const std::string small = dir.Path("small.db");
  const std::string large = dir.Path("large.db");
  FillStore(small, 1000);
  FillStore(large, 100000);
  // Both children start from this process as it is now, so they share one baseline.
  constexpr long kAllowedGrowthKb = 4 * 1024;
  for (bool typeQuery : {true, false}) {
    const uint32_t factor = typeQuery ? 2 : 1;
    long smallPeak = ReportPeakKilobytes(small, typeQuery, 1000 / factor);
    long largePeak = ReportPeakKilobytes(large, typeQuery, 100000 / factor);
    ASSERT_GT(smallPeak, 0);
    ASSERT_GT(largePeak, 0);
    EXPECT_LT(largePeak - smallPeak, kAllowedGrowthKb)
        << (typeQuery ? "type query" : "scan") << ": " << smallPeak << " KB over 1,000 objects, "
        << largePeak << " KB over 100,000";
  }
}

}  // namespace
}  // namespace Storrow
