// Runs a program (usually the built tarnwick) as a child process with given words, environment and
// standard input, and collects what it wrote and how it ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace EndToEnd {

// What a finished child left behind.
struct RunResult {
  std::string output;     // everything written to standard output
  std::string errors;     // everything written to standard error (sanitizer reports land here)
  int status = -1;        // the exit status; 128 plus the signal number when a signal ended it
  bool timedOut = false;  // the child was killed because it ran too long
};

// Variables set in the child on top of the inherited environment.
using Environment = std::map<std::string, std::string>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// Runs `program` with the words `args` (the program name is put in front) and waits for it. The
// child inherits this process's environment without its locale variables (LANG, LANGUAGE, LC_*),
// so that it speaks English unless `env` says otherwise; `env` adds or replaces variables.
// The child starts with SIGPIPE at its default and no signal blocked, as from a shell.
// `input` is written to its standard input, which is then closed; a child that stops reading
// early is no failure. A child still running after `timeout` is killed. Throws
// std::system_error when the child cannot be started. Any thread.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const Environment& env = {}, const std::string& input = {},
                     std::chrono::milliseconds timeout = kDefaultTimeout);

// A child whose standard output is read while it runs (standard input /dev/null, standard error
// inherited, SIGPIPE at its default). The destructor kills a child still running and reaps it.
// One thread at a time.
class StreamingRun {
 public:
  // Starts `program` with the words `args`; throws std::system_error when it cannot.
  StreamingRun(const std::string& program, const std::vector<std::string>& args);
  // The same with `env` added to the child's environment (as RunProgram) and, for `withInput`,
  // standard input a pipe that SendInput writes and CloseInput ends.
  StreamingRun(const std::string& program, const std::vector<std::string>& args,
               const Environment& env, bool withInput);
  StreamingRun(const StreamingRun&) = delete;
  StreamingRun& operator=(const StreamingRun&) = delete;
  ~StreamingRun();

  // Appends to `into` what arrives within `timeout` (at least one byte unless the time runs out
  // or the output ends); false once the output has ended.
  bool Read(std::string& into, std::chrono::milliseconds timeout);
  // True while the child has not ended.
  bool Running() const;
  // The child's process id.
  int Pid() const { return pid_; }
  // Stops reading: the child's next write finds the pipe closed.
  void CloseOutput();
  // Writes `text` to the input pipe; false when there is none or the child has closed it.
  bool SendInput(const std::string& text);
  // Ends the child's standard input.
  void CloseInput();
  // The exit status (128 plus the signal number for a signal), waiting at most `timeout`;
  // a child still running then is killed, and the status says so.
  int Wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  int output_ = -1;
  int input_ = -1;
  int status_ = -1;
};

// How often `what` stands in `text` (overlapping places counted).
size_t Count(const std::string& text, const std::string& what);

// Reads from `run` until `text` holds `count` times `what`; false when `limit` passes or the
// output ends first.
bool ReadUntil(StreamingRun& run, std::string& text, const std::string& what, size_t count,
               std::chrono::milliseconds limit);

// $TARNWICK_SOURCE_DIR/<relative>: a file of the source tree, such as test data. Throws
// std::runtime_error when the variable is not set (ctest sets it). Any thread.
std::string SourcePath(const std::string& relative);

// $TARNWICK_BINARY_DIR/bin/<name>: a program of the build. Throws std::runtime_error when the
// variable is not set (ctest sets it). Any thread.
std::string BinaryPath(const std::string& name);

// The built tool: BinaryPath("tarnwick").
std::string ToolPath();

// RunProgram for the built tool.
RunResult Run(const std::vector<std::string>& args, const Environment& env = {},
              const std::string& input = {}, std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace EndToEnd
