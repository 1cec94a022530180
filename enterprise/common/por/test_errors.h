// Test helpers: catch what an operation raises and check the error record it carries.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/common/utf.h"
#include "enterprise/common/por/module_error.h"

namespace Por::Testing {

// What an operation raised, and whether it was raised as Por::ModuleError.
struct Raised {
  Common::Error error;
  bool module = false;
  bool raised = false;
};

template <class F>
Raised RaisedBy(F&& f) {
  Raised r;
  try {
    f();
  } catch (const ModuleError& e) {
    r.error = e;
    r.module = true;
    r.raised = true;
  } catch (const Common::Error& e) {
    r.error = e;
    r.raised = true;
  }
  return r;
}

inline std::string MessageOf(const Common::Error& error) {
  return error.GetRecord() ? Common::Utf16ToUtf8(error.GetRecord()->Message()) : std::string();
}

// The expected origin and trace level (0: a record without the "TraceLevel" parameter).
struct Origin {
  const char* file;
  const char* function;
  uint32_t line;
};

inline void ExpectRecord(const Common::Error& error, unsigned code, const std::string& message,
                         const Origin& origin, uint64_t traceLevel) {
  const Common::ErrorRecord* record = error.GetRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->code, code);
  EXPECT_EQ(record->cause, nullptr);
  EXPECT_EQ(MessageOf(error), message);
  EXPECT_STREQ(record->file, origin.file);
  EXPECT_STREQ(record->function, origin.function);
  EXPECT_EQ(record->line, origin.line);
  EXPECT_EQ(record->tag, Common::MakeLineTag(origin.file, origin.function, origin.line).tag);
  EXPECT_EQ(record->kind->GetNumberParam(record, "TraceLevel"), traceLevel);
}

inline std::string MismatchText(const char* expected, const char* actual) {
  return std::string(
             "POR: There is a mismatch in object internal structure. Expected object type is '") +
         expected + "', actual object type is '" + actual + "'.";
}

}  // namespace Por::Testing
