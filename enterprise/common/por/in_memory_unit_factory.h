// The factory of in-memory units, and the process-wide instance.
#pragma once

#include <memory>

#include "enterprise/common/por/unit_factory.h"

namespace Por::Construction {

// Makes Por::Object units. Stateless: units do not refer to their factory and outlive it. Any
// number of threads may use one instance at once.
class InMemoryUnitFactory : public UnitFactory {
 public:
  std::unique_ptr<Unit> CreateNil() const override;
  std::unique_ptr<Unit> CreateBoolean(bool value) const override;
  std::unique_ptr<Unit> CreateByte(unsigned char value) const override;
  std::unique_ptr<Unit> CreateSByte(signed char value) const override;
  std::unique_ptr<Unit> CreateWord(unsigned short value) const override;
  std::unique_ptr<Unit> CreateSWord(short value) const override;
  std::unique_ptr<Unit> CreateDWord(unsigned int value) const override;
  std::unique_ptr<Unit> CreateSDWord(int value) const override;
  std::unique_ptr<Unit> CreateQWord(unsigned long long value) const override;
  std::unique_ptr<Unit> CreateSQWord(long long value) const override;
  std::unique_ptr<Unit> CreateDouble(double value) const override;
  std::unique_ptr<Unit> CreateBlob(const BlobValue& value) const override;
  std::unique_ptr<Unit> CreateGuid(const GuidValue& value) const override;
  std::unique_ptr<Unit> CreateString(const StringValue& value) const override;
  // Success is stored as it is; any other error as an independent copy read back from its
  // error blob, sharing no record with the argument.
  std::unique_ptr<Unit> CreateError(const Common::Error& value) const override;
  std::unique_ptr<Unit> CreateArray() const override;
  std::unique_ptr<Unit> CreateComposite() const override;
  std::unique_ptr<View::Trait> CreateTrait(const NameKey& name,
                                           std::unique_ptr<Unit> value) const override;
  std::unique_ptr<Property> CreateProperty(const NameKey& name,
                                           std::unique_ptr<Unit> value) const override;
};

// A new factory owned by the caller.
std::unique_ptr<InMemoryUnitFactory> CreateInMemoryUnitFactory();

// The process-wide factory, made on first use and destroyed at exit. Any thread; callers are
// serialized on a process-wide lock, the instance itself is used without it.
UnitFactory& GetInMemoryUnitFactory();

}  // namespace Por::Construction
