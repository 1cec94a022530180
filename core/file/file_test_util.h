// Helpers of the file layer's tests: a temporary directory per test and error inspection.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/common/error.h"
#include "core/common/testing/scratch_dir.h"

namespace file_test {

// A fresh directory per test, removed with everything in it when the test ends; `dir_` is its
// path.
class TempDirTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return scratch_.Path(name); }
  void WriteFile(const std::string& name, const std::string& bytes) const {
    scratch_.Write(name, bytes);
  }
  std::string ReadFile(const std::string& name) const { return scratch_.Read(name); }

  const Testing::ScratchDir scratch_{"tarnwick_file_test"};
  const std::string dir_ = scratch_.Root();
};

inline unsigned Code(const Common::Error& error) { return error.GetCode(); }

inline std::u16string Message(const Common::Error& error) {
  return error.GetRecord() ? error.GetRecord()->Message() : std::u16string();
}

// A string parameter of the first record; empty when it has none.
inline std::string Param(const Common::Error& error, const char* name) {
  const Common::ErrorRecord* record = error.GetRecord();
  const char* value = record ? record->kind->GetStringParam(record, name) : nullptr;
  return value ? value : "";
}

inline std::string ParamNames(const Common::Error& error) {
  const Common::ErrorRecord* record = error.GetRecord();
  return record ? record->kind->GetParamNames(record) : "";
}

// The code of the cause record; 0 when there is none.
inline unsigned CauseCode(const Common::Error& error) {
  const Common::ErrorRecord* record = error.GetRecord();
  return record && record->cause ? record->cause->code : 0;
}

// The errno of the first posix record (0xFFF1) of the chain; -1 when there is none.
inline int PosixErrno(const Common::Error& error) {
  for (const Common::ErrorRecord* r = error.GetRecord(); r; r = r->cause) {
    if (r->code == 0xFFF1) return static_cast<int>(r->kind->GetNumberParam(r, "code"));
  }
  return -1;
}

}  // namespace file_test
