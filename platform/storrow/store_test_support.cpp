// Test helpers of the store.
#include "platform/storrow/store_test_support.h"

#include <cstdio>

#include "core/common/utf.h"
#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/utils.h"

namespace Storrow::Testing {

// Builds small object units in memory for the store's tests and reads names and error details back
// as plain strings. The With helpers take ownership of a unit, change it in place and hand it
// back, so calls nest or chain, as the object and pattern builders do. The reader and the handler
// each guard their records with a mutex, so a test can query them while other threads deliver. The
// factory behind all units is made on first use and never freed.
const Por::Construction::UnitFactory& Factory() {
  static const auto* factory = Por::Construction::CreateInMemoryUnitFactory().release();
  return *factory;
}

UnitPtr WithTrait(UnitPtr unit, const char* name, UnitPtr value) {
  Por::Util::AddTrait(*unit, Por::NameKey(Common::Utf8ToUtf16(name).c_str()), std::move(value),
                      Factory());
  return unit;
}

UnitPtr WithProperty(UnitPtr unit, const char* name, UnitPtr value) {
  Por::Util::SetProperty(*unit, Por::NameKey(Common::Utf8ToUtf16(name).c_str()), std::move(value),
                         Factory());
  return unit;
}

UnitPtr MakeObject(uint32_t id, const char16_t* type, const std::u16string& name) {
  Por::GuidValue guid{};
  // Only the id varies, so equal ids give equal keys.
  guid.data1 = id;
  guid.data2 = 0x5eed;
  UnitPtr key = WithTrait(Factory().CreateGuid(guid), "PrimaryKey", Factory().CreateNil());
  UnitPtr object = WithProperty(Factory().CreateComposite(), "ID", std::move(key));
  object = WithProperty(std::move(object), "Name", Factory().CreateString(name));
  if (type != nullptr) object = WithTrait(std::move(object), "Is", Factory().CreateString(type));
  return object;
}

std::string ObjectText(int id, const std::string& type, const std::string& name) {
  char guid[40];
  // The id becomes the last twelve hex digits: 26 ends in 00000000001A. MakeObject puts its id in
  // the first group instead, so the same id gives a different key there.
  std::snprintf(guid, sizeof guid, "00000000-0000-0000-0000-%012X", id);
  return ".Composite().Property('ID').Guid(" + std::string(guid) +
         ").Trait('PrimaryKey').Nil().End().End().Property('Name').String('" + name +
         "').End().Trait('Is').String('" + type + "').End().End()\n";
}

std::string NameOf(const Por::View::Unit& object) {
  struct Reader : Por::View::NullVisitor {
    using NullVisitor::Visit;
    void Visit(const Por::View::ComplexValue<Por::StringValue>& value) override {
      text = Common::Utf16ToUtf8(value.Get());
    }
    std::string text = "?";
  } reader;
  // Anything but a composite keeps the reader's initial "?", and the property lookup is skipped.
  if (!Por::Util::IsComposite(object)) return reader.text;
  const Por::View::Property* name = Por::Util::FindConstProperty(object, Por::NameKey("Name"));
  if (name != nullptr) name->Value().Accept(reader);
  return reader.text;
}

UnitPtr TypePattern(const char16_t* type) {
  return WithTrait(Factory().CreateComposite(), "Is", Factory().CreateString(type));
}

void RecordingReader::OnObject(const Por::View::Unit& object) {
  std::string name = NameOf(object);
  // Called before the lock is taken, so Names() still answers while it blocks; if it throws, the
  // name is not recorded.
  if (onObject) onObject(name);
  Common::PlainLock lock(mutex_);
  names_.push_back(name);
}

std::vector<std::string> RecordingReader::Names() {
  Common::PlainLock lock(mutex_);
  return names_;
}

void WaitableHandler::Completed(const Common::Error& result) {
  Common::PlainLock lock(mutex_);
  results_.push_back(result);
  // Notified under the lock, so a waiter cannot return and destroy the handler before this call is
  // done.
  done_.NotifyAll();
}

Common::Error WaitableHandler::Wait() {
  Common::PlainLock lock(mutex_);
  // Results are never removed, so a completion that came before the wait returns at once.
  done_.Wait(lock, [this]() REQUIRES(mutex_) { return !results_.empty(); });
  return results_.front();
}

int WaitableHandler::Calls() {
  Common::PlainLock lock(mutex_);
  return static_cast<int>(results_.size());
}

std::string Text(const Common::Error& error) {
  const Common::ErrorRecord* record = error.GetRecord();
  return record == nullptr ? std::string() : Common::Utf16ToUtf8(record->Message());
}

unsigned CauseCode(const Common::Error& error) {
  const Common::ErrorRecord* record = error.GetRecord();
  return record != nullptr && record->cause != nullptr ? record->cause->code : 0;
}

}  // namespace Storrow::Testing
