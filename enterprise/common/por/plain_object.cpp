// Plain objects, the throwing error handler and static instances.
#include "enterprise/common/por/plain_object.h"

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/types_mismatch.h"

namespace Por {
namespace {

// Gives plain objects their guarded access to a unit tree and makes shared default units on
// demand. A State takes over a root and points the branch at it; objects built from the State
// share that root and raise only when a missing branch, factory or provider is actually used.
// Failed property access goes to a handler, with a static throwing one standing in for null.
// StaticInstance publishes one unit through an atomic pointer and needs no lock.
constexpr char kSource[] = "enterprise/common/por/plain_object";

// Looks up the message text and puts the name, converted to UTF-16, into its placeholder.
std::u16string Filled(unsigned message, const NameKey& name) {
  return Common::FormatMessage(Common::LookupMessage(message),
                               {Common::MakeU16String(name.Text())});
}

class ThrowingErrorHandler : public ErrorHandler {
 public:
  constexpr ThrowingErrorHandler() = default;

  void PropertyNotFound(const NameKey& name) override {
    throw Common::Error(ErrorCodes::PropertyMissing, Filled(Common::Msg::PorPropertyNotFound, name),
                        Common::MakeLineTag(kSource, "PropertyNotFound", 52));
  }
  void PropertyTypeMismatch(const NameKey& name, uint32_t expected, uint32_t actual) override {
    NameKey copy(Common::MakeU16String(name.Text()).c_str());
    throw Common::Error(Util::Detail::MakePropertyTypeMismatchError(copy, expected, actual));
  }
  // The cause is attached before the throw, so whoever catches the error can follow it to the
  // failure underneath.
  void PropertyProcessingError(const NameKey& name, const Common::Error& cause) override {
    Common::Error error(ErrorCodes::GeneralFailure,
                        Filled(Common::Msg::PorPropertyProcessingError, name),
                        Common::MakeLineTag(kSource, "PropertyProcessingError", 62));
    error.SetCause(cause);
    throw error;
  }
};

// Stateless, so it is constant-initialized and usable from any static initializer.
constinit ThrowingErrorHandler gThrowingErrorHandler;

ErrorHandler* OrThrowing(ErrorHandler* handler) {
  return handler ? handler : &gThrowingErrorHandler;
}

// Wrapping the module error makes Common::Error the thrown type, so a handler for a type derived
// from it does not catch this.
[[noreturn]] void RaiseUninitialized(const char* function, uint32_t line) {
  throw Common::Error(Detail::MakeModuleError(ErrorCodes::GeneralFailure,
                                              Common::Msg::PorUninitializedObject,
                                              Common::MakeLineTag(kSource, function, line)));
}

}  // namespace

// The branch is read from the member root, not from the parameter, which has been moved from by
// then. A null root is accepted and leaves the branch null.
BaseObject::State::State(std::unique_ptr<Construction::Unit> rootUnit,
                         const Construction::UnitFactory* unitFactory, ErrorHandler* errorHandler)
    : root(std::move(rootUnit)),
      branch(root.get()),
      factory(unitFactory),
      handler(OrThrowing(errorHandler)) {}

// The shared root keeps the raw branch pointer valid after the State is gone. The handler is
// checked again because State's fields are public and may have been set to null since.
BaseObject::BaseObject(const State& state)
    : root_(state.root),
      branch_(state.branch),
      factory_(state.factory),
      handler_(OrThrowing(state.handler)),
      defaultValueProvider_(state.defaultValueProvider) {}

const Construction::UnitFactory* BaseObject::Factory() const {
  if (factory_ == nullptr) RaiseUninitialized("Factory", 245);
  return factory_;
}

Construction::Unit* BaseObject::Branch() const {
  if (branch_ == nullptr) RaiseUninitialized("Branch", 252);
  return branch_;
}

std::unique_ptr<Construction::Unit> BaseObject::CloneUnit() const {
  // The branch is checked before the factory, so an object lacking both reports "Branch".
  const Construction::Unit& branch = *Branch();
  return Util::CopyUnit(branch, *Factory());
}

const Construction::Unit* BaseObject::DefaultValue() {
  if (defaultValueProvider_ == nullptr) {
    throw Common::Error(ErrorCodes::GeneralFailure,
                        Common::LookupMessage(Common::Msg::PorInternalError),
                        Common::MakeLineTag(kSource, "DefaultValue", 330));
  }
  return defaultValueProvider_();
}

namespace Util {

// Deletes nothing if no unit was published; no other thread may still be in Get or use the unit.
StaticInstance::~StaticInstance() { delete instance_.load(std::memory_order_acquire); }

const Construction::Unit* StaticInstance::Get() {
  for (;;) {
    Construction::Unit* published = instance_.load(std::memory_order_acquire);
    if (published != nullptr) return published;
    std::unique_ptr<Construction::Unit> made = factory_();
    if (!made) return nullptr;
    // Reset in each round, since a failed exchange overwrites it with the published pointer.
    Construction::Unit* expected = nullptr;
    // The release half makes the finished unit visible to threads that load the pointer with
    // acquire.
    if (instance_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      // Ownership is given up only after the exchange succeeded; on failure the unique_ptr
      // destroys the surplus unit.
      return made.release();
    }
    // Another thread published first; ours goes and the next round returns theirs.
  }
}

}  // namespace Util
}  // namespace Por
