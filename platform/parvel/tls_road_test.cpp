// The transport's remote road: TLS to 127.0.0.1 with a CA from the setting, host verification,
// and the login checked by the service against its user file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/parvel/stream.h"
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
    ::chmod(userFile_.c_str(), 0600);  // whatever the umask, others may not write it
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
  std::unique_ptr<Parvel::Stream> stream;
  EXPECT_EQ(LogInTlsFrom("127.0.0.1", server_->TcpPort(), 33, kUser, "wrong", stream).GetCode(),
            Parvel::kErrorLoginRefused);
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

// Peers that connect and never start their handshake, or stall in it, take no place of the
// clients that log in: more of them than connections were once allowed, and a login still works.
TEST_F(TlsRoadTest, IdleAndStalledPeersDoNotLockOutALogin) {
  Serve(certificates_.serverCert, certificates_.serverKey, certificates_.caFile);
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = ConnectTcpFrom("127.0.0.1", server_->TcpPort());
    ASSERT_GE(fd, 0);
    // Every other one sends the start of a handshake record and no more.
    if (i % 2 == 1) {
      ASSERT_EQ(::send(fd, "\x16\x03\x01\x02", 4, MSG_NOSIGNAL), 4);
    }
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::unique_ptr<Binding::ServiceBrowser> browser;
  const Common::Error bound = Bind(kUser, kPassword, browser);
  EXPECT_EQ(bound.GetCode(), 0u) << Common::Utf16ToUtf8(Common::GetErrorText(bound));
  for (int fd : idle) ::close(fd);
}

// What was accepted over TCP notices a peer that vanished even while nothing is being sent.
TEST_F(TlsRoadTest, AcceptedConnectionsUseKeepAliveWithAUserTimeout) {
  Serve(certificates_.serverCert, certificates_.serverKey, certificates_.caFile);
  std::unique_ptr<Binding::ServiceBrowser> browser;
  ASSERT_EQ(Bind(kUser, kPassword, browser).GetCode(), 0u);
  Binding::AccessPoint* made = nullptr;
  const uint8_t zeros[16] = {};
  ASSERT_EQ(browser->Connect(kService, 0, &made, zeros).GetCode(), 0u);
  std::unique_ptr<Binding::AccessPoint> point(made);
  int accepted = 0;
  for (int fd : SocketDescriptors()) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != server_->TcpPort() ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) {
      continue;
    }
    ++accepted;
    int keepAlive = 0, idle = 0;
    unsigned userTimeout = 0;
    size = sizeof keepAlive;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &size);
    size = sizeof idle;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
    size = sizeof userTimeout;
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &size);
    EXPECT_EQ(keepAlive, 1);
    EXPECT_GT(idle, 0);
    EXPECT_LE(idle, 60);
    EXPECT_GT(userTimeout, 0u);
    EXPECT_LE(userTimeout, 120000u);
  }
  EXPECT_GE(accepted, 1);  // the bind's own may still be closing
}

// Whoever may write the key or the user file could choose who logs in: the service does not start.
TEST_F(TlsRoadTest, KeyOrUserFileThatOthersMayWriteIsRefused) {
  ASSERT_TRUE(made_);
  const std::string key = scratch_->Write("open.key", scratch_->Read("server.key"));
  const std::string users = scratch_->Write("open-users", scratch_->Read("users"));
  struct Case {
    const char* name;
    std::string key, users;
    mode_t mode;
    unsigned code;
  };
  const Case cases[] = {
      {"key writable by the group", key, userFile_, 0620, Parvel::kErrorServerSetup},
      {"key writable by anyone", key, userFile_, 0602, Parvel::kErrorServerSetup},
      {"users writable by the group", certificates_.serverKey, users, 0660, Parvel::kErrorUserFile},
      {"users writable by anyone", certificates_.serverKey, users, 0606, Parvel::kErrorUserFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& open = c.key == key ? key : users;
    ASSERT_EQ(::chmod(open.c_str(), c.mode), 0);
    Parvel::Server::ServerOptions options;
    options.tcpPort = 0;
    options.certificateFile = certificates_.serverCert;
    options.keyFile = c.key;
    options.userFile = c.users;
    const Common::Error error = Parvel::Server::ServiceServer::Start(options, handler_, server_);
    EXPECT_EQ(error.GetCode(), c.code);
    const std::string text = Common::Utf16ToUtf8(Common::GetErrorText(error));
    EXPECT_NE(text.find(open + " may be written by other users"), std::string::npos) << text;
    EXPECT_EQ(server_, nullptr);
    ASSERT_EQ(::chmod(open.c_str(), 0600), 0);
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
  EXPECT_EQ(users.Load(dir.Root()).GetCode(), Parvel::kErrorUserFile);  // not a file
  ASSERT_EQ(users.Load(dir.Write("good", "\n# c\r\n" + good + "\r\n")).GetCode(), 0u);
  EXPECT_TRUE(users.Check("a", "pw"));
  EXPECT_FALSE(users.Check("a", "pW"));
  EXPECT_FALSE(users.Check("b", "pw"));
  EXPECT_FALSE(users.Check("", ""));
}

// The time a login takes does not tell whether the user exists: an unknown one costs what the
// file's costliest user costs, whatever that is.
TEST(UserFileTest, AnUnknownUserCostsAsMuchAsTheCostliestKnownOne) {
  Testing::ScratchDir dir("parvel_user_timing_test");
  // The fastest of several tries, taken in turns: whatever else the machine does slows a try,
  // never speeds it up.
  const auto fastest = [](const Parvel::Server::UserFile& users, const std::string& first,
                          const std::string& second, double& one, double& other) {
    auto best = std::make_pair(std::chrono::steady_clock::duration::max(),
                               std::chrono::steady_clock::duration::max());
    for (int i = 0; i < 9; ++i) {
      for (int which = 0; which < 2; ++which) {
        const auto start = std::chrono::steady_clock::now();
        users.Check(which == 0 ? first : second, "not the password");
        auto& slot = which == 0 ? best.first : best.second;
        slot = std::min(slot, std::chrono::steady_clock::now() - start);
      }
    }
    one = std::chrono::duration<double>(best.first).count();
    other = std::chrono::duration<double>(best.second).count();
  };
  for (uint32_t iterations : {20000u, 600000u}) {
    SCOPED_TRACE(iterations);
    Parvel::Server::UserFile users;
    ASSERT_EQ(
        users
            .Load(dir.Write(
                "users", Parvel::Server::UserFile::MakeLine("cheap", "pw", 1000) + "\n" +
                             Parvel::Server::UserFile::MakeLine("dear", "pw", iterations) + "\n"))
            .GetCode(),
        0u);
    double known = 0, unknown = 0;
    fastest(users, "dear", "nobody", known, unknown);
    EXPECT_GT(unknown, known / 2);
    EXPECT_LT(unknown, known * 3);
  }
}

// No salt without fresh random bytes: the line is not made.
TEST(UserFileTest, NoLineIsMadeWithoutRandomBytes) {
  struct Failing {
    static int Bytes(unsigned char*, int) { return 0; }
    static int Status() { return 0; }
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  static const RAND_METHOD failing = {nullptr, Failing::Bytes, nullptr,
                                      nullptr, Failing::Bytes, Failing::Status};
  const RAND_METHOD* usual = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  const std::string line = Parvel::Server::UserFile::MakeLine("a", "pw", 1000);
  RAND_set_rand_method(usual);
#pragma GCC diagnostic pop
  EXPECT_EQ(line, "");
  EXPECT_NE(Parvel::Server::UserFile::MakeLine("a", "pw", 1000), "");
}

}  // namespace
