// Plain objects: typed objects whose data is a branch of a shared unit tree, their error
// handler, and the once-made default unit of a class.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "enterprise/common/por/category_holder.h"
#include "enterprise/common/por/unit_factory.h"

namespace Por {

// The empty base of plain objects, which are never copied.
class PlainObject : private Common::NonCopyable {};

// Decides what a failed property access does. A null handler given to an object means the
// process-wide throwing one: 0xfa000d for a missing property, the property type mismatch
// 0xfa000a, and 0xfa0001 with the cause for a processing error; it never returns.
class ErrorHandler : private Common::NonCopyable {
 public:
  virtual ~ErrorHandler() = default;
  virtual void PropertyNotFound(const NameKey& name) = 0;
  virtual void PropertyTypeMismatch(const NameKey& name, uint32_t expected, uint32_t actual) = 0;
  virtual void PropertyProcessingError(const NameKey& name, const Common::Error& cause) = 0;
};

// Gives a class's default unit, which lives until the process ends.
using DefaultValueProvider = const Construction::Unit* (*)();

// A typed object over a branch of a shared unit tree. Shares the root with other objects made
// from the same tree; borrows the factory and the handler, which must outlive it. No lock: objects
// sharing a tree are used by one thread at a time.
class BaseObject : public PlainObject, public Serialization::CategoryHolder {
 public:
  // The record an object is made from.
  struct State {
    // Takes the root over (destroyed when making the shared owner fails); the branch is the root.
    // A null handler means the throwing handler.
    State(std::unique_ptr<Construction::Unit> root, const Construction::UnitFactory* factory,
          ErrorHandler* handler);

    std::shared_ptr<Construction::Unit> root;
    Construction::Unit* branch;
    const Construction::UnitFactory* factory;
    ErrorHandler* handler;
    DefaultValueProvider defaultValueProvider = nullptr;
  };

  explicit BaseObject(const State& state);
  virtual ~BaseObject() = default;

  // A deep copy of the branch made with the object's factory.
  virtual std::unique_ptr<Construction::Unit> CloneUnit() const;
  // The class's default unit from the provider; without one raises 0xfa0001.
  virtual const Construction::Unit* DefaultValue();

  void SetDefaultValueProvider(DefaultValueProvider provider) { defaultValueProvider_ = provider; }
  // The factory; null raises 0xfa0001 (uninitialized object).
  const Construction::UnitFactory* Factory() const;
  // The object's unit; null raises 0xfa0001 (uninitialized object).
  Construction::Unit* Branch() const;
  // Never null.
  ErrorHandler& Handler() const { return *handler_; }

 private:
  std::shared_ptr<Construction::Unit> root_;
  Construction::Unit* branch_;
  const Construction::UnitFactory* factory_;
  ErrorHandler* handler_;
  DefaultValueProvider defaultValueProvider_;
};

namespace Util {

// A unit made on first use and shared until the process ends. Get is lock-free: racing callers
// may each run the factory, exactly one result is published and the others are destroyed.
class StaticInstance : private Common::NonCopyable {
 public:
  // Makes a new unit, or null.
  using Factory = std::unique_ptr<Construction::Unit> (*)();

  explicit StaticInstance(Factory factory) noexcept : factory_(factory) {}
  // Destroys the published unit.
  virtual ~StaticInstance();

  // The published unit, made now if there is none. A factory that returns null publishes
  // nothing and gives null; its errors pass through. Any thread.
  const Construction::Unit* Get();

 private:
  Factory factory_;
  std::atomic<Construction::Unit*> instance_{nullptr};  // the published unit, set once
};

}  // namespace Util
}  // namespace Por
