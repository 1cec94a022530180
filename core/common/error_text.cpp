// The display text of an error chain under the catalogue's labels.
#include "core/common/error_text.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/utf.h"

namespace Common {
namespace {

constexpr char16_t kLineStart[] = u"\n| ";
constexpr char16_t kSeparator[] = u": ";

// Looks the text up on every call, so a reloaded catalogue shows in the next text formatted.
std::u16string Label(unsigned message) { return LookupMessage(message); }

// "\n| <label>: "
std::u16string LineHead(unsigned label) { return kLineStart + Label(label) + kSeparator; }

}  // namespace

std::string UInt64ToHex(uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

std::string UInt64ToDecimal(uint64_t value) {
  // UINT64_MAX has 20 digits, 21 bytes with the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return text;
}

std::u16string IndentLines(const std::u16string& text) {
  std::u16string out;
  // Only a lower bound: each line feed grows to three units, so "a\nb" goes from 3 to 5.
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c == u'\n') {
      out += kLineStart;
    } else {
      out += c;
    }
  }
  return out;
}

std::u16string FormatTraceLevelLine(uint8_t level) {
  std::u16string name;
  switch (level) {
    case 1:
      name = Label(Msg::TraceDebug);
      break;
    case 2:
      name = Label(Msg::TraceInformation);
      break;
    case 3:
      name = Label(Msg::TraceWarning);
      break;
    case 4:
      name = Label(Msg::TraceError);
      break;
    case 5:
      name = Label(Msg::TraceCriticalError);
      break;
    default:
      // Levels outside 1 to 5 have no label and appear as their decimal number.
      name = Widen(UInt64ToDecimal(level));
  }
  return LineHead(Msg::LabelTraceLevel) + name;
}

std::u16string FormatChannelLine(const char* channel) {
  return LineHead(Msg::LabelChannel) + Widen(channel ? channel : "");
}

// Tries wide text, then narrow text, then the number. The number must come last because it has no
// null to report a missing value: a name unknown to the record prints as 0x0.
std::u16string FormatParamLine(const ErrorRecord& record, const char* name) {
  std::u16string value;
  if (const char16_t* wide = record.kind->GetWideParam(&record, name)) {
    value = wide;
  } else if (const char* text = record.kind->GetStringParam(&record, name)) {
    Utf8ToUtf16(value, text);
  } else {
    value = Widen(UInt64ToHex(record.kind->GetNumberParam(&record, name)));
  }
  return kLineStart + Widen(name) + kSeparator + IndentLines(value);
}

namespace {

// The text of one record (null: none) of a chain.
std::u16string FormatRecordReport(const ErrorRecord* record, bool first, uint8_t traceLevel,
                                  const char* channel) {
  std::u16string out;
  if (first) {
    out = Label(Msg::LabelError);
  } else {
    // A cause begins on a new line of the block, while the first header has nothing before it.
    out = kLineStart + Label(Msg::LabelCause);
  }
  out += u' ';
  out += Widen(UInt64ToHex(record ? record->code : 0));

  if (record) {
    const std::u16string message = record->Message();
    if (!message.empty()) out += kSeparator + IndentLines(message);
  }
  // 255 is the mark for no trace level, so it can never be shown as a level here.
  if (traceLevel != 255) out += FormatTraceLevelLine(traceLevel);
  if (channel && *channel) out += FormatChannelLine(channel);
  out += LineHead(Msg::LabelLine) + Widen(UInt64ToHex(record ? record->tag : 0));
  // Without a record there is no kind to ask for parameters; code and tag have already been
  // written as 0x0.
  if (!record) return out;

  if (record->file) {
    out += LineHead(Msg::LabelFile) + Widen(record->file) + u':' +
           Widen(UInt64ToDecimal(record->line));
  }
  if (record->function) out += LineHead(Msg::LabelFunction) + Widen(record->function);
  const char* names = record->kind->GetParamNames(record);
  if (names && *names) {
    std::string_view rest(names);
    for (;;) {
      // For "code,$module" the first pass finds the comma at 4 and takes "code". The second finds
      // none, so substr takes all of "$module" and the loop ends after printing it.
      const size_t comma = rest.find(',');
      const std::string name(rest.substr(0, comma));
      out += FormatParamLine(*record, name.c_str());
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

std::u16string FormatErrorReport(const Error& error, bool first, uint8_t traceLevel,
                                 const char* channel) {
  return FormatRecordReport(error.GetRecord(), first, traceLevel, channel);
}

std::u16string GetErrorText(const Error& error) {
  const ErrorRecord* record = error.GetRecord();
  // A record whose code is 0 counts as success, just like no record.
  if (!record || record->code == 0) return Label(Msg::Success);
  std::u16string out = FormatErrorReport(error, true, 255, nullptr);
  // Stops at the first cause with code 0, even if more causes hang behind it. The plain pointers
  // stay valid because the caller's handle holds the chain.
  for (const ErrorRecord* cause = record->cause; cause && cause->code != 0; cause = cause->cause) {
    // The cause text starts with its own line feed, so this leaves a line with a lone "|" between
    // the records.
    out += u"\n|";
    out += FormatRecordReport(cause, false, 255, nullptr);
  }
  return out;
}

}  // namespace Common
