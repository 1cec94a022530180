// viewhost_test_service: the service program as the tests start it, with what only tests need:
//   --control <socket>     the control socket below
//   --fail <method>=<code> calls of the method fail with the code (again for more methods)
//   --delay-ms <ms>        every call waits this long first (its cancel cuts the wait short)
//   --exit-with-parent     the service ends with the process that started it, however that ends
// Everything else is the program viewhost.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/service_program.h"
#include "platform/viewhost/testing/test_control.h"

namespace ViewhostTesting {
namespace {

// The test control socket: one line in, one line out, then the connection closes.
//   counts              -> "m1=<n> ... m9=<n>"
//   fail <method> <code> -> "ok" (code 0 clears it)
//   delay <ms>          -> "ok"
//   drop                -> "ok", after every client connection was ended
//   connections         -> "open=<n> pending=<n> call-threads=<n>"
class ControlSocket {
 public:
  ~ControlSocket() { Stop(); }

  Common::Error Start(const std::string& path, TestControl& control,
                      Parvel::Server::ServiceServer& server) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return Failed(path);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return Failed(path);
    RemoveStale(address);
    // The socket file takes the socket's mode (0600): the umask is the process's, and other
    // threads run.
    ::fchmod(listener_, 0600);
    const bool bound =
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!bound || ::listen(listener_, 8) != 0) return Failed(path);
    path_ = path;
    thread_ = std::thread([this, &control, &server] { Serve(control, server); });
    return Common::Error();
  }

  void Stop() {
    if (thread_.joinable()) {
      const char byte = 0;
      (void)!::write(stop_[1], &byte, 1);
      thread_.join();
    }
    for (int* fd : {&listener_, &stop_[0], &stop_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  // A socket file left by a killed service: nobody answers on it, so it may go. Anything else at
  // the path stays and the bind fails.
  static void RemoveStale(const sockaddr_un& address) {
    struct stat status {};
    if (::lstat(address.sun_path, &status) != 0 || !S_ISSOCK(status.st_mode)) return;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return;
    const bool refused =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno == ECONNREFUSED;
    ::close(probe);
    if (refused) ::unlink(address.sun_path);
  }

  static Common::Error Failed(const std::string& path) {
    return Common::Error(
        Viewhost::kErrorUsage,
        Common::FormatOneArgument(Common::LookupMessage(Common::Msg::ViewhostControlSocket),
                                  Common::Utf8ToUtf16(path)),
        Common::MakeLineTag("platform/viewhost/main", "ControlSocket", __LINE__));
  }

  void Serve(TestControl& control, Parvel::Server::ServiceServer& server) {
    for (;;) {
      pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) continue;
      if (entries[1].revents != 0) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::string line;
      char buffer[128];
      while (line.size() < 256 && line.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
      }
      const std::string answer = Answer(line.substr(0, line.find('\n')), control, server) + "\n";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  static std::string Answer(const std::string& line, TestControl& control,
                            Parvel::Server::ServiceServer& server) {
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
      const size_t space = line.find(' ', at);
      const size_t stop = space == std::string::npos ? line.size() : space;
      if (stop > at) words.push_back(line.substr(at, stop - at));
      at = stop + 1;
    }
    uint32_t number = 0;
    unsigned code = 0;
    if (words.size() == 1 && words[0] == "counts") return control.Counts();
    if (words.size() == 1 && words[0] == "connections") {
      const Parvel::Server::ServerCounts counts = server.Counts();
      return "open=" + std::to_string(counts.connections) +
             " pending=" + std::to_string(counts.pendingLogins) +
             " call-threads=" + std::to_string(counts.callThreads);
    }
    if (words.size() == 1 && words[0] == "drop") {
      server.DropConnections();
      return "ok";
    }
    if (words.size() == 2 && words[0] == "delay" && Viewhost::ParseNumber(words[1], number) &&
        number <= 600000) {
      control.SetDelayMs(number);
      return "ok";
    }
    if (words.size() == 3 && words[0] == "fail" && Viewhost::ParseNumber(words[1], number) &&
        number >= 1 && number <= Viewhost::kMethods && Viewhost::ParseNumber(words[2], code)) {
      control.SetFailure(number, code);
      return "ok";
    }
    return "error";
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::string path_;
  std::thread thread_;
};

// The flags of the test build, its hook and its control socket.
class TestBuild : public Viewhost::ProgramExtension {
 public:
  int TakeFlag(const std::vector<std::string>& words, size_t at) override {
    const std::string& flag = words[at];
    if (flag == "--exit-with-parent") {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // Started by a process that has gone already: nobody would stop it.
      if (::getppid() == 1) std::_Exit(1);
      return 1;
    }
    if (flag != "--control" && flag != "--fail" && flag != "--delay-ms") return 0;
    if (at + 1 >= words.size()) return -1;
    const std::string& value = words[at + 1];
    if (flag == "--control") {
      controlPath_ = value;
    } else if (flag == "--fail") {
      const size_t equals = value.find('=');
      uint32_t method = 0;
      unsigned code = 0;
      if (equals == std::string::npos || !Viewhost::ParseNumber(value.substr(0, equals), method) ||
          method < 1 || method > Viewhost::kMethods ||
          !Viewhost::ParseNumber(value.substr(equals + 1), code)) {
        return -1;
      }
      control_.SetFailure(method, code);
    } else {
      uint32_t delay = 0;
      if (!Viewhost::ParseNumber(value, delay) || delay > 600000) return -1;
      control_.SetDelayMs(delay);
    }
    return 2;
  }
  Viewhost::CallHook* Hook() override { return &control_; }
  Common::Error Started(Parvel::Server::ServiceServer& server) override {
    if (controlPath_.empty()) return Common::Error();
    return socket_.Start(controlPath_, control_, server);
  }
  void Stopping() override { socket_.Stop(); }

 private:
  TestControl control_;
  std::string controlPath_;
  ControlSocket socket_;  // goes before the control it answers for
};

}  // namespace
}  // namespace ViewhostTesting

int main(int argc, char** argv) {
  ViewhostTesting::TestBuild build;
  return Viewhost::RunProgram(std::vector<std::string>(argv + 1, argv + argc), &build);
}
