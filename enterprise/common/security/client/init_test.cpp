// The security wrappers: success, the library's own failure, and failures without a readable
// error. Run against the test build of the security library (LD_LIBRARY_PATH), which fails on
// request.
#include "enterprise/common/security/client/init.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/common/error_text.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "platform/wardel/security_api.h"
#include "platform/wardel/testing/forced_failure.h"

namespace {

// Passed to Initialize as the caller's place in the code. It is a different place from the one in
// init.cpp, so the tests can tell which of the two tags ended up in an error.
constexpr Common::LineTag kCaller =
    Common::MakeLineTag("enterprise/common/dml/tools/tarnwick/main", "main", 272);

// Sets or clears one environment variable for the length of a test.
class ScopedSetting {
 public:
  // A null `value` removes the variable, so a setting inherited from the environment cannot
  // influence the test.
  ScopedSetting(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Unsets the variable instead of restoring what was there before. Nesting two scopes on the same
  // name would therefore leave the outer one without its value.
  ~ScopedSetting() { unsetenv(name_); }

 private:
  // Borrowed, so the name must outlive the object. The value need not, because setenv copies it.
  const char* name_;
};

TEST(SecurityInitTest, SystemStoreOrReadableCaFileSucceeds) {
  ScopedSetting noForce(Wardel::kForceFailureVariable, nullptr);
  {
    ScopedSetting ca(Wardel::kCaFileVariable, nullptr);
    EXPECT_EQ(Security::Initialize(kCaller).GetCode(), 0u);
  }
  SSL_CTX* context = Security_GetClientTlsContext();
  ASSERT_NE(context, nullptr);
  SSL_CTX_free(context);
}

TEST(SecurityInitTest, UnreadableCaFileIsTheLibrarysErrorWithTheCallersTag) {
  Testing::ScratchDir dir("security_init_test");
  const std::string missing = dir.Path("missing.pem");
  const std::string empty = dir.Write("empty.pem", "");
  // A file that does not exist and one that exists but holds nothing must fail with the same code.
  for (const std::string& file : {missing, empty}) {
    ScopedSetting ca(Wardel::kCaFileVariable, file.c_str());
    const Common::Error error = Security::Initialize(kCaller);
    EXPECT_EQ(error.GetCode(), Wardel::kErrorCaFile) << file;
    ASSERT_NE(error.GetRecord(), nullptr);
    // Initialize hands `caller.tag` to the library, and MakeLastError returns a readable error
    // unchanged. Its own tag argument goes only into the fallback error.
    EXPECT_EQ(error.GetRecord()->tag, kCaller.tag);
    EXPECT_NE(Common::Utf16ToUtf8(error.GetRecord()->Message()).find(file), std::string::npos);
  }
}

// With "noblock" MakeLastError has nothing to parse and its error keeps code 0; with "badblock"
// the parse has to end in code 0 too. Both then take the fallback branch.
TEST(SecurityInitTest, FailureWithoutReadableErrorIsInvalidResultAtInitLine34) {
  // "noblock": the library hands out nothing; "badblock": bytes that are no error blob. Neither
  // may pass for success.
  for (const char* mode : {"noblock", "badblock"}) {
    ScopedSetting force(Wardel::kForceFailureVariable, mode);
    const Common::Error error = Security::Initialize(kCaller);
    EXPECT_EQ(error.GetCode(), Security::kErrorInvalidResult) << mode;
    ASSERT_NE(error.GetRecord(), nullptr);
    EXPECT_STREQ(error.GetRecord()->file, "enterprise/common/security/client/init");
    EXPECT_STREQ(error.GetRecord()->function, "Initialize");
    // 34 is the literal that Initialize passes to MakeLineTag, not a computed source line, so
    // moving code in init.cpp does not change it.
    EXPECT_EQ(error.GetRecord()->line, 34u);
    EXPECT_EQ(Common::Utf16ToUtf8(error.GetRecord()->Message()),
              "An invalid operation result is returned from security core.");
  }
}

TEST(SecurityInitTest, ForcedFailureComesBackAsTheLibrarysError) {
  ScopedSetting force(Wardel::kForceFailureVariable, "error");
  const Common::Error error = Security::Initialize(kCaller);
  EXPECT_EQ(error.GetCode(), Wardel::kErrorForced);
  EXPECT_NE(Common::Utf16ToUtf8(Common::GetErrorText(error)).find(Wardel::kForceFailureVariable),
            std::string::npos);
}

TEST(SecurityInitTest, MakeLastErrorWithoutFailureUsesTheGivenTag) {
  ScopedSetting noForce(Wardel::kForceFailureVariable, nullptr);
  // A successful call first, so that the library has no failure to report and MakeLastError must
  // build the fallback from `tag`.
  ASSERT_EQ(Security::Initialize(kCaller).GetCode(), 0u);
  const Common::LineTag tag = Common::MakeLineTag("some/source", "Somewhere", 7);
  const Common::Error error = Security::MakeLastError(tag);
  EXPECT_EQ(error.GetCode(), Security::kErrorInvalidResult);
  ASSERT_NE(error.GetRecord(), nullptr);
  EXPECT_EQ(error.GetRecord()->tag, tag.tag);
}

}  // namespace
