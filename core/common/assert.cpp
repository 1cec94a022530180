// The assertion handler: its configuration from the environment and its actions.
#include "core/common/assert.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/common/module_path.h"
#include "core/common/trace.h"

namespace Common {

uint64_t SafeAssertMask = SafeAssertDebug | SafeAssertLog | SafeAssertEvent | SafeAssertStack;
AssertEventHookFunction AssertEventHook = TraceText8;

namespace {

// Includes the terminator, so a report keeps at most 539 characters and snprintf cuts the rest.
constexpr size_t kReportSize = 540;
constexpr size_t kWordsLength = 127;
// SafeAssertStack needs one of these beside it: with the stack bit alone SafeAssert captures no
// backtrace.
constexpr uint64_t kBacktraceActions = SafeAssertDebug | SafeAssertLog | SafeAssertEvent;
constexpr int kEventLevel = 5;
constexpr uint32_t kEventCode = 27;

// Where reports go; null means standard error. Written only while configuring.
FILE* gOutput = nullptr;
// The log file that the configuration opened, closed at exit.
FILE* gLogFile = nullptr;
std::once_flag gConfigured;

FILE* Output() { return gOutput ? gOutput : stderr; }

void CloseLogFile() {
  FILE* file = gLogFile;
  gLogFile = nullptr;
  // Later reports (other exit handlers) go to standard error rather than a closed stream.
  gOutput = stderr;
  if (file) SafeFclose(file);
}

// A file that cannot be opened leaves gOutput as it was, so reports still reach standard error.
// Names other than the two streams are opened for appending, which keeps the reports of earlier
// runs.
void ReadLogFileVariable() {
  const char* name = std::getenv("KORVATH_SAFE_ASSERT_LOGFILE");
  if (!name) return;
  if (std::strcmp(name, "stdout") == 0) {
    gOutput = stdout;
  } else if (std::strcmp(name, "stderr") == 0) {
    gOutput = stderr;
  } else if (FILE* file = std::fopen(name, "a")) {
    if (gLogFile) SafeFclose(gLogFile);
    gLogFile = file;
    gOutput = file;
  }
}

// Runs once, from the first SafeAssert, and overwrites the default mask. The log file variable is
// looked at only if the value asked for the log action.
void Configure() {
  bool readLogFile = false;
  SafeAssertMask = ParseSafeAssertValue(std::getenv("KORVATH_SAFE_ASSERT"), readLogFile);
  if (readLogFile) ReadLogFileVariable();
  std::atexit(CloseLogFile);
}

// Flushed at once: an abort or trap that follows must not lose a report that sits in a buffer.
void WriteAssertLine(const char* text) {
  FILE* output = Output();
  std::fprintf(output, "%s\n", text);
  std::fflush(output);
}

// The backtrace lines of one report, for the log and the event text.
struct BacktraceSink {
  uint64_t mask;
  std::string eventText;
  size_t capacity = 1024;
};

bool OnBacktraceLine(uint32_t frame, const char* line, void* context) {
  auto sink = static_cast<BacktraceSink*>(context);
  // Frames 0 and 1 are the handler itself and the backtrace.
  if (frame < 2) return true;
  if (sink->mask & SafeAssertLog) WriteAssertLine(line);
  if (sink->mask & SafeAssertEvent) {
    const size_t length = std::strlen(line);
    const size_t old = sink->eventText.size();
    if (old + length + 2 > sink->capacity) {
      // Rounds up to the next multiple of 1024 that holds the text, a line feed and a terminator:
      // 1,000 characters plus a line of 100 need 1,102, and 2125 / 1024 * 1024 gives 2,048.
      sink->capacity = (old + length + 1025) / 1024 * 1024;
      sink->eventText.reserve(sink->capacity);
    }
    if (old != 0) sink->eventText += '\n';
    sink->eventText.append(line, length);
  }
  return true;
}

const char* OrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

uint64_t ParseSafeAssertValue(const char* value, bool& readLogFile) {
  readLogFile = false;
  const uint64_t byDefault = SafeAssertDebug | SafeAssertLog | SafeAssertEvent | SafeAssertStack;
  if (!value || !*value) return byDefault;

  const char* hex = value;
  if (std::strstr(value, "0x") || std::strstr(value, "0X")) hex = value + 2;
  char* end = nullptr;
  const long number = std::strtol(hex, &end, 16);
  // A number counts only if strtol consumed the whole text. In "abort log" it stops at the o after
  // the hex digits ab, so the value goes on to the word list; "0" goes there too, matches no word
  // and switches handling off.
  if (*end == '\0' && number != 0) {
    const auto mask = static_cast<uint64_t>(number);
    readLogFile = (mask & SafeAssertLog) != 0;
    return mask;
  }

  struct Word {
    const char* text;
    uint64_t bit;
  };
  static const Word kWords[] = {
      {"break", SafeAssertBreak}, {"debug", SafeAssertDebug},   {"log", SafeAssertLog},
      {"event", SafeAssertEvent}, {"msgbox", SafeAssertMsgbox}, {"abort", SafeAssertAbort},
      {"stack", SafeAssertStack},
  };
  const std::string words(value, strnlen(value, kWordsLength));
  uint64_t mask = 0;
  size_t start = 0;
  while (start < words.size()) {
    size_t stop = words.find(' ', start);
    if (stop == std::string::npos) stop = words.size();
    const std::string word = words.substr(start, stop - start);
    start = stop + 1;
    if (word.empty()) continue;
    const Word* known = nullptr;
    for (const Word& w : kWords) {
      if (word == w.text) known = &w;
    }
    // One unknown word discards the bits gathered so far, but readLogFile keeps what an earlier
    // "log" set: "log 0" returns kSafeAssertOff with the flag true.
    if (!known) return kSafeAssertOff;
    mask |= known->bit;
    if (known->bit == SafeAssertLog) readLogFile = true;
  }
  return mask;
}

// Writes the text first, then the backtrace, then traps or aborts, so the report is out before the
// process can stop. The file and line arguments are unused here; callers put them into the text.
bool SafeAssert(const char* expression, const char*, uint32_t, const char* text) {
  std::call_once(gConfigured, Configure);
  const uint64_t mask = SafeAssertMask;
  if (mask == kSafeAssertOff) return false;

  if (text) {
    if (mask & SafeAssertLog) WriteAssertLine(text);
    if ((mask & SafeAssertEvent) && AssertEventHook) {
      AssertEventHook(kEventLevel, 0, kEventCode, text);
    }
  }
  if ((mask & SafeAssertStack) && (mask & kBacktraceActions)) {
    BacktraceSink sink{mask, {}};
    sink.eventText.reserve(sink.capacity);
    FormatBacktrace(BacktraceRequest{32, OnBacktraceLine, &sink});
    if ((mask & SafeAssertEvent) && AssertEventHook) {
      AssertEventHook(kEventLevel, 0, kEventCode, sink.eventText.c_str());
    }
  }
  // Both branches trap only under a debugger, because an unhandled SIGTRAP ends the process. A
  // null expression, as ReportUnexpectedError passes, skips the first branch and leaves the
  // decision to the break bit.
  if ((mask & SafeAssertMsgbox) && expression) {
    if (IsDebuggerAttached()) raise(SIGTRAP);
  } else if (mask & SafeAssertBreak) {
    if (IsDebuggerAttached()) raise(SIGTRAP);
  }
  if (mask & SafeAssertAbort) std::abort();
  return true;
}

void AssertionFailed(const char* expression, const char* file, int line) {
  char report[kReportSize];
  const int n = std::snprintf(report, sizeof report, "Assertion failed: %s, file %s, line %d",
                              OrEmpty(expression), OrEmpty(file), line);
  // A negative n means that formatting failed, so the text is dropped; the backtrace, trap and
  // abort actions still apply.
  SafeAssert(expression, file, static_cast<uint32_t>(line), n < 0 ? nullptr : report);
}

void ReportUnexpectedError(int errnoValue, const char* file, uint32_t line, const char* context) {
  char reason[256];
  // This is the GNU strerror_r, which returns the message and may leave the buffer untouched, so
  // why is printed and not reason.
  const char* why = strerror_r(errnoValue, reason, sizeof reason);
  char text[4096];
  std::snprintf(text, sizeof text, "%s: %s:%u: %s%sUnexpected error: %s.",
                GetModuleFileName().c_str(), OrEmpty(file), line, OrEmpty(context),
                context ? ": " : "", why);
  SafeAssert(nullptr, file, line, text);
}

}  // namespace Common
