// The push interface through which a unit tree is described as a stream of calls.
#pragma once

#include <memory>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "enterprise/common/por/construction.h"

namespace Por::Util {

// Describes units call by call: a unit is one value operation, then its content (per property
// `Property` and the property's unit; per element the element's unit), then any traits (`Trait`
// and the trait's unit), then `End`. `GetUnit` hands over the last root unit that `End`
// completed. Used by one thread at a time; errors of the unit model leave the calls as
// exceptions.
class UnitBuilder : private Common::NonCopyable {
 public:
  virtual ~UnitBuilder() = default;
  // One value operation per kind, in kind order (Nil 0 to Composite 16).
  virtual void Nil() = 0;
  virtual void Boolean(bool value) = 0;
  virtual void Byte(unsigned char value) = 0;
  virtual void SByte(signed char value) = 0;
  virtual void Word(unsigned short value) = 0;
  virtual void SWord(short value) = 0;
  virtual void DWord(unsigned int value) = 0;
  virtual void SDWord(int value) = 0;
  virtual void QWord(unsigned long long value) = 0;
  virtual void SQWord(long long value) = 0;
  virtual void Double(double value) = 0;
  virtual void Blob(const BlobValue& value) = 0;
  virtual void Guid(const GuidValue& value) = 0;
  virtual void String(const StringValue& value) = 0;
  virtual void Error(const Common::Error& value) = 0;
  // An empty array; its elements follow as units.
  virtual void Array() = 0;
  // An empty composite; its properties follow.
  virtual void Composite() = 0;
  // Opens the named property of the current composite, or the named trait of the current unit.
  virtual void Property(const NameKey& name) = 0;
  virtual void Trait(const NameKey& name) = 0;
  // Closes the unit that is open innermost.
  virtual void End() = 0;
  // The completed root unit (ownership moves to the caller); null when there is none.
  virtual std::unique_ptr<Construction::Unit> GetUnit() = 0;
};

}  // namespace Por::Util
