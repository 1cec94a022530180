/*
 * Records what reaches each form of trace sink and compares it, in order, with the expected lines.
 * The sinks append short texts to one shared list, which the fixture empties before each test,
 * while the tests clear it between steps. A test builds its sinks as locals, publishes them
 * through the global registry and then traces at levels on both sides of the default threshold.
 * The last test bypasses the list to look at the widened text itself.
 */
#include "core/common/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"

namespace Common {
namespace {

// Everything the sinks received, as short texts.
std::vector<std::string> gSeen;

// Units from 0x80 up become '?', which keeps the expected strings ASCII but hides which character
// arrived. The text must be non-null and end in a zero unit.
std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// Writes each call to gSeen, prefixed "object" to tell it from the function sinks. The constructor
// argument is the answer of IsEnabled, so one class covers both the sink that wants every level
// and the one bound by the threshold.
class RecordingSink : public TraceSink {
 public:
  explicit RecordingSink(bool everyLevel) : everyLevel_(everyLevel) {}
  void TraceText(void*, int level, uint32_t facility, uint32_t code,
                 const char16_t* text) override {
    gSeen.push_back("object text " + std::to_string(level) + " " + std::to_string(facility) + " " +
                    std::to_string(code) + " " + Narrow(text));
  }
  void Trace(void*, int level, const Error& error) override {
    gSeen.push_back("object error " + std::to_string(level) + " " +
                    std::to_string(error.GetCode()));
  }
  bool IsEnabled() override { return everyLevel_; }

 private:
  bool everyLevel_;
};

class PlainSink : public RecordingSink {
 public:
  PlainSink() : RecordingSink(false) {}
  // Does not override IsEnabled's answer beyond the base's false.
};

void TextOnly(int level, uint32_t facility, uint32_t code, const char16_t* text) {
  gSeen.push_back("function text " + std::to_string(level) + " " + std::to_string(facility) + " " +
                  std::to_string(code) + " " + Narrow(text));
}

void ErrorForm(int level, const Error& error) {
  gSeen.push_back("function error " + std::to_string(level) + " " +
                  std::to_string(error.GetCode()));
}

// Adds " ctx" for a non-null context. Trace passes null, so the expected lines lack that ending.
void ErrorWithContext(void* context, int level, const Error& error) {
  gSeen.push_back("function context error " + std::to_string(level) + " " +
                  std::to_string(error.GetCode()) + (context ? " ctx" : ""));
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { gSeen.clear(); }
  // The registry points at a local of the test body, so it must be null again before another test
  // traces.
  void TearDown() override { TraceSinkRegistry = nullptr; }
};

TEST_F(TraceTest, NoRegistryNoEffect) {
  // Runs from one below the lowest named level to one above the highest.
  for (int level = 0; level <= 6; ++level) {
    Trace(level, Error(1, LineTag{}));
    TraceText(level, 1, 2, u"x");
    TraceText8(level, 1, 2, "x");
  }
  EXPECT_TRUE(gSeen.empty());
}

TEST_F(TraceTest, LevelsAndSinkForms) {
  RecordingSink everyLevel(true);
  PlainSink thresholdOnly;
  TraceSinks sinks;
  sinks.objects = {&everyLevel, &thresholdOnly};
  TraceFunctionSink textOnly, withError, withContext;
  textOnly.TraceText = TextOnly;
  // This sink and the next set several forms at once, to show that the error form wins over the
  // text form and the form with a context over the one without.
  withError.TraceText = TextOnly;
  withError.Trace = ErrorForm;
  withContext.Trace = ErrorForm;
  withContext.TraceWithContext = ErrorWithContext;
  withContext.TraceText = TextOnly;
  sinks.functions = {textOnly, withError, withContext};
  TraceSinkRegistry = &sinks;

  // 0xFA000E is 16384014 in decimal. Its upper half 0xFA is facility 250 and its lower half 0x000E
  // is code 14, the two numbers the text sink receives.
  const Error error(0xFA000E, u"POR: message", LineTag{});
  // Debug (1) is below the threshold (2), so only the object that asks for every level records it.
  Trace(TraceDebug, error);
  EXPECT_EQ(gSeen, std::vector<std::string>{"object error 1 16384014"});

  gSeen.clear();
  Trace(TraceErrorLevel, error);
  EXPECT_EQ(gSeen, (std::vector<std::string>{"object error 4 16384014", "object error 4 16384014",
                                             "function text 4 250 14 POR: message",
                                             "function error 4 16384014",
                                             "function context error 4 16384014"}));

  gSeen.clear();
  Trace(TraceInformation, NoError);
  // Entries 0 and 1 come from the two objects, so index 2 is the text-only function. NoError gives
  // zeros and an empty text, which leaves the trailing space. Level 2 equals the threshold and
  // still arrives.
  EXPECT_EQ(gSeen[2], "function text 2 0 0 ");

  gSeen.clear();
  // The byte 0xE9 arrives as one unit, U+00E9, which Narrow prints as '?'. All three functions
  // take the text form, as a plain text has no error to pass.
  TraceText8(TraceCriticalError, 0, 27, "caf\xE9");
  EXPECT_EQ(gSeen,
            (std::vector<std::string>{"object text 5 0 27 caf?", "object text 5 0 27 caf?",
                                      "function text 5 0 27 caf?", "function text 5 0 27 caf?",
                                      "function text 5 0 27 caf?"}));

  gSeen.clear();
  TraceText(TraceDebug, 1, 2, u"low");
  EXPECT_EQ(gSeen, std::vector<std::string>{"object text 1 1 2 low"});
}

TEST_F(TraceTest, Text8WidensEachByte) {
  // Static, so that the lambda below needs no capture; only a lambda without one converts to a
  // plain function pointer.
  static std::u16string received;
  TraceSinks sinks;
  TraceFunctionSink sink;
  sink.TraceText = [](int, uint32_t, uint32_t, const char16_t* text) { received = text; };
  sinks.functions = {sink};
  TraceSinkRegistry = &sinks;
  // Bytes from 0x80 up must widen as unsigned values: sign extension of 0xE9 would give 0xFFE9
  // instead of 0x00E9.
  TraceText8(TraceWarning, 0, 0, "a\xE9\xFF");
  EXPECT_EQ(received, std::u16string(u"a\u00E9\u00FF"));
}

}  // namespace
}  // namespace Common
