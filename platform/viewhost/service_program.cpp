// The service program viewhost: its flags, its start and its stop.
#include "platform/viewhost/service_program.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "platform/parvel/settings.h"
#include "platform/storrow/store_core.h"
#include "platform/viewhost/heap_release.h"

namespace Viewhost {
namespace {

constexpr int kExitFailure = 1;
// Returned when the flags are not understood, so a caller can tell a wrong command line from a
// failed start.
constexpr int kExitUsage = 2;
// How long a stop waits for calls to end after canceling them.
constexpr std::chrono::milliseconds kStopGrace{1500};

struct Flags {
  bool help = false;
  std::string store;
  ServiceSettings settings;
  Parvel::Server::ServerOptions server;
};

void Print(std::ostream& out, const std::u16string& text) {
  out << Common::Utf16ToUtf8(text) << std::endl;
}

// Arguments are given as UTF-8 and converted here, since the catalogue's texts are formatted as
// UTF-16.
std::u16string Message(unsigned message, std::initializer_list<std::string> arguments) {
  std::vector<std::u16string> texts;
  for (const std::string& argument : arguments) texts.push_back(Common::Utf8ToUtf16(argument));
  return Common::FormatMessage(Common::LookupMessage(message), texts);
}

// The IPv4 address that `name` stands for, as text: itself when it is one, else what the
// resolver gives; empty, with the reason in `why`, when there is none.
std::string Ipv4Address(const std::string& name, std::string& why) {
  addrinfo hints{};
  // Limits the answer to IPv4, which the cast to sockaddr_in below relies on. When a name has
  // several addresses, the first is used.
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
  // The address points into the resolver's list, so it is turned into text before the list is
  // freed.
  const bool written = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  if (!written) why = std::strerror(errno);
  return written ? text : std::string();
}

// False for anything not understood, with what is wrong in `problem` (empty when the usage says
// it all). The extension, when there is one, is asked first.
bool ParseFlags(const std::vector<std::string>& words, ProgramExtension* extension, Flags& flags,
                std::u16string& problem) {
  std::string listen;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& flag = words[i];
    // Set before anything is checked, so that a plain `return false` further down already names
    // the flag. It is set again with the value once that is read.
    problem = Message(Common::Msg::ViewhostBadFlag, {flag});
    if (flag == "--help") {
      flags.help = true;
      problem.clear();
      // Returns before the checks for required flags, so --help works alone. Words after it are
      // not looked at, but a bad flag before it is still refused.
      return true;
    }
    if (extension) {
      // A negative answer refuses the flag, 0 leaves it to the program, and a positive one is the
      // number of words taken, the flag included.
      const int taken = extension->TakeFlag(words, i);
      if (taken < 0) {
        if (i + 1 < words.size()) {
          problem = Message(Common::Msg::ViewhostBadFlag, {flag + " " + words[i + 1]});
        }
        return false;
      }
      if (taken > 0) {
        // The loop adds the last step itself: 2 words taken at index 4 move `i` to 5, and the loop
        // goes on at 6.
        i += static_cast<size_t>(taken) - 1;
        continue;
      }
    }
    // From here on each flag needs a value. When it is missing, the problem names the flag alone.
    if (i + 1 >= words.size()) return false;
    const std::string& value = words[++i];
    problem = Message(Common::Msg::ViewhostBadFlag, {flag + " " + value});
    if (flag == "--store") {
      flags.store = value;
    } else if (flag == "--service") {
      uint32_t id = 0;
      if (!ParseNumber(value, id) || id == 0) return false;
      // The flag may be repeated and each id is added; for the flags that hold a single value, the
      // last one given wins.
      flags.settings.services.push_back(id);
    } else if (flag == "--socket-dir") {
      flags.server.socketDirectory = value;
    } else if (flag == "--listen") {
      // Split at the last colon: "localhost:7000" gives the host "localhost" and port 7000. An
      // empty host is refused, because an empty `listen` means below that the flag was not given.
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
    } else if (flag == "--max-objects") {
      if (!ParseNumber(value, flags.settings.maxSnapshotObjects) ||
          flags.settings.maxSnapshotObjects == 0) {
        return false;
      }
    } else if (flag == "--max-bytes") {
      // A packet's cap has to stay at least 4096 bytes below the largest body, leaving room for
      // what is sent around it.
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
      // From 1 ms to 600000 ms, which is ten minutes.
      if (!ParseNumber(value, flags.settings.longPollMs) || flags.settings.longPollMs == 0 ||
          flags.settings.longPollMs > 600000) {
        return false;
      }
    } else if (flag == "--max-connections") {
      if (!ParseNumber(value, flags.server.maxConnections) || flags.server.maxConnections == 0 ||
          flags.server.maxConnections > 100000) {
        return false;
      }
    } else {
      problem = Message(Common::Msg::ViewhostBadFlag, {flag});
      return false;
    }
  }
  // It still holds the text for the last flag, which was fine. Cleared, a missing --store or
  // --service is answered with the usage alone.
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
    // Resolved last, since a lookup can take time and is pointless when the other flags are
    // refused anyway.
    flags.server.tcpAddress = Ipv4Address(listen, why);
    if (flags.server.tcpAddress.empty()) {
      problem = Message(Common::Msg::ViewhostListenHost, {listen, why});
      return false;
    }
  }
  return !flags.store.empty() && !flags.settings.services.empty();
}

// The order matters: signals are blocked before the server starts, the store is opened before the
// service that uses it, and "ready" is printed once everything has started.
int Run(const std::vector<std::string>& words, ProgramExtension* extension) {
  Flags flags;
  std::u16string problem;
  if (!ParseFlags(words, extension, flags, problem)) {
    if (!problem.empty()) Print(std::cerr, problem);
    Print(std::cerr, Common::LookupMessage(Common::Msg::ViewhostUsage));
    return kExitUsage;
  }
  if (flags.help) {
    Print(std::cout, Common::LookupMessage(Common::Msg::ViewhostUsage));
    return 0;
  }
  // The directory the tool looks in unless told otherwise.
  if (flags.server.socketDirectory.empty()) {
    flags.server.socketDirectory = Parvel::SocketDirectory();
  }
  flags.server.localServices = flags.settings.services;

  // SIGTERM and SIGINT are taken by sigwait below; every thread started from here inherits the
  // blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Left unblocked, either signal would end the process by its default action and the orderly stop
  // below would not run.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Prints the error and gives back the exit code, so that a failed step can simply return it.
  auto fail = [](const Common::Error& error) {
    Print(std::cerr, Common::FormatOneArgument(Common::LookupMessage(Common::Msg::ViewhostFailed),
                                               Common::GetErrorText(error)));
    return kExitFailure;
  };
  const std::unique_ptr<Por::Construction::UnitFactory> factory =
      Por::Construction::CreateInMemoryUnitFactory();
  std::unique_ptr<Dml::PostOffice> office;
  // The core exists only inside this block; the post office it creates is kept for the service.
  try {
    Storrow::StoreCore core(flags.store, *factory);
    office = core.CreatePostOffice();
  } catch (const Common::Error& error) {
    return fail(error);
  }
  // Enough connections for the reports of a few clients at once; more wait for one.
  StoreReports reports(flags.store, *factory, 8);
  const HeapRelease release;
  ViewService service(flags.settings, *office, reports, *factory,
                      extension ? extension->Hook() : nullptr);
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  const Common::Error started = Parvel::Server::ServiceServer::Start(flags.server, service, server);
  if (started.GetCode() != 0) return fail(started);
  if (extension) {
    // The extension starts before "ready" is printed, so its failure ends the program without
    // announcing it.
    const Common::Error extended = extension->Started(*server);
    if (extended.GetCode() != 0) return fail(extended);
  }
  // The port comes first, on a line of its own, and then the word "ready". The flush makes both
  // visible at once to a program that reads them through a pipe.
  std::cout << server->TcpPort() << "\nready" << std::endl;

  int signal = 0;
  // sigwait returns 0 once it has taken a signal; after an error the wait is simply repeated. Both
  // signals lead to the same stop.
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  // Told before the server stops, while the extension can still count on it to be there.
  if (extension) extension->Stopping();
  // Every call is canceled now; one that does not end soon is not waited for, as the process
  // ends without tearing down what such a call still uses.
  if (!server->Stop(kStopGrace)) {
    Print(std::cerr, Common::FormatOneArgument(
                         Common::LookupMessage(Common::Msg::ViewhostStoppedWithCallsRunning),
                         Common::Utf8ToUtf16(std::to_string(kStopGrace.count()))));
    // Ends the process without running destructors, and still with 0, as the stop was asked for.
    // The message above is already flushed by Print.
    std::_Exit(0);
  }
  // The server goes before the post office, because its calls reach the post office through the
  // service.
  server.reset();
  office.reset();
  return 0;
}

}  // namespace

// Catches what Run lets through, such as an error thrown while the service is being built, and
// turns it into a message and exit code 1. Failures that Run expects are returned as codes and do
// not pass through here.
int RunProgram(const std::vector<std::string>& words, ProgramExtension* extension) {
  try {
    return Run(words, extension);
  } catch (const Common::Error& error) {
    Print(std::cerr, Common::GetErrorText(error));
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
  }
  return kExitFailure;
}

}  // namespace Viewhost
