// The hierarchy walk: a unit tree as a flat, depth-first sequence of events. The order of the
// events is a format (the byte encoding and the hash depend on it).
#pragma once

#include "enterprise/common/por/view.h"

namespace Por::Util {

// Receives the events of a walk on the walking thread. Values are borrowed for the call; Array
// and Composite get the container before its elements or properties arrive as events.
class UnitWalker : private Common::NonCopyable {
 public:
  virtual ~UnitWalker() = default;
  virtual void BeginUnit() = 0;
  // The unit most recently begun ends.
  virtual void End() = 0;
  // The next unit is the value of the property or trait of this name.
  virtual void Property(const NameKey& name) = 0;
  virtual void Trait(const NameKey& name) = 0;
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
  virtual void Array(const View::ArrayValue& value) = 0;
  virtual void Composite(const View::CompositeValue& value) = 0;
};

// The junction of one unit, handed to a guide for the duration of one Guide call.
class TraitValueCrossroad : private Common::NonCopyable {
 public:
  virtual ~TraitValueCrossroad() = default;
  // The unit's value; with `deep` also its elements or properties, each walked as a unit.
  virtual void WalkValue(bool deep) = 0;
  // The unit's traits, each as Trait(name) and its walked value unit.
  virtual void WalkTraits() = 0;
};

// Decides, for each unit, which parts of the crossroad are walked and in which order.
class TraitValueGuide : private Common::NonCopyable {
 public:
  virtual ~TraitValueGuide() = default;
  virtual void Guide(TraitValueCrossroad& crossroad) = 0;
};

// Value first (deep), traits after. Stateless; one guide may serve any number of walks.
class WalkValueFirstGuide : public TraitValueGuide {
 public:
  WalkValueFirstGuide() = default;
  void Guide(TraitValueCrossroad& crossroad) override;
};

// BeginUnit, the unit's content as the guide orders it, End. Exceptions of the walker or the
// unit stop the walk and pass through. The tree must not change during the walk.
void WalkUnit(const View::Unit& unit, TraitValueGuide& guide, UnitWalker& walker);
// The same without the outer BeginUnit and End (nested units still get theirs).
void WalkUnitContent(const View::Unit& unit, TraitValueGuide& guide, UnitWalker& walker);

}  // namespace Por::Util
