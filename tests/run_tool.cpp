// Runs a program as a child process with given words, environment and standard input, and
// collects what it wrote and how it ended.
#include "tests/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

// Starts child processes with posix_spawn and talks to them over pipes, in two ways. RunProgram
// feeds the input, gathers both output streams and reaps the child in one call under a single
// deadline; StreamingRun keeps the child and its pipe ends in members, so a test can read, write,
// close and wait in its own order. Both go through Spawn for the environment and signal state,
// Drain for non-blocking reads and DecodeStatus for the result. A negative descriptor means
// closed, and a negative status_ means the child has not been reaped yet.
extern char** environ;

namespace EndToEnd {
namespace {

// The default argument is evaluated at each call, so it picks up errno as the failed call left it.
// Spawn passes its code explicitly, since posix_spawn returns the error.
[[noreturn]] void Fail(const char* what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes its descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it; the destructor then finds -1 and leaves
  // it alone.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // Setting -1 makes a second Close harmless. Closing the old number again could hit a descriptor
  // opened since.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

void MakePipe(Pipe& pipe) {
  int fds[2];
  // With O_CLOEXEC the child keeps just the copies that dup2 makes on its standard streams. If it
  // also inherited the write end of its own input, it would never see that input end.
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe2");
  pipe.read.Reset(fds[0]);
  pipe.write.Reset(fds[1]);
}

// The flag belongs to the open end of the pipe, not to the pair, so the child's ends stay blocking
// as programs expect.
void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) Fail("fcntl");
}

bool IsLocaleVariable(const std::string& name) {
  return name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0;
}

// Locale variables are dropped so that the child's messages don't vary with the machine. Names in
// `env` are skipped here and appended afterwards, which avoids duplicates and lets a test set a
// locale variable on purpose.
std::vector<std::string> ChildEnvironment(const Environment& env) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    if (IsLocaleVariable(name) || env.count(name)) continue;
    out.push_back(variable);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The pointers borrow from `strings`, which must stay alive and unchanged while they are used. The
// final null marks the end for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child that exits without reading all its input must not kill the test with SIGPIPE.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The child starts as a user's shell would start it: SIGPIPE at its default (this process ignores
// it) and no signal blocked.
struct ChildSignals {
  posix_spawnattr_t attributes;
  ChildSignals() {
    posix_spawnattr_init(&attributes);
    sigset_t set;
    sigemptyset(&set);
    // An ignored signal stays ignored across exec, so without this entry the child would inherit
    // the SIG_IGN that IgnoreSigpipe installs.
    sigaddset(&set, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &set);
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attributes, &set);
    // The two sets take effect only when their flags are given here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~ChildSignals() { posix_spawnattr_destroy(&attributes); }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
};

// Starts `program` with `args` and the child environment plus `env`, its streams set up by
// `actions`, which this destroys. Fails the test when the child cannot be started.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const Environment& env, posix_spawn_file_actions_t& actions) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> environment = ChildEnvironment(env);
  std::vector<char*> argv = Pointers(words);
  std::vector<char*> envp = Pointers(environment);
  ChildSignals signals;
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, &signals.attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Checked after the actions are destroyed, so they are released on failure too.
  if (spawned != 0) Fail(("posix_spawn " + program).c_str(), spawned);
  return pid;
}

// An exit with 3 gives 3 and death by SIGKILL, signal 9, gives 137, as a shell would report them.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Appends what is available on `fd`; false once it has reached its end.
bool Drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Relies on a non-blocking descriptor: an empty pipe whose writer is still open answers
    // EAGAIN. On a blocking one the read would wait and the callers' timeouts would not hold.
    if (errno == EAGAIN) return true;
    Fail("read");
  }
}

// A directory that ctest passes to every test; an empty one would send paths to the root.
std::string CtestVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    throw std::runtime_error(std::string(name) + " is not set; run the end-to-end tests via ctest");
  }
  return value;
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const Environment& env, const std::string& input,
                     std::chrono::milliseconds timeout) {
  IgnoreSigpipe();
  // One deadline covers both the transfer and the wait for the exit, so the phases share
  // `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  Pipe in, out, err;
  MakePipe(in);
  MakePipe(out);
  MakePipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  const pid_t pid = Spawn(program, args, env, actions);
  // The parent must drop its copies of the child's ends. While it held a write end, Drain would
  // never see the output finish.
  in.read.Close();
  out.write.Close();
  err.write.Close();

  SetNonBlocking(in.write.get());
  SetNonBlocking(out.read.get());
  SetNonBlocking(err.read.get());
  // Without input the child sees the end of its standard input at once.
  if (input.empty()) in.write.Close();

  RunResult result;
  size_t written = 0;
  bool outOpen = true, errOpen = true;
  // Ends when both output streams have ended, even if some input was never taken. Handling all
  // three pipes in one poll keeps parent and child from blocking on each other's full pipes.
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[3] = {
        {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
    // poll skips negative descriptors, so a finished stream no longer wakes the loop; a closed
    // input pipe is already -1.
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    const int ready = ::poll(fds, 3, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    // Any event leads to a read, since a hang-up may come without POLLIN and only a read of 0
    // bytes marks the stream as ended.
    if (fds[0].revents) outOpen = Drain(out.read.get(), result.output);
    if (fds[1].revents) errOpen = Drain(err.read.get(), result.errors);
    if (fds[2].revents & (POLLERR | POLLHUP)) {
      in.write.Close();
    } else if (fds[2].revents & POLLOUT) {
      const ssize_t n = ::write(in.write.get(), input.data() + written, input.size() - written);
      // A write may take part of the input: if 65536 of 100000 bytes go in, the next one starts at
      // offset 65536.
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        in.write.Close();  // done, or the child has stopped reading
      }
    }
  }

  // The child may have closed its output and still be running.
  if (result.timedOut) ::kill(pid, SIGKILL);
  int raw = 0;
  for (;;) {
    // Polls with WNOHANG while the deadline still counts, and blocks only once the child has been
    // sent SIGKILL.
    const pid_t done = ::waitpid(pid, &raw, result.timedOut ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      Fail("waitpid");
    }
    if (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
    }
  }
  result.status = DecodeStatus(raw);
  // A race the child reports reaches the test's own output, where the test run looks for it.
  if (result.errors.find("WARNING: ThreadSanitizer:") != std::string::npos) {
    std::cerr << result.errors << std::flush;
  }
  return result;
}

StreamingRun::StreamingRun(const std::string& program, const std::vector<std::string>& args)
    : StreamingRun(program, args, {}, false) {}

// Standard error is not redirected, so the child's errors go where the test's own go. Without
// input the child reads /dev/null and can't consume the test's standard input.
StreamingRun::StreamingRun(const std::string& program, const std::vector<std::string>& args,
                           const Environment& env, bool withInput) {
  IgnoreSigpipe();
  Pipe out;
  MakePipe(out);
  Pipe in;
  if (withInput) MakePipe(in);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (withInput) {
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  pid_ = Spawn(program, args, env, actions);
  out.write.Close();
  SetNonBlocking(out.read.get());
  // Ownership moves to the member; otherwise the local pipe would close the descriptor when the
  // constructor returns.
  output_ = out.read.Release();
  if (withInput) {
    in.read.Close();
    input_ = in.write.Release();
  }
}

// input_ is blocking, so this waits while the pipe is full. Once the child has stopped reading,
// the write fails and gives false, because SIGPIPE is ignored in this process.
bool StreamingRun::SendInput(const std::string& text) {
  if (input_ < 0) return false;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void StreamingRun::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

StreamingRun::~StreamingRun() {
  CloseInput();
  CloseOutput();
  // The child is signalled only while unreaped, as its process id may be reused after that. The
  // waitpid keeps it from staying behind as a zombie.
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
}

// False means the output has ended or was closed here, and the last bytes may have been appended
// in that same call. True with `into` unchanged means the timeout passed in silence.
bool StreamingRun::Read(std::string& into, std::chrono::milliseconds timeout) {
  if (output_ < 0) return false;
  const size_t before = into.size();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!Drain(output_, into)) return false;
    if (into.size() > before) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) Fail("poll");
  }
}

bool StreamingRun::Running() const {
  if (status_ >= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so Wait can still collect its status. si_pid stays 0
  // while the child runs.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

void StreamingRun::CloseOutput() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

// The first call reaps the child and stores its status for later calls. A child killed at the
// timeout normally shows up as 137, with no separate sign of the timeout.
int StreamingRun::Wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) Fail("waitpid");
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  status_ = DecodeStatus(raw);
  return status_;
}

std::string SourcePath(const std::string& relative) {
  return CtestVariable("TARNWICK_SOURCE_DIR") + "/" + relative;
}

std::string BinaryPath(const std::string& name) {
  return CtestVariable("TARNWICK_BINARY_DIR") + "/bin/" + name;
}

std::string ToolPath() { return BinaryPath("tarnwick"); }

RunResult Run(const std::vector<std::string>& args, const Environment& env,
              const std::string& input, std::chrono::milliseconds timeout) {
  return RunProgram(ToolPath(), args, env, input, timeout);
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Counts over all of `text`, including what it held before the call. The final count is taken
// afresh because a Read that returns false may still have added the last matches.
bool ReadUntil(StreamingRun& run, std::string& text, const std::string& what, size_t count,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Count(text, what) < count && std::chrono::steady_clock::now() < deadline) {
    if (!run.Read(text, std::chrono::milliseconds(100))) break;
  }
  return Count(text, what) >= count;
}

}  // namespace EndToEnd
