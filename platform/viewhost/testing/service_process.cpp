/*
 * Runs the view service as a child process for tests and gathers what such a test needs around it.
 * ServiceWorld prepares certificates, a users file and a demo store, and turns them into a command
 * line. ServiceProcess starts the program with that line and waits for its port, which ConnectTls
 * then dials. Control talks to a Unix socket, and Figures reads a process's use of resources from
 * /proc. The signal and wait methods share pid_, which is positive only while there is a child
 * still to be reaped.
 */
#include "platform/viewhost/testing/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/common/utf.h"
#include "platform/parvel/server/user_file.h"
#include "platform/wardel/security_api.h"
#include "tests/demo_store.h"

extern char** environ;

namespace ViewhostTesting {

// Never throws for a child that fails to start or stays silent: ready_ is set only once "ready"
// has been read. A child that is merely late keeps running until the destructor kills it.
ServiceProcess::ServiceProcess(std::vector<std::string> arguments) {
  const char* binaries = std::getenv("TARNWICK_BINARY_DIR");
  const std::string program = std::string(binaries ? binaries : ".") + "/bin/viewhost_test_service";
  arguments.insert(arguments.begin(), program);
  arguments.push_back("--exit-with-parent");
  // The pointers lead into the strings of `arguments`, so that vector must not change from here
  // until the spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& word : arguments) argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as its
  // standard output does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The port line, then "ready"; at most 10 s and 4 KiB.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ > 0 && text.find("ready\n") == std::string::npos && text.size() < 4096 &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd entry{out[0], POLLIN, 0};
    // Waits 200 ms at a time so that the deadline is checked even when the child prints nothing. A
    // timeout or an interrupted poll just goes round again.
    if (::poll(&entry, 1, 200) != 1) continue;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // End of file: the child has closed its output, usually by exiting, so no more can come.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (text.find("ready\n") != std::string::npos) {
    ready_ = true;
    // The port is the first line: "43210\nready\n" gives 43210.
    port_ = std::stoi(text.substr(0, text.find('\n')));
  }
}

ServiceProcess::~ServiceProcess() { Kill(); }

// Polls up to 1000 times, 10 ms apart, so about 10 s. The result -1 means a death by signal, a
// child already reaped, or one still running; only in the last case does pid_ stay set.
int ServiceProcess::ExitStatus() {
  for (int i = 0; i < 1000 && pid_ > 0; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the number may be given to another process, so it must not be signalled
      // again.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ServiceProcess::Terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

void ServiceProcess::Pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // Returns once it has stopped (or ended).
  int status = 0;
  // WUNTRACED makes the wait return for a stop as well as an end. If the child ended instead, this
  // call has reaped it and its exit status is gone for ExitStatus.
  if (::waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) pid_ = -1;
}

void ServiceProcess::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// SIGKILL also ends a paused child, so no Resume is needed first. The wait then reaps it, leaving
// no zombie.
void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Sends one line and collects the answer until the peer closes, 5 s pass without data, or 4096
// bytes are reached. An empty result can mean a failed connection as well as no answer.
std::string Control(const std::string& path, const std::string& line) {
  const int fd = ParvelTesting::ConnectUnix(path);
  if (fd < 0) return {};
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string sent = line + "\n";
  ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[256];
  ssize_t n;
  while (answer.size() < 4096 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

ProcessFigures Figures(pid_t pid) {
  ProcessFigures figures;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks after the colon and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    const auto value = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
    if (line.rfind("VmRSS:", 0) == 0) figures.residentKb = value();
    if (line.rfind("VmHWM:", 0) == 0) figures.peakKb = value();
    if (line.rfind("Threads:", 0) == 0) figures.threads = value();
  }
  std::error_code error;
  long descriptors = 0;
  for (std::filesystem::directory_iterator entry(proc + "/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++descriptors;
  }
  // A listing that broke off, for instance because the process ended, would give too low a count,
  // so it is dropped.
  if (!error) figures.descriptors = descriptors;
  return figures;
}

ServiceWorld::ServiceWorld(const std::string& name) : scratch_(name) {
  std::string why;
  made_ = ParvelTesting::TestCertificates::Make(scratch_.Root(), certificates_, why);
  if (!made_) std::fprintf(stderr, "openssl failed: %s\n", why.c_str());
  // Few iterations: the same check, only cheaper for a test.
  users_ =
      scratch_.Write("users", Parvel::Server::UserFile::MakeLine(kUser, kPassword, 1000) + "\n");
  ::chmod(users_.c_str(), 0600);  // whatever the umask: the service refuses one others may write
  store_ = scratch_.Path("tasks.db");
  EndToEnd::MakeStore(store_, EndToEnd::DemoObjects());
  for (const std::string& file : EndToEnd::DemoObjects()) {
    // Counts the demo objects that are tasks, so tests can compare against the store's content
    // without a fixed number.
    if (file.find("/task-") != std::string::npos) ++tasks_;
  }
}

std::vector<std::string> ServiceWorld::Arguments(const std::string& sockets,
                                                 const std::string& control,
                                                 const std::vector<std::string>& extra,
                                                 const std::string& store) const {
  // Port 0 lets the system choose a free port, so services can run side by side; the child prints
  // the one it got.
  std::vector<std::string> arguments = {"--store",      store.empty() ? store_ : store,
                                        "--service",    std::to_string(kService),
                                        "--socket-dir", sockets,
                                        "--listen",     "127.0.0.1:0",
                                        "--cert",       certificates_.serverCert,
                                        "--key",        certificates_.serverKey,
                                        "--users",      users_};
  if (!control.empty()) arguments.insert(arguments.end(), {"--control", control});
  // A short long poll, so that a test whose pull waits its time out takes seconds, not the
  // default's quarter minute; `extra` may name its own (the last one counts).
  arguments.insert(arguments.end(), {"--long-poll-ms", "2000"});
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

Common::Error ServiceWorld::ConnectTls(int port, const std::string& password,
                                       std::unique_ptr<Binding::AccessPoint>& point,
                                       const std::string& host) const {
  // Changes the environment of the whole test process, replacing an earlier value, so the world
  // that connected last decides the CA file.
  setenv(Wardel::kCaFileVariable, certificates_.caFile.c_str(), 1);
  if (Security_Initialize(0, 0, 0) != 0) return Common::Error(1, u"security", {});
  std::unique_ptr<Binding::ServiceBrowser> ownedBrowser;
  Common::Error error =
      ParvelTesting::BindTls(host + ":" + std::to_string(port), kUser, password, ownedBrowser);
  if (error.GetCode() != 0) return error;
  Binding::AccessPoint* made = nullptr;
  const uint8_t zeros[16] = {};
  error = ownedBrowser->Connect(kService, 0, &made, zeros);
  // `point` takes ownership of whatever Connect made, and is emptied if that is nothing.
  point.reset(made);
  return error;
}

}  // namespace ViewhostTesting
