#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/error_text.h"

namespace Common {
namespace {

// Threads share one chain, copy it, chain it further and decode blobs naming the same sources:
// counts change atomically, shared records stay unchanged, interning is guarded.
TEST(ErrorThreadsTest, SharedChainsAndConcurrentDecoding) {
  Error shared(0x40005, u"shared", MakeLineTag("core/common/error_threads_test", "Fn", 10));
  AddPosixError(shared, EIO);
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(Error::ToBlob(shared, size));
  const std::u16string text = GetErrorText(shared);

  std::vector<std::thread> threads;
  std::vector<const char*> files(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        Error copy = shared;
        copy.SetCause(Error(t + 1, LineTag{}));  // moves this handle to a clone
        EXPECT_EQ(copy.GetRecord()->cause->code, static_cast<unsigned>(t + 1));
        const Error decoded = Error::FromBlob(blob.get(), size);
        files[t] = decoded.GetRecord()->file;
        EXPECT_EQ(GetErrorText(decoded), text);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const char* file : files) EXPECT_EQ(file, files[0]);
  EXPECT_EQ(shared.GetRecord()->refcount, 1u);
  EXPECT_EQ(shared.GetRecord()->cause->code, 0xFFF1u);
}

}  // namespace
}  // namespace Common
