// Where a password goes on the client: no block that the client's thread frees on its way through
// a login, a bind and the connections of the bound browser still holds it. A program of its own,
// since it replaces operator new and delete.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "platform/parvel/browsers.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/secure_string.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/stream.h"
#include "platform/parvel/testing/secret_scan.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/wardel/security_api.h"

namespace {

// Passwords that a short string keeps inline, and longer ones that take a block of their own.
const std::vector<std::string> kPasswords = {"pw-4x9", "twenty-chars-secret!",
                                             std::string(200, 'q') + "-end"};

// A stream that keeps what is written (in room made beforehand, wiped at the end) and answers
// the hello with a welcome.
class ScriptedStream : public Parvel::Stream {
 public:
  ScriptedStream()
      : answer_(Parvel::EncodeFrame(Parvel::FrameType::kWelcome, 0, Parvel::EncodeU32(1))) {
    written.reserve(1 << 16);
  }
  ~ScriptedStream() override { Parvel::WipeString(written); }

  bool ReadExactly(void* buffer, size_t size) override {
    if (at_ + size > answer_.size()) return false;
    std::memcpy(buffer, answer_.data() + at_, size);
    at_ += size;
    return true;
  }
  bool WriteAll(const void* data, size_t size) override {
    if (written.size() + size > written.capacity()) return false;
    written.append(static_cast<const char*>(data), size);
    return true;
  }
  void Shutdown() override {}
  void SetReadTimeout(uint32_t) override {}

  std::string written;

 private:
  const std::string answer_;
  size_t at_ = 0;
};

TEST(SecretMemoryTest, TheLoginFreesNoCopyOfThePassword) {
  for (const std::string& password : kPasswords) {
    SCOPED_TRACE(password.size());
    ScriptedStream stream;
    const Parvel::SecureString secret{std::string_view(password)};
    Common::Error result;
    int found = -1;
    {
      ParvelTesting::SecretScan scan(password);
      result = Parvel::LogIn(stream, ParvelTesting::kService, "reader", secret);
      found = scan.Found();
    }
    EXPECT_EQ(result.GetCode(), 0u);
    EXPECT_EQ(found, 0);
    // It did go out.
    EXPECT_NE(stream.written.find(password), std::string::npos);
  }
}

TEST(SecretMemoryTest, ABindAndItsConnectionsFreeNoCopyOfThePassword) {
  Testing::ScratchDir scratch("parvel_secret_test");
  ParvelTesting::TestHandler handler;
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  ASSERT_EQ(ParvelTesting::StartTlsService(scratch, kPasswords, handler, server).GetCode(), 0u);
  ASSERT_EQ(Security_Initialize(0, 0, 0), 0);

  for (size_t i = 0; i < kPasswords.size(); ++i) {
    const std::string& password = kPasswords[i];
    SCOPED_TRACE(password.size());
    // The caller's record, made (and later wiped) outside the scan: only the library is watched.
    Binding::ConnectionParameters parameters;
    parameters.host = "127.0.0.1:" + std::to_string(server->TcpPort());
    parameters.user = u"user" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    parameters.password.reserve(password.size());
    for (char c : password) parameters.password.push_back(static_cast<char16_t>(c));
    Common::Error bound;
    Common::Error connected;
    int found = -1;
    {
      ParvelTesting::SecretScan scan(password);
      Binding::Binder* binder = nullptr;
      IPCClient_CreateBinder(&binder);
      std::unique_ptr<Binding::Binder> ownedBinder(binder);
      Binding::ServiceBrowser* browser = nullptr;
      bound = ownedBinder->Bind(parameters, &browser);
      std::unique_ptr<Binding::ServiceBrowser> ownedBrowser(browser);
      if (ownedBrowser) {
        Binding::AccessPoint* point = nullptr;
        const uint8_t zeros[16] = {};
        connected = ownedBrowser->Connect(ParvelTesting::kService, 0, &point, zeros);
        delete point;
      }
      ownedBrowser.reset();
      ownedBinder.reset();
      found = scan.Found();
    }
    Parvel::WipeString(parameters.password);
    EXPECT_EQ(bound.GetCode(), 0u);
    EXPECT_EQ(connected.GetCode(), 0u);
    EXPECT_EQ(found, 0);
  }
  unsetenv(Wardel::kCaFileVariable);
}

}  // namespace
