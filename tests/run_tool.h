// Runs a program (usually the built tarnwick) as a child process with given words, environment and
// standard input, and collects what it wrote and how it ended.
#pragma once

#include <chrono>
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
// `input` is written to its standard input, which is then closed; a child that stops reading
// early is no failure. A child still running after `timeout` is killed. Throws
// std::system_error when the child cannot be started. Any thread.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const Environment& env = {}, const std::string& input = {},
                     std::chrono::milliseconds timeout = kDefaultTimeout);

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
