// The in-memory unit factory and its process-wide instance.
#include "enterprise/common/por/in_memory_unit_factory.h"

#include <cstdlib>
#include <utility>

#include "core/common/recursive_lock.h"
#include "enterprise/common/por/array_value_holder.h"
#include "enterprise/common/por/composite_value_holder.h"
#include "enterprise/common/por/object.h"
#include "enterprise/common/por/property_holder.h"
#include "enterprise/common/por/trait_holder.h"
#include "enterprise/common/por/value_holders.h"

namespace Por::Construction {
namespace {

// Makes units that live in ordinary memory: each Create method wraps the holder for its kind in an
// Object and gives the caller sole ownership. Besides factories made on request, there is one
// process-wide instance, created on first use under a lock and destroyed by an exit handler. Exit
// handlers run in reverse order of registration, and the lifetime of the instance and its lock
// relies on that.
template <class H, class... Args>
std::unique_ptr<Unit> Make(Args&&... args) {
  return std::make_unique<Object<H>>(std::forward<Args>(args)...);
}

// An independent copy of the chain: new records of the blob kind with the same contents.
Common::Error CopyThroughBlob(const Common::Error& error) {
  // Filled in by ToBlob and needed by FromBlob to know the length of the buffer. The unique_ptr
  // frees the buffer even if FromBlob throws.
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(Common::Error::ToBlob(error, size));
  return Common::Error::FromBlob(blob.get(), size);
}

// Zero-filled, so it works before and after static constructors.
Common::RecursiveLock gFactoryLock;
// Null until the first GetInMemoryUnitFactory and again after DestroyInstance. Read and written
// only with the lock held.
InMemoryUnitFactory* gInstance GUARDED_BY(gFactoryLock) = nullptr;

void DisposeFactoryLock() { gFactoryLock.Dispose(); }

// Registered before any first use, so the instance (registered later) is destroyed before this
// runs.
const int gDisposalRegistered = std::atexit(DisposeFactoryLock);

// Clears the pointer under the lock and deletes after releasing it, so the destructor does not run
// with the lock held and the pointer never refers to a destroyed factory.
void DestroyInstance() {
  gFactoryLock.Lock();
  InMemoryUnitFactory* instance = gInstance;
  gInstance = nullptr;
  gFactoryLock.Unlock();
  delete instance;
}

// Holds the factory lock for a scope and releases it on exceptions too. The annotations tell
// Clang's thread safety analysis that the lock is held, which access to gInstance requires.
class SCOPED_CAPABILITY FactoryLockGuard {
 public:
  FactoryLockGuard() ACQUIRE(gFactoryLock) { gFactoryLock.Lock(); }
  ~FactoryLockGuard() RELEASE() { gFactoryLock.Unlock(); }
  // A copied guard would unlock a second time.
  FactoryLockGuard(const FactoryLockGuard&) = delete;
  FactoryLockGuard& operator=(const FactoryLockGuard&) = delete;
};

}  // namespace

std::unique_ptr<Unit> InMemoryUnitFactory::CreateNil() const { return Make<NilValueHolder>(); }

std::unique_ptr<Unit> InMemoryUnitFactory::CreateBoolean(bool value) const {
  return Make<ScalarValueHolder<bool>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateByte(unsigned char value) const {
  return Make<ScalarValueHolder<unsigned char>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateSByte(signed char value) const {
  return Make<ScalarValueHolder<signed char>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateWord(unsigned short value) const {
  return Make<ScalarValueHolder<unsigned short>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateSWord(short value) const {
  return Make<ScalarValueHolder<short>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateDWord(unsigned int value) const {
  return Make<ScalarValueHolder<unsigned int>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateSDWord(int value) const {
  return Make<ScalarValueHolder<int>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateQWord(unsigned long long value) const {
  return Make<ScalarValueHolder<unsigned long long>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateSQWord(long long value) const {
  return Make<ScalarValueHolder<long long>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateDouble(double value) const {
  return Make<ScalarValueHolder<double>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateBlob(const BlobValue& value) const {
  return Make<ComplexValueHolder<BlobValue>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateGuid(const GuidValue& value) const {
  return Make<ComplexValueHolder<GuidValue>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateString(const StringValue& value) const {
  return Make<ComplexValueHolder<StringValue>>(value);
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateError(const Common::Error& value) const {
  // An error with the code of NoError is stored as it is; every other error goes through the blob
  // round trip.
  if (value.GetCode() == Common::NoError.GetCode()) {
    return Make<ComplexValueHolder<Common::Error>>(value);
  }
  // The unit gets records of its own, so it does not depend on the chain the caller passed in.
  return Make<ComplexValueHolder<Common::Error>>(CopyThroughBlob(value));
}

std::unique_ptr<Unit> InMemoryUnitFactory::CreateArray() const { return Make<ArrayValueHolder>(); }

std::unique_ptr<Unit> InMemoryUnitFactory::CreateComposite() const {
  return Make<CompositeValueHolder>();
}

// Takes over the value: the caller's pointer is empty afterwards and the trait owns the unit.
std::unique_ptr<View::Trait> InMemoryUnitFactory::CreateTrait(const NameKey& name,
                                                              std::unique_ptr<Unit> value) const {
  return std::make_unique<TraitHolder>(name, std::move(value));
}

std::unique_ptr<Property> InMemoryUnitFactory::CreateProperty(const NameKey& name,
                                                              std::unique_ptr<Unit> value) const {
  return std::make_unique<PropertyHolder>(name, std::move(value));
}

// Each call gives a separate factory owned by the caller, unrelated to the process-wide instance.
std::unique_ptr<InMemoryUnitFactory> CreateInMemoryUnitFactory() {
  return std::make_unique<InMemoryUnitFactory>();
}

// The lock covers both the test and the creation, so threads that arrive together get the same
// instance. The caller borrows it and must not use it once exit handlers have destroyed it.
UnitFactory& GetInMemoryUnitFactory() {
  (void)gDisposalRegistered;
  FactoryLockGuard guard;
  if (!gInstance) {
    std::unique_ptr<InMemoryUnitFactory> instance = CreateInMemoryUnitFactory();
    // Registered before the instance is published. If registration fails, the unique_ptr destroys
    // the new factory and gInstance stays null, so a later call starts afresh.
    if (std::atexit(DestroyInstance) != 0) throw std::bad_alloc();
    // From here on DestroyInstance is responsible for the deletion.
    gInstance = instance.release();
  }
  return *gInstance;
}

}  // namespace Por::Construction
