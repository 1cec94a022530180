// The unit accumulator: builds unit trees from UnitBuilder calls on a stack of open frames, and
// merges descriptions into properties that already exist.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "enterprise/common/por/unit_builder.h"
#include "enterprise/common/por/unit_factory.h"

namespace Por {
class CompositeValueHolder;
}  // namespace Por

namespace Por::Util {

// Builds with a borrowed factory, which must outlive the accumulator. A `Property` that names a
// property the current composite already has descends into it: a scalar is assigned into the
// existing unit, a composite is entered, an array is merged element by element by position and
// extended at its end, and a Nil property is replaced as a whole. Errors of the unit model and of
// the assignment pass through; calls that have no unit to work on (a `Property` or `Trait`
// before the current unit has its value, a value for a Nil trait, element or merged array) raise
// the structure-mismatch error 0xfa000a. Used by one thread at a time.
class UnitAccumulator final : public UnitBuilder {
 public:
  explicit UnitAccumulator(const Construction::UnitFactory& factory);
  // Destroys the units of the open frames, top down, then a result not taken.
  ~UnitAccumulator() override;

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
  void Array() override;
  void Composite() override;
  void Property(const NameKey& name) override;
  void Trait(const NameKey& name) override;
  // The same, taking the name over.
  void Property(NameKey&& name);
  void Trait(NameKey&& name);
  void End() override;
  // The last completed root unit; null before the End that closes it and after it was taken.
  std::unique_ptr<Construction::Unit> GetUnit() override;

  // The number of frames open above the root frame.
  uint64_t Depth() const { return frames_.size() - 1; }

  enum class FrameKind : uint32_t {
    Root = 0,
    NewProperty = 1,
    ExistingProperty = 2,
    ExistingArray = 3,
    NewTrait = 4,
    NewElement = 5,
    ExistingElement = 6,
  };

 private:
  // One open unit. `unit` is the unit described (null until its value is given); the frames of
  // the New kinds and the Root own it in `owned` until End hands it on, the Existing kinds point
  // into the tree.
  struct Frame {
    Frame() = default;
    Frame(FrameKind k, NameKey&& n, Construction::Unit* u, std::unique_ptr<Construction::Unit> o)
        : name(std::move(n)), kind(k), unit(u), owned(std::move(o)) {}

    NameKey name;
    FrameKind kind = FrameKind::Root;
    Construction::Unit* unit = nullptr;
    std::unique_ptr<Construction::Unit> owned;
    uint64_t count = 0;  // ExistingArray: elements the array had when Array arrived
    uint64_t index = 0;  // ExistingArray: the next existing element to merge into
    // The value of `unit` when this accumulator made it as an in-memory composite: properties go
    // straight into it.
    CompositeValueHolder* composite = nullptr;
    // A NewProperty frame's property made whole with its value (in-memory only; `owned` then
    // stays empty and `unit` points into it).
    std::unique_ptr<Construction::Property> property;
  };

  // A value operation; `make` creates the value's unit with the factory.
  template <class Make>
  void PutValue(Make make);
  // True when the open frame is a new property, still without value, of a composite this
  // accumulator made in memory: its value can be made inside the property.
  bool TakesInlineValue() const;
  // Gives that frame a property holding its value inline, as holder H built from `args`.
  template <class H, class... Args>
  void PutInline(const Args&... args);
  // PutInline where TakesInlineValue, else PutValue.
  template <class H, class Make, class... Args>
  void PutHeld(Make make, const Args&... args);
  // Assigns the value into an existing unit; arrays and composites drop it.
  template <class Make>
  void Merge(Construction::Unit& existing, Make make);
  void Push(FrameKind kind, NameKey&& name, Construction::Unit* unit,
            std::unique_ptr<Construction::Unit> owned);

  // The empty frame stack the thread's last accumulator left, reused for its next one.
  static std::vector<Frame>& SpareFrames();

  const Construction::UnitFactory* factory_;
  // The factory is exactly the in-memory one: properties and traits are made and attached
  // without its virtual calls and visitors, the same holders it would make.
  bool inMemory_;
  std::vector<Frame> frames_;  // bottom: the Root frame, always present
  std::unique_ptr<Construction::Unit> result_;
};

}  // namespace Por::Util
