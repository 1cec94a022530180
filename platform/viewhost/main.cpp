// viewhost: serves a store to the tool as the view manager, on local sockets and over TLS.
//
//   viewhost --store tasks.db --service 46 --listen 127.0.0.1:27100
//            --cert server.pem --key server.key --users users
//
// Prints the TCP port it listens on (0 without TCP) and then "ready" on standard output, and
// serves until SIGTERM or SIGINT. Passwords never pass through here: the users file holds salted
// hashes that the transport checks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/settings.h"
#include "platform/storrow/store_core.h"
#include "platform/viewhost/heap_release.h"
#include "platform/viewhost/view_service.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How long a stop waits for calls to end after canceling them.
constexpr std::chrono::milliseconds kStopGrace{1500};

struct Flags {
  bool help = false;
  std::string store;
  std::string controlSocket;
  bool exitWithParent = false;
  Viewhost::ServiceSettings settings;
  Parvel::Server::ServerOptions server;
  std::vector<std::pair<uint32_t, unsigned>> failures;
  uint32_t delayMs = 0;
};

void Print(std::ostream& out, const std::u16string& text) {
  out << Common::Utf16ToUtf8(text) << std::endl;
}

template <class Number>
bool ParseNumber(const std::string& text, Number& value) {
  int base = 10;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    begin += 2;
  }
  const auto [stop, problem] = std::from_chars(begin, end, value, base);
  return problem == std::errc() && stop == end && begin != end;
}

std::u16string Message(unsigned message, std::initializer_list<std::string> arguments) {
  std::vector<std::u16string> texts;
  for (const std::string& argument : arguments) texts.push_back(Common::Utf8ToUtf16(argument));
  return Common::FormatMessage(Common::LookupMessage(message), texts);
}

// The IPv4 address that `name` stands for, as text: itself when it is one, else what the
// resolver gives; empty, with the reason in `why`, when there is none.
std::string Ipv4Address(const std::string& name, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    why = result != 0 ? ::gai_strerror(result) : "no address";
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool written = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  if (!written) why = std::strerror(errno);
  return written ? text : std::string();
}

// False for anything not understood, with what is wrong in `problem` (empty when the usage says
// it all).
bool ParseFlags(const std::vector<std::string>& words, Flags& flags, std::u16string& problem) {
  std::string listen;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& flag = words[i];
    problem = Message(Common::Msg::ViewhostBadFlag, {flag});
    if (flag == "--exit-with-parent") {
      flags.exitWithParent = true;
      continue;
    }
    if (flag == "--help") {
      flags.help = true;
      problem.clear();
      return true;
    }
    if (i + 1 >= words.size()) return false;
    const std::string& value = words[++i];
    problem = Message(Common::Msg::ViewhostBadFlag, {flag + " " + value});
    if (flag == "--store") {
      flags.store = value;
    } else if (flag == "--service") {
      uint32_t id = 0;
      if (!ParseNumber(value, id) || id == 0) return false;
      flags.settings.services.push_back(id);
    } else if (flag == "--socket-dir") {
      flags.server.socketDirectory = value;
    } else if (flag == "--listen") {
      const size_t colon = value.rfind(':');
      uint16_t port = 0;
      if (colon == std::string::npos || colon == 0 || !ParseNumber(value.substr(colon + 1), port)) {
        problem = Message(Common::Msg::ViewhostListenForm, {value});
        return false;
      }
      listen = value.substr(0, colon);
      flags.server.tcpPort = port;
    } else if (flag == "--cert") {
      flags.server.certificateFile = value;
    } else if (flag == "--key") {
      flags.server.keyFile = value;
    } else if (flag == "--users") {
      flags.server.userFile = value;
    } else if (flag == "--interface-version") {
      // 0 is what an older service reports; clients treat it as 2.
      if (value != "0" && value != "1" && value != "2") return false;
      flags.settings.interfaceVersion = static_cast<uint32_t>(value[0] - '0');
    } else if (flag == "--control") {
      flags.controlSocket = value;
    } else if (flag == "--fail") {
      const size_t equals = value.find('=');
      uint32_t method = 0;
      unsigned code = 0;
      if (equals == std::string::npos || !ParseNumber(value.substr(0, equals), method) ||
          method < 1 || method > Viewhost::kMethods ||
          !ParseNumber(value.substr(equals + 1), code)) {
        return false;
      }
      flags.failures.emplace_back(method, code);
    } else if (flag == "--max-objects") {
      if (!ParseNumber(value, flags.settings.maxSnapshotObjects) ||
          flags.settings.maxSnapshotObjects == 0) {
        return false;
      }
    } else if (flag == "--max-bytes") {
      if (!ParseNumber(value, flags.settings.maxSnapshotBytes) ||
          flags.settings.maxSnapshotBytes == 0 ||
          flags.settings.maxSnapshotBytes > Parvel::kDefaultMaxBody - 4096) {
        return false;
      }
    } else if (flag == "--max-views") {
      if (!ParseNumber(value, flags.settings.maxViews) || flags.settings.maxViews == 0 ||
          flags.settings.maxViews > 100000) {
        return false;
      }
    } else if (flag == "--max-updates") {
      if (!ParseNumber(value, flags.settings.maxQueuedUpdates) ||
          flags.settings.maxQueuedUpdates == 0) {
        return false;
      }
    } else if (flag == "--long-poll-ms") {
      if (!ParseNumber(value, flags.settings.longPollMs) || flags.settings.longPollMs == 0 ||
          flags.settings.longPollMs > 600000) {
        return false;
      }
    } else if (flag == "--max-connections") {
      if (!ParseNumber(value, flags.server.maxConnections) || flags.server.maxConnections == 0 ||
          flags.server.maxConnections > 100000) {
        return false;
      }
    } else if (flag == "--delay-ms") {
      if (!ParseNumber(value, flags.delayMs) || flags.delayMs > 600000) return false;
    } else {
      problem = Message(Common::Msg::ViewhostBadFlag, {flag});
      return false;
    }
  }
  problem.clear();
  if (!listen.empty()) {
    std::string missing;
    for (const auto& [given, name] : {std::pair{&flags.server.certificateFile, "--cert <file>"},
                                      std::pair{&flags.server.keyFile, "--key <file>"},
                                      std::pair{&flags.server.userFile, "--users <file>"}}) {
      if (given->empty()) missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    if (!missing.empty()) {
      problem = Message(Common::Msg::ViewhostListenNeeds, {missing});
      return false;
    }
    std::string why;
    flags.server.tcpAddress = Ipv4Address(listen, why);
    if (flags.server.tcpAddress.empty()) {
      problem = Message(Common::Msg::ViewhostListenHost, {listen, why});
      return false;
    }
  }
  return !flags.store.empty() && !flags.settings.services.empty();
}

// The test control socket: one line in, one line out, then the connection closes.
//   counts              -> "m1=<n> ... m9=<n>"
//   fail <method> <code> -> "ok" (code 0 clears it)
//   delay <ms>          -> "ok"
//   drop                -> "ok", after every client connection was ended
//   connections         -> "open=<n> pending=<n> call-threads=<n>"
class ControlSocket {
 public:
  ~ControlSocket() { Stop(); }

  Common::Error Start(const std::string& path, Viewhost::TestControl& control,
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

  void Serve(Viewhost::TestControl& control, Parvel::Server::ServiceServer& server) {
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

  static std::string Answer(const std::string& line, Viewhost::TestControl& control,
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
    if (words.size() == 2 && words[0] == "delay" && ParseNumber(words[1], number) &&
        number <= 600000) {
      control.SetDelayMs(number);
      return "ok";
    }
    if (words.size() == 3 && words[0] == "fail" && ParseNumber(words[1], number) && number >= 1 &&
        number <= Viewhost::kMethods && ParseNumber(words[2], code)) {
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

int Run(const std::vector<std::string>& words) {
  Flags flags;
  std::u16string problem;
  if (!ParseFlags(words, flags, problem)) {
    if (!problem.empty()) Print(std::cerr, problem);
    Print(std::cerr, Common::LookupMessage(Common::Msg::ViewhostUsage));
    return kExitUsage;
  }
  if (flags.help) {
    Print(std::cout, Common::LookupMessage(Common::Msg::ViewhostUsage));
    return 0;
  }
  if (flags.exitWithParent) {
    // A test's child: ends with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return kExitFailure;
  }
  // The directory the tool looks in unless told otherwise.
  if (flags.server.socketDirectory.empty())
    flags.server.socketDirectory = Parvel::SocketDirectory();
  flags.server.localServices = flags.settings.services;

  // SIGTERM and SIGINT are taken by sigwait below; every thread started from here inherits the
  // blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto fail = [](const Common::Error& error) {
    Print(std::cerr, Common::FormatOneArgument(Common::LookupMessage(Common::Msg::ViewhostFailed),
                                               Common::GetErrorText(error)));
    return kExitFailure;
  };
  const std::unique_ptr<Por::Construction::UnitFactory> factory =
      Por::Construction::CreateInMemoryUnitFactory();
  std::unique_ptr<Dml::PostOffice> office;
  try {
    Storrow::StoreCore core(flags.store, *factory);
    office = core.CreatePostOffice();
  } catch (const Common::Error& error) {
    return fail(error);
  }
  Viewhost::TestControl control;
  for (const auto& [method, code] : flags.failures) control.SetFailure(method, code);
  control.SetDelayMs(flags.delayMs);
  // Enough connections for the reports of a few clients at once; more wait for one.
  Viewhost::StoreReports reports(flags.store, *factory, 8);
  const Viewhost::HeapRelease release;
  Viewhost::ViewService service(flags.settings, *office, reports, *factory, &control);
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  const Common::Error started = Parvel::Server::ServiceServer::Start(flags.server, service, server);
  if (started.GetCode() != 0) return fail(started);
  ControlSocket controlSocket;
  if (!flags.controlSocket.empty()) {
    const Common::Error opened = controlSocket.Start(flags.controlSocket, control, *server);
    if (opened.GetCode() != 0) return fail(opened);
  }
  std::cout << server->TcpPort() << "\nready" << std::endl;

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  controlSocket.Stop();
  // Every call is canceled now; one that does not end soon is not waited for, as the process
  // ends without tearing down what such a call still uses.
  if (!server->Stop(kStopGrace)) {
    Print(std::cerr, Common::FormatOneArgument(
                         Common::LookupMessage(Common::Msg::ViewhostStoppedWithCallsRunning),
                         Common::Utf8ToUtf16(std::to_string(kStopGrace.count()))));
    std::_Exit(0);
  }
  server.reset();
  office.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Common::Error& error) {
    Print(std::cerr, Common::GetErrorText(error));
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
  }
  return kExitFailure;
}
