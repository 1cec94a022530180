// Runs alone: it fills the process-wide set of interned names.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/common/error.h"

namespace Common {
namespace {

TEST(InternErrorStringTest, SetIsBoundedAndDecodingStillKeepsNames) {
  const std::string first = "core/common/first_source";
  const char* firstCopy = InternErrorString(first.c_str());
  ASSERT_NE(firstCopy, nullptr);
  EXPECT_NE(firstCopy, first.c_str());
  for (size_t i = 1; i < kMaxInternedCount; ++i) {
    ASSERT_NE(InternErrorString(("name" + std::to_string(i)).c_str()), nullptr) << i;
  }
  EXPECT_EQ(InternErrorString("one too many"), nullptr);
  EXPECT_EQ(InternErrorString(first.c_str()), firstCopy);  // present texts are still found

  // A full set leaves new names of decoded records inside the records.
  const LineTag tag{3, "core/common/late_source", "LateFunction", 8};
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(Error::ToBlob(Error(1, tag), size));
  const Error decoded = Error::FromBlob(blob.get(), size);
  ASSERT_NE(decoded.GetRecord(), nullptr);
  EXPECT_STREQ(decoded.GetRecord()->file, "core/common/late_source");
  EXPECT_STREQ(decoded.GetRecord()->function, "LateFunction");
  EXPECT_EQ(decoded.GetRecord()->line, 8u);
}

}  // namespace
}  // namespace Common
