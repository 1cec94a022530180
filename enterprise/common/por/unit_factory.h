// The interface that makes units of every kind, traits and properties.
#pragma once

#include <memory>

#include "enterprise/common/por/construction.h"

namespace Por::Construction {

// Makes units. Every result is a new object owned by the caller; units without traits, arrays and
// composites empty. CreateTrait and CreateProperty copy the name, take the value over and raise
// the null-unit error for a null value. All operations are const and may run on any thread.
class UnitFactory : private Common::NonCopyable {
 public:
  virtual ~UnitFactory() = default;
  virtual std::unique_ptr<Unit> CreateNil() const = 0;
  virtual std::unique_ptr<Unit> CreateBoolean(bool value) const = 0;
  virtual std::unique_ptr<Unit> CreateByte(unsigned char value) const = 0;
  virtual std::unique_ptr<Unit> CreateSByte(signed char value) const = 0;
  virtual std::unique_ptr<Unit> CreateWord(unsigned short value) const = 0;
  virtual std::unique_ptr<Unit> CreateSWord(short value) const = 0;
  virtual std::unique_ptr<Unit> CreateDWord(unsigned int value) const = 0;
  virtual std::unique_ptr<Unit> CreateSDWord(int value) const = 0;
  virtual std::unique_ptr<Unit> CreateQWord(unsigned long long value) const = 0;
  virtual std::unique_ptr<Unit> CreateSQWord(long long value) const = 0;
  virtual std::unique_ptr<Unit> CreateDouble(double value) const = 0;
  virtual std::unique_ptr<Unit> CreateBlob(const BlobValue& value) const = 0;
  virtual std::unique_ptr<Unit> CreateGuid(const GuidValue& value) const = 0;
  virtual std::unique_ptr<Unit> CreateString(const StringValue& value) const = 0;
  virtual std::unique_ptr<Unit> CreateError(const Common::Error& value) const = 0;
  virtual std::unique_ptr<Unit> CreateArray() const = 0;
  virtual std::unique_ptr<Unit> CreateComposite() const = 0;
  virtual std::unique_ptr<View::Trait> CreateTrait(const NameKey& name,
                                                   std::unique_ptr<Unit> value) const = 0;
  virtual std::unique_ptr<Property> CreateProperty(const NameKey& name,
                                                   std::unique_ptr<Unit> value) const = 0;
};

}  // namespace Por::Construction
