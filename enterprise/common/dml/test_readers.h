// Readers for tests that record what they receive as text, and units to deliver.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/dml/value_accessors.h"
#include "enterprise/common/por/in_memory_unit_factory.h"

namespace Dml::Testing {

// A String unit made by the process-wide factory.
inline std::shared_ptr<const Por::View::Unit> Text(const std::u16string& text) {
  return Por::Construction::GetInMemoryUnitFactory().CreateString(text);
}

// The value of a String unit, UTF-8.
inline std::string TextOf(const Por::View::Unit& unit) {
  StringGetter getter;
  StringGetterAdaptor adaptor(getter);
  unit.Accept(adaptor);
  return Common::Utf16ToUtf8(*getter.GetResult());
}

// Throws for the String value "bad" (a Common::Error) and "std" (a standard exception).
inline void MaybeThrow(const std::string& text) {
  if (text == "bad") throw Common::Error(0x77, "reader failed", Common::LineTag{});
  if (text == "std") throw std::runtime_error("not a Common::Error");
}

// Records "object <text>" for each String object. Any thread, one delivery at a time.
class RecordingReportReader : public ReportReader {
 public:
  void OnObject(const Por::View::Unit& object) override {
    const std::string text = TextOf(object);
    MaybeThrow(text);
    calls.push_back("object " + text);
  }
  std::vector<std::string> calls;
};

// Records "created <text>", "updated <key> <diff>" and "deleted <key>" for String units.
class RecordingSubscriptionReader : public SubscriptionReader {
 public:
  void OnCreated(const Por::View::Unit& object) override {
    MaybeThrow(TextOf(object));
    calls.push_back("created " + TextOf(object));
  }
  void OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) override {
    MaybeThrow(TextOf(key));
    calls.push_back("updated " + TextOf(key) + " " + TextOf(diff));
  }
  void OnDeleted(const Por::View::Unit& key) override {
    MaybeThrow(TextOf(key));
    calls.push_back("deleted " + TextOf(key));
  }
  std::vector<std::string> calls;
};

}  // namespace Dml::Testing
