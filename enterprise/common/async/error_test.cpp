// The shared async errors and the error makers.
#include "enterprise/common/async/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "enterprise/common/async/test_support.h"

namespace Async {
namespace {

TEST(AsyncErrorTest, SharedErrorsAreMadeOnceWithTheirTexts) {
  struct Row {
    // Holding the getter as a function pointer lets one loop run the same checks on both shared
    // errors.
    const Common::Error& (*get)();
    unsigned code;
    const char16_t* text;
  };
  const Row rows[] = {
      {GetInvalidResultError, ERROR_INVALID_RESULT, u"ASYNC: The operation result is invalid."},
      {GetCanceledError, ERROR_CANCELED, u"ASYNC: The operation has been canceled."}};
  for (const Row& row : rows) {
    // Threads racing for the first use all get the one installed error.
    std::vector<const Common::Error*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is never resized, so the writes need
    // no lock; the joins below make them visible before they are read.
    for (auto& out : seen) threads.emplace_back([&out, &row] { out = &row.get(); });
    for (auto& thread : threads) thread.join();
    // Addresses are compared, not codes: a thread that loses the compare-and-exchange in Get
    // deletes its own error and returns the installed one.
    for (const Common::Error* error : seen) EXPECT_EQ(error, &row.get());

    const Common::ErrorRecord* record = row.get().GetRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->code, row.code);
    EXPECT_EQ(record->Message(), row.text);
    EXPECT_STREQ(record->file, "enterprise/common/async/error");
    EXPECT_STREQ(record->function, "Get");
    // Get passes 41 as a literal, so this holds wherever the function stands in its file.
    EXPECT_EQ(record->line, 41u);
  }
}

TEST(AsyncErrorTest, MakersUseTheCallersPlace) {
  const Common::LineTag tag = Common::MakeLineTag("somewhere", "Fn", 9);
  const Common::Error canceled = MakeCanceledError(tag);
  EXPECT_EQ(canceled.GetCode(), ERROR_CANCELED);
  EXPECT_EQ(canceled.GetRecord()->Message(), u"ASYNC: The operation has been canceled.");
  EXPECT_EQ(canceled.GetRecord()->tag, tag.tag);
  // The maker builds a new error on each call, so its record differs from the shared one although
  // code and text agree.
  EXPECT_NE(canceled.GetRecord(), GetCanceledError().GetRecord());

  // The description supplies both the text and the place, so the error reports "Fn" and 9 from the
  // tag, not the maker's own location.
  const Common::Error failed = MakeJobFailedError(EntityDescription(tag, u"what failed"));
  EXPECT_EQ(failed.GetCode(), ERROR_JOB_FAILED);
  EXPECT_EQ(failed.GetRecord()->Message(), u"what failed");
  EXPECT_STREQ(failed.GetRecord()->function, "Fn");
  EXPECT_EQ(failed.GetRecord()->line, 9u);
}

TEST(AsyncErrorTest, CanceledAnywhereInTheChainCounts) {
  const Common::LineTag tag = Common::MakeLineTag("somewhere", "Fn", 9);
  Common::Error wrapped = MakeJobFailedError(EntityDescription(tag, u"job"));
  // The outer code is now 0xf90004 and its cause 0xf90002; IsCanceled finds the second by walking
  // the chain.
  wrapped.SetCause(MakeCanceledError(tag));
  EXPECT_TRUE(IsCanceled(wrapped));
  EXPECT_TRUE(IsCanceled(GetCanceledError()));
  EXPECT_FALSE(IsCanceled(Testing::MakeFailure()));
  EXPECT_FALSE(IsCanceled(Common::NoError));
  EXPECT_TRUE(IsSuccess(Common::NoError));
  // IsSuccess looks at the outermost code alone, which is 0xf90004 here.
  EXPECT_FALSE(IsSuccess(wrapped));
}

}  // namespace
}  // namespace Async
