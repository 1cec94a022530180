// Test helpers of the store: sample objects, a scratch directory, a reader that records what it
// receives and a handler that can be waited for.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/plain_mutex.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/dml/get_object_key.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/por/in_memory_unit_factory.h"

namespace Storrow::Testing {

using UnitPtr = std::unique_ptr<Por::Construction::Unit>;

const Por::Construction::UnitFactory& Factory();

// A composite of type `type` (its trait "Is"; none for null) keyed by a GUID property "ID" that
// carries "PrimaryKey", with a String property "Name".
UnitPtr MakeObject(uint32_t id, const char16_t* type, const std::u16string& name);
// The String property "Name" of an object, or "?" when it has none.
std::string NameOf(const Por::View::Unit& object);
// An empty composite pattern with the trait "Is" = `type`, as the tool's type query makes it.
UnitPtr TypePattern(const char16_t* type);
// Adds the trait `name` = `value` to `unit` and returns it.
UnitPtr WithTrait(UnitPtr unit, const char* name, UnitPtr value);
// Sets the property `name` = `value` of the composite `unit` and returns it.
UnitPtr WithProperty(UnitPtr unit, const char* name, UnitPtr value);

// The construction text of object `id`, a `type` with the property Name = `name`, as an object
// file of the store command holds it.
std::string ObjectText(int id, const std::string& type, const std::string& name);

// A fresh directory, removed with everything in it at the end of the test.
using ::Testing::ScratchDir;

// Records the names of the objects it receives; `onObject`, when set, runs first and may throw
// or block. Any thread, one delivery at a time.
class RecordingReader : public Dml::ReportReader {
 public:
  void OnObject(const Por::View::Unit& object) override EXCLUDES(mutex_);
  std::vector<std::string> Names() EXCLUDES(mutex_);

  std::function<void(const std::string& name)> onObject;

 private:
  Common::PlainMutex mutex_;
  std::vector<std::string> names_ GUARDED_BY(mutex_);
};

// Keeps every event as a line; updated and deleted objects are named by the name they were
// created with, found through their key. A report's objects count as created. Any thread, one
// delivery at a time.
class Listing : public Dml::SubscriptionReader, public Dml::ReportReader {
 public:
  void OnObject(const Por::View::Unit& object) override { OnCreated(object); }
  void OnCreated(const Por::View::Unit& object) override {
    std::string name = NameOf(object);
    names_[Common::Utf16ToUtf8(Dml::GetObjectIdText(object))] = name;
    Add("created " + name);
  }
  void OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) override {
    Add("updated " + names_[Common::Utf16ToUtf8(Dml::GetKeyIdText(key))] + " to " + NameOf(diff));
  }
  void OnDeleted(const Por::View::Unit& key) override {
    Add("deleted " + names_[Common::Utf16ToUtf8(Dml::GetKeyIdText(key))]);
  }
  std::vector<std::string> Lines() {
    Common::PlainLock lock(mutex_);
    return lines_;
  }
  size_t Count() {
    Common::PlainLock lock(mutex_);
    return lines_.size();
  }

 private:
  void Add(std::string line) {
    Common::PlainLock lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::map<std::string, std::string> names_;  // the delivering thread's alone
  Common::PlainMutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

// Keeps every result it receives; Wait blocks until the first one.
class WaitableHandler : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override EXCLUDES(mutex_);
  Common::Error Wait() EXCLUDES(mutex_);
  int Calls() EXCLUDES(mutex_);

 private:
  Common::PlainMutex mutex_;
  Common::CondVar done_;  // a result came
  std::vector<Common::Error> results_ GUARDED_BY(mutex_);
};

// The error thrown by `action`, or success when it throws none.
template <class F>
Common::Error ErrorOf(F action) {
  try {
    action();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::NoError;
}

// The message of the first record, in UTF-8.
std::string Text(const Common::Error& error);
// The code of the cause of the first record; 0 without one.
unsigned CauseCode(const Common::Error& error);

}  // namespace Storrow::Testing
