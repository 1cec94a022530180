// The transport's remote road: TLS to 127.0.0.1 with a CA from the setting, host verification,
// and the login checked by the service against its user file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/common/error_text.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/request_codec.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/server/user_file.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/wardel/security_api.h"

namespace {

using namespace ParvelTesting;

constexpr char kUser[] = "reader";
constexpr char kPassword[] = "s3cret-Pa55";

class TlsRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Testing::ScratchDir("parvel_tls_test");
    std::string why;
    made_ = TestCertificates::Make(scratch_->Root(), certificates_, why);
    if (!made_) std::fprintf(stderr, "openssl failed: %s\n", why.c_str());
    // Few iterations: the check is the same, only cheaper for a test.
    userFile_ = scratch_->Write(
        "users", "# test users\n" + Parvel::Server::UserFile::MakeLine(kUser, kPassword, 1000) +
                     "\n" + Parvel::Server::UserFile::MakeLine("other", "x", 1000) + "\n");
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  void TearDown() override {
    server_.reset();
    unsetenv(Wardel::kCaFileVariable);
  }

  // Serves with `cert` and `key`; the client trusts `caFile`.
  void Serve(const std::string& cert, const std::string& key, const std::string& caFile) {
    ASSERT_TRUE(made_);
    Parvel::Server::ServerOptions options;
    options.tcpPort = 0;
    options.certificateFile = cert;
    options.keyFile = key;
    options.userFile = userFile_;
    ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler_, server_).GetCode(), 0u);
    ASSERT_NE(server_->TcpPort(), 0);
    setenv(Wardel::kCaFileVariable, caFile.c_str(), 1);
    ASSERT_EQ(Security_Initialize(0, 0, 0), 0);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->TcpPort()); }

  Common::Error Bind(const std::string& user, const std::string& password,
                     std::unique_ptr<Binding::ServiceBrowser>& browser) {
    return ParvelTesting::BindTls(Host(), user, password, browser);
  }

  static Testing::ScratchDir* scratch_;
  static TestCertificates certificates_;
  static bool made_;
  static std::string userFile_;
  TestHandler handler_;
  std::unique_ptr<Parvel::Server::ServiceServer> server_;
};

Testing::ScratchDir* TlsRoadTest::scratch_ = nullptr;
TestCertificates TlsRoadTest::certificates_;
bool TlsRoadTest::made_ = false;
std::string TlsRoadTest::userFile_;

TEST_F(TlsRoadTest, VerifiedLoginCarriesCallsAndVersionQueries) {
  Serve(certificates_.serverCert, certificates_.serverKey, certificates_.caFile);
  std::unique_ptr<Binding::ServiceBrowser> browser;
  const Common::Error bound = Bind(kUser, kPassword, browser);
  ASSERT_EQ(bound.GetCode(), 0u) << Common::Utf16ToUtf8(Common::GetErrorText(bound));
  Binding::AccessPoint* made = nullptr;
  const uint8_t zeros[16] = {};
  ASSERT_EQ(browser->Connect(kService, 0, &made, zeros).GetCode(), 0u);
  std::unique_ptr<Binding::AccessPoint> point(made);

  uint32_t version = 0, second = 0;
  EXPECT_EQ(point->GetComponentVersion(kComponent, &version, &second).GetCode(), 0u);
  EXPECT_EQ(version, 2u);

  // Many calls at once over the one TLS session, to exercise its reads and writes together.
  constexpr int kCalls = 100;
  std::vector<std::shared_ptr<std::string>> replies;
  std::vector<std::unique_ptr<Binding::PendingCall>> calls;
  for (int i = 0; i < kCalls; ++i) {
    replies.push_back(std::make_shared<std::string>());
    auto body =
        MakeCall(i % 2 ? kEcho : kDelayedEcho, std::string(1000 + i, 'a' + i % 26), replies.back());
    Binding::PendingCall* call = nullptr;
    ASSERT_EQ(Parvel::ExecuteCall(*point, body, &call).GetCode(), 0u);
    calls.emplace_back(call);
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(calls[i]->Wait(0).GetCode(), 0u);
    EXPECT_EQ(*replies[i], std::string(1000 + i, 'a' + i % 26));
  }

  // A right login to a service the host does not serve says so; a wrong one does not learn it.
  Binding::AccessPoint* none = nullptr;
  const Common::Error notServed = browser->Connect(33, 0, &none, zeros);
  EXPECT_EQ(notServed.GetCode(), Parvel::kErrorServiceUnreachable);
  EXPECT_NE(Common::Utf16ToUtf8(Common::GetErrorText(notServed)).find("service 33 is not served"),
            std::string::npos)
      << Common::Utf16ToUtf8(Common::GetErrorText(notServed));
  EXPECT_EQ(none, nullptr);
}

TEST_F(TlsRoadTest, WrongPasswordAndUnknownUserAreRefusedAlikeWithoutTheSecret) {
  Serve(certificates_.serverCert, certificates_.serverKey, certificates_.caFile);
  std::string texts[2];
  int i = 0;
  for (const auto& [user, password] :
       {std::pair<std::string, std::string>{kUser, "wrong-password"}, {"nobody", kPassword}}) {
    std::unique_ptr<Binding::ServiceBrowser> browser;
    const Common::Error error = Bind(user, password, browser);
    EXPECT_EQ(error.GetCode(), Parvel::kErrorLoginRefused) << user;
    EXPECT_EQ(browser, nullptr);
    texts[i] = Common::Utf16ToUtf8(Common::GetErrorText(error));
    EXPECT_EQ(texts[i].find(password), std::string::npos);
    EXPECT_NE(texts[i].find("wrong user name or password"), std::string::npos);
    ++i;
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(TlsRoadTest, CertificateOfAnotherCaOrHostIsRejectedAtBind) {
  struct Case {
    const char* name;
    std::string cert, key, ca;
  };
  const Case cases[] = {
      {"other CA", certificates_.serverCert, certificates_.serverKey, certificates_.otherCaFile},
      {"other host", certificates_.otherHostCert, certificates_.otherHostKey, certificates_.caFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.cert, c.key, c.ca);
    std::unique_ptr<Binding::ServiceBrowser> browser;
    const Common::Error error = Bind(kUser, kPassword, browser);
    EXPECT_EQ(error.GetCode(), Parvel::kErrorCertificate);
    EXPECT_EQ(browser, nullptr);
    const std::string text = Common::Utf16ToUtf8(Common::GetErrorText(error));
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    server_.reset();
  }
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(TlsRoadTest, PeersThatAbandonTheHandshakeDoNotTakeTheProcessDown) {
  // A client that rejects the certificate drops the connection while the service still writes
  // its handshake: no SIGPIPE may end either end (both live in this process).
  Serve(certificates_.serverCert, certificates_.serverKey, certificates_.otherCaFile);
  for (int i = 0; i < 40; ++i) {
    std::unique_ptr<Binding::ServiceBrowser> browser;
    ASSERT_EQ(Bind(kUser, kPassword, browser).GetCode(), Parvel::kErrorCertificate);
  }
  // A bind logs in, says goodbye and closes at once, while the service may still be sending
  // the session's last handshake messages; and the service still serves every such client.
  setenv(Wardel::kCaFileVariable, certificates_.caFile.c_str(), 1);
  ASSERT_EQ(Security_Initialize(0, 0, 0), 0);
  for (int i = 0; i < 40; ++i) {
    std::unique_ptr<Binding::ServiceBrowser> browser;
    ASSERT_EQ(Bind(kUser, i % 2 ? kPassword : "wrong", browser).GetCode(),
              i % 2 ? 0u : Parvel::kErrorLoginRefused);
  }
}

TEST_F(TlsRoadTest, UnreachableOrMalformedHostFailsTheBind) {
  ASSERT_EQ(Security_Initialize(0, 0, 0), 0);
  // A port held by a socket that never listens: connecting there is refused, and no other
  // process can take the port in the meantime.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  Binding::Binder* binder = nullptr;
  IPCClient_CreateBinder(&binder);
  std::unique_ptr<Binding::Binder> owned(binder);
  const std::pair<std::string, unsigned> cases[] = {
      {"127.0.0.1:" + std::to_string(port), Parvel::kErrorBind},
      {"127.0.0.1:0", Parvel::kErrorBadHost},
      {"127.0.0.1:99999", Parvel::kErrorBadHost},
      {"127.0.0.1:12ab", Parvel::kErrorBadHost},
      {"", Parvel::kErrorBadHost},
      {"[::1", Parvel::kErrorBadHost},
  };
  for (const auto& [host, code] : cases) {
    Binding::ConnectionParameters parameters;
    parameters.host = host;
    Binding::ServiceBrowser* browser = nullptr;
    EXPECT_EQ(owned->Bind(parameters, &browser).GetCode(), code) << host;
    EXPECT_EQ(browser, nullptr);
  }
  ::close(holder);
}

TEST(UserFileTest, BadFilesAreRefusedAndGoodLinesCheck) {
  Testing::ScratchDir dir("parvel_user_file_test");
  const std::string good = Parvel::Server::UserFile::MakeLine("a", "pw", 1000);
  EXPECT_EQ(good.find("pw:"), std::string::npos);  // never the password itself
  const std::string bad[] = {
      "a:plain:pw\n",
      "a:pbkdf2-sha256:10:00:" + std::string(64, '0') + "\n",  // too few iterations
      "a:pbkdf2-sha256:1000:zz:" + std::string(64, '0') + "\n",
      "a:pbkdf2-sha256:1000:00:" + std::string(62, '0') + "\n",
      good + "\n" + good + "\n",  // the same user twice
      std::string(Parvel::Server::kMaxUserFileBytes + 1, '#'),
  };
  for (const std::string& content : bad) {
    Parvel::Server::UserFile users;
    EXPECT_EQ(users.Load(dir.Write("bad", content)).GetCode(), Parvel::kErrorUserFile)
        << content.substr(0, 60);
  }
  Parvel::Server::UserFile users;
  EXPECT_EQ(users.Load(dir.Path("missing")).GetCode(), Parvel::kErrorUserFile);
  ASSERT_EQ(users.Load(dir.Write("good", "\n# c\r\n" + good + "\r\n")).GetCode(), 0u);
  EXPECT_TRUE(users.Check("a", "pw"));
  EXPECT_FALSE(users.Check("a", "pW"));
  EXPECT_FALSE(users.Check("b", "pw"));
  EXPECT_FALSE(users.Check("", ""));
}

}  // namespace
