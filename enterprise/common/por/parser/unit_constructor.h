// A unit built as one chained expression of builder steps, and the walker that replays an
// existing unit into such a chain.
#pragma once

#include <memory>

#include "enterprise/common/por/hierarchy_walker.h"
#include "enterprise/common/por/unit_factory.h"

namespace Por::Util {

class UnitBuilder;

// A handle to one unit accumulator shared by all its copies: every step performs one builder
// operation on the shared accumulator and returns another copy, so steps chain and a step through
// any copy is seen by all. The factory is borrowed and must outlive every copy. A constructor and
// its copies are used by one thread at a time; only the share count is atomic. Every step passes
// on what the builder throws and has no failure of its own.
class UnitConstructor {
 public:
  // A new accumulator over `factory`.
  explicit UnitConstructor(const Construction::UnitFactory& factory);

  UnitConstructor Nil() const;
  UnitConstructor Boolean(bool value) const;
  UnitConstructor Byte(unsigned char value) const;
  UnitConstructor SByte(signed char value) const;
  UnitConstructor Word(unsigned short value) const;
  UnitConstructor SWord(short value) const;
  UnitConstructor DWord(unsigned int value) const;
  UnitConstructor SDWord(int value) const;
  UnitConstructor QWord(unsigned long long value) const;
  UnitConstructor SQWord(long long value) const;
  UnitConstructor Double(double value) const;
  UnitConstructor Blob(const BlobValue& value) const;
  UnitConstructor Guid(const GuidValue& value) const;
  UnitConstructor String(const StringValue& value) const;
  UnitConstructor Error(const Common::Error& value) const;
  UnitConstructor Array() const;
  UnitConstructor Composite() const;
  UnitConstructor Property(const NameKey& name) const;
  UnitConstructor Trait(const NameKey& name) const;
  UnitConstructor End() const;

  // Takes the completed root unit out of the accumulator; null when none has been completed since
  // the last call. The accumulator goes on accepting steps.
  std::unique_ptr<Construction::Unit> GetUnit() const;
  const Construction::UnitFactory& GetFactory() const { return *factory_; }

  // Replays the unit's value, members and traits at the current position: its value becomes the
  // value of the innermost open unit, which stays open. When a step throws part-way, the steps
  // already replayed stay.
  UnitConstructor Append(const View::Unit& unit) const;

 private:
  std::shared_ptr<UnitBuilder> builder_;
  const Construction::UnitFactory* factory_;
};

// A new constructor over its own accumulator.
UnitConstructor CreateUnitConstructor(const Construction::UnitFactory& factory);

// Turns walk events into the steps of a constructor (borrowed, must outlive the walker): BeginUnit
// does nothing, every other event is the step of the same name. Lives for one Append.
class UnitConstructingWalker : public UnitWalker {
 public:
  explicit UnitConstructingWalker(UnitConstructor& constructor) : constructor_(&constructor) {}

  void BeginUnit() override {}
  void End() override;
  void Property(const NameKey& name) override;
  void Trait(const NameKey& name) override;
  void Nil() override;
  void Boolean(bool value) override;
  void Byte(unsigned char value) override;
  void SByte(signed char value) override;
  void Word(unsigned short value) override;
  void SWord(short value) override;
  void DWord(unsigned int value) override;
  void SDWord(int value) override;
  void QWord(unsigned long long value) override;
  void SQWord(long long value) override;
  void Double(double value) override;
  void Blob(const BlobValue& value) override;
  void Guid(const GuidValue& value) override;
  void String(const StringValue& value) override;
  void Error(const Common::Error& value) override;
  void Array(const View::ArrayValue& value) override;
  void Composite(const View::CompositeValue& value) override;

 private:
  UnitConstructor* constructor_;
};

}  // namespace Por::Util
