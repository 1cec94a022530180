// Test support of the transport.
#include "platform/parvel/testing/transport_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "core/common/utf.h"
#include "platform/parvel/browsers.h"
#include "platform/parvel/server/user_file.h"
#include "platform/parvel/settings.h"
#include "platform/wardel/security_api.h"

namespace ParvelTesting {

// Copies the packet instead of moving it out, so the body still holds it and can be encoded again.
Common::Error BytesCall::Encode(std::string& bytes) {
  bytes = packet_;
  return Common::Error();
}

Common::Error BytesCall::Decode(const uint8_t* data, size_t size) {
  // A null reply_ means that the caller does not want the reply: the bytes are dropped and
  // decoding still succeeds. The explicit size keeps zero bytes inside a reply.
  if (reply_) reply_->assign(reinterpret_cast<const char*>(data), size);
  return Common::Error();
}

std::unique_ptr<Parvel::CallBody> MakeCall(uint32_t method, std::string packet,
                                           std::shared_ptr<std::string> reply) {
  return std::make_unique<BytesCall>(method, std::move(packet), std::move(reply));
}

bool TestHandler::GetComponentVersion(uint32_t component, uint32_t& version, uint32_t& second) {
  // For another component both outputs stay as the caller set them.
  if (component != kComponent) return false;
  version = 2;
  second = 9;
  return true;
}

// Calls may overlap, so the counters are atomic and the list of deferred calls has its own mutex.
// A method that sets neither an error nor a packet returns the default result.
Parvel::Server::CallResult TestHandler::HandleCall(const Parvel::Server::CallContext& call) {
  calls.fetch_add(1);
  // fetch_add returns the count before this call, hence the + 1: with two calls already inside,
  // now is 3.
  const int now = running.fetch_add(1) + 1;
  // Raises mostRunning to now without ever lowering it. A failed exchange reloads most: with now 3
  // and most 1, if another call stores 4 first, most becomes 4 and the loop ends without a write.
  for (int most = mostRunning.load();
       now > most && !mostRunning.compare_exchange_weak(most, now);) {
  }
  // The destructor takes this call off the count on every way out of the switch, an exception
  // included.
  struct Leaving {
    std::atomic<int>& running;
    ~Leaving() { running.fetch_sub(1); }
  } leaving{running};
  Parvel::Server::CallResult result;
  switch (call.method) {
    case kEcho:
      result.packet = std::string(call.packet);
      break;
    case kSlow: {
      // Counted before the wait, so a test that sees the count rise knows that the call has got
      // here. A cancel that comes before the wait begins is not lost, because wait_for checks the
      // token first.
      slowStarted.fetch_add(1);
      // One wait that only the cancel wakes: nothing here looks at the call again and again.
      std::mutex mutex;
      // The waits that take a stop token exist only on condition_variable_any, not on
      // condition_variable.
      std::condition_variable_any woken;
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate is never true, so a spurious wakeup goes back to waiting; only a stop
      // request or the 10 seconds end it.
      woken.wait_for(lock, call.cancel, std::chrono::seconds(10), [] { return false; });
      // Tells a canceled wait from one that ran out; both go on to echo the packet.
      if (call.cancel.stop_requested()) canceledSeen.fetch_add(1);
      result.packet = std::string(call.packet);
      break;
    }
    case kFail:
      result.result = Common::Error(kTestFailure, "test failure",
                                    Common::MakeLineTag("platform/parvel/testing", "Fail", 1));
      break;
    case kDelayedEcho:
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      result.packet = std::string(call.packet);
      break;
    case kLarge:
      // The packet "5" gives "xxxxx"; one that does not start with a number reads as 0 and gives
      // an empty reply. The copy provides the terminated string that strtoull needs.
      result.packet.assign(std::strtoull(std::string(call.packet).c_str(), nullptr, 10), 'x');
      break;
    case kStubborn:
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::strtoull(std::string(call.packet).c_str(), nullptr, 10)));
      break;
    case kDeferred: {
      // Without a defer function the responder is null and the call does not become pending,
      // though it is still recorded below.
      Deferred deferredCall{call.defer ? call.defer() : nullptr, call.cancel,
                            std::string(call.packet)};
      // Must be read before the move into the list, which leaves the local responder null.
      result.pending = deferredCall.responder != nullptr;
      // Completed before HandleCall returns, as a handler whose work ends at once may.
      if (result.pending && call.packet == "now") deferredCall.responder->Complete({{}, "now"});
      std::lock_guard<std::mutex> lock(deferredMutex);
      // The list shares ownership of the responder, so a test can complete the call after
      // HandleCall has returned. For "now" the entry appears only after the completion.
      deferred.push_back(std::move(deferredCall));
      break;
    }
    default:
      result.result = Common::Error(kTestFailure, "no such method",
                                    Common::MakeLineTag("platform/parvel/testing", "Call", 2));
  }
  return result;
}

void RecordingHandler::OnSuccess() {
  std::lock_guard<std::mutex> lock(mutex);
  events.push_back("success");
}

void RecordingHandler::OnFailure(const Common::Error& error) {
  std::lock_guard<std::mutex> lock(mutex);
  events.push_back("failure");
  failure = error;
}

void RecordingHandler::OnFinished() {
  // Runs before the lock is taken, so the callback may lock the mutex itself, and before
  // "finished" is recorded, so whoever WaitFinished releases knows that the callback is over.
  if (onFinished) onFinished();
  std::lock_guard<std::mutex> lock(mutex);
  events.push_back("finished");
  finishThread = std::this_thread::get_id();
  // Notified with the lock still held: a waiter cannot return, and perhaps destroy this handler,
  // until the notification is done.
  changed.notify_all();
}

// Checks the recorded events first, so a finish that came before the call returns true at once.
// "finished" has to be the last event.
bool RecordingHandler::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout,
                          [this] { return !events.empty() && events.back() == "finished"; });
}

namespace {

// Runs the command in the shell with its output discarded. A failure leaves the command in why
// without the redirection, so that it can be repeated by hand to see the message.
bool Run(const std::string& command, std::string& why) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) == 0) return true;
  why = command;
  return false;
}

}  // namespace

// Fills in the paths before any command runs, so they are set even when it returns false. The
// steps are chained with && and stop at the first failure; test-ca has to come first, because both
// leaf certificates are signed with its key.
bool TestCertificates::Make(const std::string& dir, TestCertificates& made, std::string& why) {
  const std::string openssl = "openssl";
  made.caFile = dir + "/ca.pem";
  made.otherCaFile = dir + "/other-ca.pem";
  made.serverCert = dir + "/server.pem";
  made.serverKey = dir + "/server.key";
  made.otherHostCert = dir + "/other-host.pem";
  made.otherHostKey = dir + "/other-host.key";
  // Makes a self-signed certificate. -nodes leaves the key unencrypted, so openssl never asks for
  // a passphrase. The key file is named after the CA, which is where leaf finds test-ca.key.
  const auto ca = [&](const std::string& name, const std::string& cert) {
    return Run(openssl + " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                   " -keyout " + dir + "/" + name + ".key -out " + cert,
               why);
  };
  const auto leaf = [&](const std::string& name, const std::string& san, const std::string& cert,
                        const std::string& key) {
    const std::string ext = dir + "/" + name + ".ext";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(ext) << "subjectAltName=" << san << "\n";
    // First a key and a signing request, then the certificate signed by the CA. The alternative
    // name is given at the signing step, through the extension file.
    return Run(openssl + " req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + key +
                   " -out " + dir + "/" + name + ".csr",
               why) &&
           Run(openssl + " x509 -req -days 2 -in " + dir + "/" + name + ".csr -CA " + made.caFile +
                   " -CAkey " + dir + "/test-ca.key -CAcreateserial -extfile " + ext + " -out " +
                   cert,
               why);
  };
  // A service refuses a key that others may write, whatever the umask was.
  return ca("test-ca", made.caFile) && ca("other-ca", made.otherCaFile) &&
         leaf("server", "IP:127.0.0.1", made.serverCert, made.serverKey) &&
         leaf("other-host", "DNS:other.example", made.otherHostCert, made.otherHostKey) &&
         ::chmod(made.serverKey.c_str(), 0600) == 0 &&
         ::chmod(made.otherHostKey.c_str(), 0600) == 0;
}

Common::Error StartAttached(Binding::AccessPoint& point, std::unique_ptr<Parvel::CallBody>& body,
                            JobManagement::JobHandler& handler,
                            std::unique_ptr<Binding::PendingCall>& call) {
  Binding::PendingCall* started = nullptr;
  const Common::Error error = Parvel::ExecuteCall(point, body, &started);
  // Stored before the error check and before Attach: a call is owned on every path, and a handler
  // told of an event at once already finds it in call.
  call.reset(started);
  if (error.GetCode() != 0) return error;
  return call->Attach(&handler);
}

Common::Error ConnectLocal(uint32_t service, std::unique_ptr<Binding::AccessPoint>& point) {
  Binding::ServiceBrowser* browser = nullptr;
  Common::Error error;
  IPCClient_GetLocalBrowser(&browser, &error);
  // Takes ownership before the error is looked at, so an early return frees the browser too.
  std::unique_ptr<Binding::ServiceBrowser> owned(browser);
  if (error.GetCode() != 0) return error;
  Binding::AccessPoint* made = nullptr;
  const uint8_t zeros[16] = {};
  error = owned->Connect(service, 0, &made, zeros);
  // Also runs when Connect failed, so an access point left in point from earlier is always
  // replaced.
  point.reset(made);
  return error;
}

Common::Error BindTls(const std::string& host, const std::string& user, const std::string& password,
                      std::unique_ptr<Binding::ServiceBrowser>& browser) {
  Binding::Binder* binder = nullptr;
  IPCClient_CreateBinder(&binder);
  std::unique_ptr<Binding::Binder> owned(binder);
  Binding::ConnectionParameters parameters;
  parameters.host = host;
  // The host stays a narrow string, while user and password are passed on as UTF-16.
  parameters.user = Common::Utf8ToUtf16(std::string_view(user));
  parameters.password = Common::Utf8ToUtf16(std::string_view(password));
  Binding::ServiceBrowser* made = nullptr;
  Common::Error error = owned->Bind(parameters, &made);
  browser.reset(made);
  return error;
}

int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  // Equal length is refused as well, to leave room for the terminating zero: with Linux's 108-byte
  // sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectTcpFrom(const std::string& source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  // The source port stays 0, so bind fixes only the address and the kernel picks a free port.
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // inet_pton returns 1 only on success and 0 for malformed text. The chain stops at the first
  // step that fails, and one branch closes the socket for all of them.
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Common::Error LogInTlsFrom(const std::string& source, uint16_t port, uint32_t service,
                           const std::string& user, const std::string& password,
                           std::unique_ptr<Parvel::Stream>& stream) {
  if (Security_Initialize(0, 0, 0) != 0) return Common::Error(1, u"security", {});
  const int fd = ConnectTcpFrom(source, port);
  if (fd < 0) return Common::Error(1, u"connect", {});
  SSL_CTX* context = Security_GetClientTlsContext();
  Common::Error error;
  stream = Parvel::MakeTlsStream(fd, context, Parvel::TlsRole::kClient, "127.0.0.1", 10000, error);
  // Drops only this function's reference; OpenSSL counts them, and a session made from the context
  // holds its own.
  SSL_CTX_free(context);
  if (!stream) return error;
  error = Parvel::LogIn(*stream, service, user, Parvel::SecureString(std::string_view(password)));
  // A refused login gives up the stream, so the caller does not get one that is not logged in.
  if (error.GetCode() != 0) stream.reset();
  return error;
}

Common::Error StartTlsService(const Testing::ScratchDir& scratch,
                              const std::vector<std::string>& passwords,
                              Parvel::Server::ServiceHandler& handler,
                              std::unique_ptr<Parvel::Server::ServiceServer>& server) {
  TestCertificates certificates;
  std::string why;
  if (!TestCertificates::Make(scratch.Root(), certificates, why)) {
    return Common::Error(kTestFailure, why.c_str(),
                         Common::MakeLineTag("platform/parvel/testing", "Certificates", 1));
  }
  // One line per password, named by its index: {"a", "b"} gives user0 with "a" and user1 with "b".
  std::string users;
  for (size_t i = 0; i < passwords.size(); ++i) {
    users +=
        Parvel::Server::UserFile::MakeLine("user" + std::to_string(i), passwords[i], 1000) + "\n";
  }
  Parvel::Server::ServerOptions options;
  // Port 0 lets the kernel choose a free one; the caller asks the server for it with TcpPort().
  options.tcpPort = 0;
  options.certificateFile = certificates.serverCert;
  options.keyFile = certificates.serverKey;
  options.userFile = scratch.Write("users", users);
  const Common::Error started = Parvel::Server::ServiceServer::Start(options, handler, server);
  // Set only after a successful start, replacing any earlier value. It outlasts this call, so the
  // test has to unset it.
  if (started.GetCode() == 0) setenv(Wardel::kCaFileVariable, certificates.caFile.c_str(), 1);
  return started;
}

std::vector<int> SocketDescriptors() {
  std::vector<int> sockets;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return sockets;
  // Listing the directory opens a descriptor of its own, which must not be counted.
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat info {};
    // "." and ".." would read as descriptor 0, so names are checked before the number is used.
    // fstat fails for a descriptor that another thread closed during the listing.
    if (entry->d_name[0] == '.' || fd == own || ::fstat(fd, &info) != 0) continue;
    if (S_ISSOCK(info.st_mode)) sockets.push_back(fd);
  }
  ::closedir(dir);
  return sockets;
}

size_t ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For a line "Threads:", a tab and "12", the offset 8 skips the label, strtoull skips the tab,
    // and the result is 12. The 0 below means that no such line was read, since a running process
    // has at least one thread.
    if (line.rfind("Threads:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

PrivateSockets::PrivateSockets(const std::string& prefix)
    : scratch_(prefix), sockets_(scratch_.Path("sockets")) {
  ::mkdir(sockets_.c_str(), 0700);
  // Replaces any earlier value, and the destructor unsets the variable instead of restoring it, so
  // the lives of two such objects must not overlap.
  setenv(Parvel::kSocketDirVariable, sockets_.c_str(), 1);
}

PrivateSockets::~PrivateSockets() { unsetenv(Parvel::kSocketDirVariable); }

// With kService 46 the path ends in "/service-46".
std::string PrivateSockets::ServicePath() const {
  return sockets_ + "/service-" + std::to_string(kService);
}

}  // namespace ParvelTesting
