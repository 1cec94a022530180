// The transport when its peer misbehaves: malformed and oversized frames from either end, and a
// service process killed in the middle of a call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/common/testing/scratch_dir.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/request_codec.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"

// Puts a hand-driven peer at one end of a Unix socket and the real transport at the other. A fake
// service completes the login with a real client and then answers its call with bad bytes; a raw
// client sends garbage to a real server, which must then still serve a proper client; and a
// service in a child process is killed while two calls are pending. The helpers build and read
// frames on plain descriptors, whose receive limits make a peer that never closes end a test
// instead of hanging it.
extern char** environ;

namespace {

using namespace ParvelTesting;

// Builds the 16 header bytes without checking them, so each field can be wrong on purpose and the
// length need not match what follows. Numbers go out lowest byte first: a length of 1000 (0x3E8)
// becomes E8 03 00 00.
std::string Header(const char* magic, uint8_t version, uint8_t type, uint16_t flags,
                   uint32_t callId, uint32_t length) {
  std::string out(magic, 4);
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags & 0xFF));
  out.push_back(static_cast<char>(flags >> 8));
  for (uint32_t v : {callId, length}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

// A stream may deliver a frame in pieces, so this loops until the size is met. End of stream, an
// error or an expired receive limit gives false, with the buffer perhaps partly filled.
bool ReadAll(int fd, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size != 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadOneFrame(int fd, Parvel::Frame& frame) {
  return Parvel::ReadFrame([fd](void* b, size_t s) { return ReadAll(fd, b, s); },
                           Parvel::kDefaultMaxBody, frame)
             .GetCode() == 0;
}

// The path must fit in sun_path with its terminator. The caller owns the returned descriptor.
int Listen(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With the five-second limit, a service that never closes shows up as a failed recv with its own
// errno, distinct from an orderly close.
int ConnectRaw(const std::string& path) {
  const int fd = ParvelTesting::ConnectUnix(path);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

TEST(TransportFaultTest, MalformedOrOversizedFrameFromTheServiceFailsItsCallsOnly) {
  struct Case {
    const char* name;
    std::string bytes;  // sent after the client's call frame arrived
    // Expected twice: for the call that was pending, and for a later call on the same connection.
    unsigned expected;
  };
  // The frame itself is whole: its length of 7 covers a four-byte count and "abc". Only the count
  // is false, promising 1000 bytes where 3 follow.
  const std::string longBlob = [] {
    std::string body;
    for (uint32_t v : {1000u}) {
      for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return Header("PRVL", 1, 7, 0, 1, static_cast<uint32_t>(body.size() + 3)) + body + "abc";
  }();
  // Most rows bend one field of an otherwise plain header. The two too-large rows send no body, so
  // the length alone must cause the refusal.
  const Case cases[] = {
      {"magic", Header("HTTP", 1, 7, 0, 1, 0), Parvel::kErrorMalformedFrame},
      {"version", Header("PRVL", 9, 7, 0, 1, 0), Parvel::kErrorMalformedFrame},
      {"type", Header("PRVL", 1, 99, 0, 1, 0), Parvel::kErrorMalformedFrame},
      {"flags", Header("PRVL", 1, 7, 1, 1, 0), Parvel::kErrorMalformedFrame},
      {"client type", Header("PRVL", 1, 6, 0, 1, 8) + std::string(8, '\0'),
       Parvel::kErrorMalformedFrame},
      {"oversized", Header("PRVL", 1, 7, 0, 1, Parvel::kDefaultMaxBody + 1),
       Parvel::kErrorFrameTooLarge},
      {"huge length", Header("PRVL", 1, 7, 0, 1, 0xFFFFFFFFu), Parvel::kErrorFrameTooLarge},
      {"blob past end", longBlob, Parvel::kErrorMalformedFrame},
      {"empty reply", Header("PRVL", 1, 7, 0, 1, 0), Parvel::kErrorMalformedFrame},
      {"truncated", Header("PRVL", 1, 7, 0, 1, 100) + "short", Parvel::kErrorConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateSockets sockets("parvel_fault_test");
    // Listening starts before the thread does, so the client can connect even if accept4 has not
    // run yet.
    const int listener = Listen(sockets.ServicePath());
    ASSERT_GE(listener, 0);
    std::thread fake([&] {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      Parvel::Frame frame;
      if (ReadOneFrame(fd, frame) && frame.type == Parvel::FrameType::kHello) {
        const std::string welcome =
            Parvel::EncodeFrame(Parvel::FrameType::kWelcome, 0, Parvel::EncodeU32(1));
        ::send(fd, welcome.data(), welcome.size(), MSG_NOSIGNAL);
        // The bad bytes wait for the call frame, so that the login has succeeded and a call is
        // pending when they arrive.
        if (ReadOneFrame(fd, frame) && frame.type == Parvel::FrameType::kCall) {
          ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        }
      }
      // Holds the socket open until the client gives up on it.
      char byte;
      // Ends with 0 when the client closes, or with -1 at the time limit.
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
      ::close(fd);
    });
    std::unique_ptr<Binding::AccessPoint> point;
    ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
    auto body = MakeCall(kEcho, "x");
    // Declared before the pending call, so it is destroyed after the call that reports to it.
    RecordingHandler handler;
    std::unique_ptr<Binding::PendingCall> owned;
    ASSERT_EQ(StartAttached(*point, body, handler, owned).GetCode(), 0u);
    // The header promises 100 bytes and 5 arrive, so the client goes on waiting for the other 95
    // and nothing fails by itself.
    if (std::string(c.name) == "truncated") {
      // The fake holds the rest back; the connection dies when the client closes it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      point.reset();
    }
    ASSERT_TRUE(handler.WaitFinished(std::chrono::seconds(5)));
    {
      std::lock_guard<std::mutex> lock(handler.mutex);
      EXPECT_EQ(handler.failure.GetCode(), c.expected);
    }
    // Null only in the truncated case, where no connection is left to try again.
    if (point) {
      auto later = MakeCall(kEcho, "later");
      Binding::PendingCall* none = nullptr;
      EXPECT_EQ(Parvel::ExecuteCall(*point, later, &none).GetCode(), c.expected);
      // Released before the join, because the fake's last read waits for the client to close.
      point.reset();
    }
    fake.join();
    ::close(listener);
  }
}

TEST(TransportFaultTest, ServiceClosesAConnectionThatSendsGarbageAndServesOthers) {
  PrivateSockets sockets("parvel_fault_test");
  TestHandler handler;
  Parvel::Server::ServerOptions options;
  options.socketDirectory = sockets.Dir();
  options.localServices = {kService};
  // Small enough that the 2000-byte body below is over it.
  options.maxBody = 1024;
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, server).GetCode(), 0u);

  // A valid login, put before some of the garbage so that the frame after it is judged on a
  // logged-in connection.
  const std::string hello =
      Parvel::EncodeFrame(Parvel::FrameType::kHello, 0, Parvel::EncodeHello({kService, "", ""}));
  const std::string garbage[] = {
      "GET / HTTP/1.0\r\n\r\n",                                           // before any login
      hello + Header("PRVL", 1, 6, 0, 1, 2) + "ab",                       // a call too short
      hello + Header("PRVL", 1, 6, 0, 1, 2000) + std::string(2000, 'z'),  // over the cap
      hello + Header("PRVL", 1, 7, 0, 1, 0),                              // a service's frame
      Parvel::EncodeFrame(Parvel::FrameType::kHello, 0, Parvel::EncodeHello({99, "", ""})),
  };
  for (const std::string& bytes : garbage) {
    const int fd = ConnectRaw(sockets.ServicePath());
    ASSERT_GE(fd, 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Whatever the service answered, it then closes within the time limit: reading ends with 0,
    // or with a reset when the service closed before reading all that was sent.
    char buffer[256];
    ssize_t n;
    int reads = 0;
    // Stops after 100 reads that returned data. That leaves n above zero, which fails the check
    // below, so a service that keeps talking does not pass.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 && ++reads < 100) {
    }
    // Saved at once, before another call can change errno. A receive that timed out is not
    // ECONNRESET, so a connection left open fails.
    const int why = n < 0 ? errno : 0;
    EXPECT_TRUE(n == 0 || why == ECONNRESET) << "read " << n << ", errno " << why;
    ::close(fd);
  }
  // Checked before the good call, which does reach the handler.
  EXPECT_EQ(handler.calls.load(), 0);
  std::unique_ptr<Binding::AccessPoint> point;
  ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
  auto reply = std::make_shared<std::string>();
  auto body = MakeCall(kEcho, "still here", reply);
  Binding::PendingCall* call = nullptr;
  ASSERT_EQ(Parvel::ExecuteCall(*point, body, &call).GetCode(), 0u);
  std::unique_ptr<Binding::PendingCall> owned(call);
  EXPECT_EQ(owned->Wait(0).GetCode(), 0u);
  EXPECT_EQ(*reply, "still here");
}

// Runs the test service as a child process and kills it when the test ends, however it ends.
class ServiceProcess {
 public:
  // Returns once the child has reported itself ready or ten seconds have passed. Any failure just
  // leaves ready_ false, so the test must check Ready() before it connects.
  explicit ServiceProcess(const std::string& socketDir) {
    const char* binaries = std::getenv("TARNWICK_BINARY_DIR");
    const std::string program = std::string(binaries ? binaries : ".") + "/bin/parvel_test_service";
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on descriptor
    // 1 lacks the flag and survives.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(socketDir.c_str()),
                    nullptr};
    // After a failed spawn the pid is unspecified, and Kill() must not signal it.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now, so a child that dies early ends the wait with end
    // of file instead of using up the ten seconds.
    pollfd entry{out[0], POLLIN, 0};
    char line[8] = {};
    // Six bytes are the word and one more after it, which is not compared. A shorter read counts
    // as not ready.
    if (pid_ > 0 && ::poll(&entry, 1, 10000) == 1 && ::read(out[0], line, 6) == 6) {
      ready_ = std::string(line, 5) == "ready";
    }
    ::close(out[0]);
  }
  ~ServiceProcess() { Kill(); }
  bool Ready() const { return ready_; }
  // SIGKILL cannot be caught, so the service gets no chance to say goodbye. waitpid returns once
  // it is dead and reaps it; resetting the pid makes the destructor's second call do nothing.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(TransportFaultTest, ServiceKilledMidCallFailsThePendingCallsPromptly) {
  PrivateSockets sockets("parvel_fault_test");
  // Declared after the sockets, so the child is dead before they are destroyed.
  ServiceProcess service(sockets.Dir());
  ASSERT_TRUE(service.Ready());
  std::unique_ptr<Binding::AccessPoint> point;
  ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);

  auto slowBody = MakeCall(kSlow, "never");
  RecordingHandler handler;
  std::unique_ptr<Binding::PendingCall> attached;
  ASSERT_EQ(StartAttached(*point, slowBody, handler, attached).GetCode(), 0u);
  // A second call with no handler, so that the kill has to end a blocking wait as well as an
  // attached call.
  auto waitBody = MakeCall(kSlow, "waited");
  Binding::PendingCall* waited = nullptr;
  ASSERT_EQ(Parvel::ExecuteCall(*point, waitBody, &waited).GetCode(), 0u);
  std::unique_ptr<Binding::PendingCall> synchronous(waited);

  // Gives both calls time to reach the service, so that the kill lands in the middle of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  service.Kill();
  EXPECT_EQ(synchronous->Wait(0).GetCode(), Parvel::kErrorConnectionLost);
  ASSERT_TRUE(handler.WaitFinished(std::chrono::seconds(5)));
  // The five seconds above only keep the test from hanging; this bound, counted from before the
  // kill, is what demands promptness.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::lock_guard<std::mutex> lock(handler.mutex);
  // The exact list also rules out a success or a second report.
  EXPECT_EQ(handler.events, (std::vector<std::string>{"failure", "finished"}));
  EXPECT_EQ(handler.failure.GetCode(), Parvel::kErrorConnectionLost);
}

}  // namespace
