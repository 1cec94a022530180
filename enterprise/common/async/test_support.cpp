// Test helpers of the async framework.
#include "enterprise/common/async/test_support.h"

#include "core/common/trace.h"
#include "core/common/utf.h"
#include "enterprise/common/async/error.h"

namespace Async::Testing {
namespace {

// A process-wide trace sink, registered during static initialization, passes each traced text and
// error to a single recorder, and tests read back copies taken under its lock. The other helpers
// let a test play the completing side: one handler counts and keeps results and wakes waiters, and
// one action captures the handler it is given so the test can complete it later. Small factories
// build errors and the exact assertion text to compare against.
constexpr char kSource[] = "enterprise/common/async/test_support";

class RecorderSink : public Common::TraceSink {
 public:
  void TraceText(void*, int, uint32_t, uint32_t, const char16_t* text) override {
    TraceRecorder::Get().AddText(text ? text : u"");
  }
  void Trace(void*, int level, const Common::Error& error) override {
    TraceRecorder::Get().AddError(level, error);
  }
  bool IsEnabled() override { return true; }
};

// Installed before main: tracing reads the registry without a lock.
struct Installer {
  Installer() {
    // Both objects are static because the registry and its list hold plain pointers to them, which
    // must stay valid after this constructor returns.
    static RecorderSink sink;
    static Common::TraceSinks sinks;
    sinks.objects.push_back(&sink);
    Common::TraceSinkRegistry = &sinks;
  }
} gInstaller;

}  // namespace

TraceRecorder& TraceRecorder::Get() {
  // Constructed on first use, so a trace that arrives during static initialization still finds a
  // recorder.
  static TraceRecorder recorder;
  return recorder;
}

void TraceRecorder::Clear() {
  Common::PlainLock lock(mutex_);
  texts_.clear();
  errors_.clear();
}

std::vector<std::string> TraceRecorder::Assertions() {
  Common::PlainLock lock(mutex_);
  std::vector<std::string> out;
  for (const std::string& text : texts_) {
    // Searching backwards from position 0 can match only at the start, so a text that merely
    // contains the phrase further in is left out.
    if (text.rfind("Assertion failed: ", 0) == 0) out.push_back(text);
  }
  return out;
}

std::vector<TracedError> TraceRecorder::Errors() {
  Common::PlainLock lock(mutex_);
  return errors_;
}

void TraceRecorder::AddText(const std::u16string& text) {
  Common::PlainLock lock(mutex_);
  texts_.push_back(Common::Utf16ToUtf8(text));
}

void TraceRecorder::AddError(int level, const Common::Error& error) {
  Common::PlainLock lock(mutex_);
  errors_.push_back({level, error});
}

std::string AssertionText(const std::string& expression, const std::string& source, int line) {
  return "Assertion failed: " + expression + ", file " + source + ", line " + std::to_string(line);
}

void RecordingHandler::Completed(const Common::Error& result) {
  // Runs before the lock is taken, so the callback may itself call Last, which locks the same
  // mutex; it still sees the previous result and count.
  if (onCompleted) onCompleted(result);
  // Notified under the lock: a waiter may destroy the handler as soon as it is let go.
  Common::PlainLock lock(mutex_);
  last_ = result;
  count_.fetch_add(1);
  arrived_.NotifyAll();
}

Common::Error RecordingHandler::Last() {
  Common::PlainLock lock(mutex_);
  return last_;
}

void RecordingHandler::WaitFor(int count) {
  Common::PlainLock lock(mutex_);
  // The comparison is "at least", so a wait for 2 returns at once when 3 completions have already
  // arrived.
  arrived_.Wait(lock, [&] { return count_.load() >= count; });
}

std::shared_ptr<Job> ManualAction::Execute(ActionHandler& h) {
  ++executions;
  handler = &h;
  if (script) script(h);
  return job;
}

Common::Error MakeFailure(unsigned code) {
  return Common::Error(code, u"test failure", Common::MakeLineTag(kSource, "MakeFailure", 1));
}

Common::Error MakeTestCanceled() {
  return MakeCanceledError(Common::MakeLineTag(kSource, "TestCancel", 2));
}

}  // namespace Async::Testing
