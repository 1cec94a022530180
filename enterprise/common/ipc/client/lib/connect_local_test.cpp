// The local connection wrapper against a scripted local browser: this test program defines the
// library's IPCClient_GetLocalBrowser itself, which takes the place of the library's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/common/utf.h"
#include "enterprise/common/ipc/client/lib/client.h"
#include "platform/parvel/ipc_error.h"

namespace {

// A record kind of the test's own, to make a record whose code is 0.
const char* ParamNames(const Common::ErrorRecord*) { return "$module"; }
// Only the last entry is the test's own; the other six are the stock ErrorKinds functions. The
// kind is handed by address to NewMessageRecord for the kZeroCodeRecord case.
const Common::ErrorRecordKind kZeroKind = {Common::ErrorKinds::Destroy,
                                           Common::ErrorKinds::Clone,
                                           Common::ErrorKinds::GetWideMessage,
                                           Common::ErrorKinds::NoNumber,
                                           Common::ErrorKinds::ModuleOnly,
                                           Common::ErrorKinds::NoWide,
                                           ParamNames};

// Picks what IPCClient_GetLocalBrowser gives back: kFail sets only the error, kZeroCodeRecord sets
// both a record of code 0 and a browser, kNoBrowser sets neither, and kBrowser sets only a
// browser. A test chooses its script before it calls Connect().
enum class Script { kFail, kZeroCodeRecord, kNoBrowser, kBrowser };
Script script = Script::kBrowser;
// Calls that reached FakeBrowser::Connect. It is shared by the whole program, so a test that
// checks it sets it back to 0 first.
int connects = 0;

class FakeBrowser : public Binding::ServiceBrowser {
 public:
  Common::Error Connect(uint32_t service, uint64_t value, Binding::AccessPoint** point,
                        const uint8_t* value16) override {
    ++connects;
    EXPECT_EQ(service, 33u);
    EXPECT_EQ(value, 0u);
    EXPECT_NE(value16, nullptr);
    EXPECT_EQ(*point, nullptr);
    // A code that differs from kErrorLocalBrowser lets a test tell the browser's own result from
    // an error made by the wrapper. *point stays null, which Connect() checks afterwards.
    return Common::Error(0x4242, "from the browser", Common::LineTag{});
  }
};

}  // namespace

// Defined outside the unnamed namespace and with C linkage, because the symbol must have external
// linkage and the library's exact name to be the one the linker picks.
extern "C" void IPCClient_GetLocalBrowser(Binding::ServiceBrowser** browser, Common::Error* error) {
  switch (script) {
    case Script::kFail:
      *error = Common::Error(0xAD0099, "no browser today", Common::LineTag{});
      break;
    case Script::kZeroCodeRecord:
      *error = Common::Error::Adopt(
          Common::ErrorKinds::NewMessageRecord(0, u"code zero", Common::LineTag{}, &kZeroKind, 0));
      // Guards the premise of the case: without a record, the error would look like plain success
      // and the case would be the same as kBrowser.
      EXPECT_NE(error->GetRecord(), nullptr);
      *browser = new FakeBrowser;
      break;
    case Script::kNoBrowser:
      break;
    case Script::kBrowser:
      *browser = new FakeBrowser;
      break;
  }
}

namespace {

// Asks for service 33 with value 0 and a non-null block of 16 bytes, the values that
// FakeBrowser::Connect expects. No script yields an access point, so the null check holds for
// every test.
Common::Error Connect() {
  const uint8_t zeros[16] = {};
  Binding::AccessPoint* point = nullptr;
  Common::Error error = Binding::ConnectLocal(33, 0, &point, zeros);
  EXPECT_EQ(point, nullptr);
  return error;
}

TEST(ConnectLocalTest, BrowserFailureBecomesTheLocalBrowserErrorWithItsCause) {
  script = Script::kFail;
  connects = 0;
  const Common::Error error = Connect();
  EXPECT_EQ(error.GetCode(), Parvel::kErrorLocalBrowser);
  ASSERT_NE(error.GetRecord(), nullptr);
  EXPECT_STREQ(error.GetRecord()->file, "enterprise/common/ipc/client/lib/client");
  EXPECT_STREQ(error.GetRecord()->function, "ConnectLocalImpl");
  // The recorded place is pinned exactly, so a change to the file, function or line that the
  // wrapper puts in its record fails here.
  EXPECT_EQ(error.GetRecord()->line, 38u);
  EXPECT_EQ(Common::Utf16ToUtf8(error.GetRecord()->Message()),
            "Failed to obtain the local service browser during local connection.");
  ASSERT_NE(error.GetRecord()->cause, nullptr);
  EXPECT_EQ(error.GetRecord()->cause->code, 0xAD0099u);
  EXPECT_EQ(connects, 0);
}

TEST(ConnectLocalTest, ZeroCodeRecordCountsAsSuccessAndTheBrowserConnects) {
  script = Script::kZeroCodeRecord;
  connects = 0;
  EXPECT_EQ(Connect().GetCode(), 0x4242u);  // the browser's own result, unchanged
  EXPECT_EQ(connects, 1);
}

TEST(ConnectLocalTest, SuccessWithoutABrowserIsAFailureNotACrash) {
  script = Script::kNoBrowser;
  const Common::Error error = Connect();
  EXPECT_EQ(error.GetCode(), Parvel::kErrorLocalBrowser);
  ASSERT_NE(error.GetRecord(), nullptr);
  // The scripted function reported no error, so there is nothing to chain, unlike the kFail case,
  // where the cause carries 0xAD0099.
  EXPECT_EQ(error.GetRecord()->cause, nullptr);
}

}  // namespace
