// The unit accumulator's frame stack: values give frames their units or open element frames,
// Property and Trait open named frames, End attaches a frame's unit to the one below.
#include "enterprise/common/por/unit_accumulator.h"

#include <type_traits>
#include <typeinfo>
#include <utility>

#include "enterprise/common/por/array_utils.h"
#include "enterprise/common/por/assign.h"
#include "enterprise/common/por/composite_value_holder.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/object.h"
#include "enterprise/common/por/property_holder.h"
#include "enterprise/common/por/trait_holder.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/common/por/value_holders.h"
#include "enterprise/common/por/value_type.h"

namespace Por::Util {
namespace {

constexpr char kSource[] = "enterprise/common/por/unit_accumulator";

constexpr size_t kFirstFrames = 8;
// A deeper stack than this is not kept for the thread's next accumulator.
constexpr size_t kKeptFrames = 64;

// The description asks for a unit where there is none to work on.
[[noreturn]] void RaiseStructureMismatch(const char* function, uint32_t line) {
  Por::Detail::RaiseModuleError(ErrorCodes::TypeMismatch, Common::Msg::PorStructureMismatch,
                                Common::MakeLineTag(kSource, function, line));
}

}  // namespace

std::vector<UnitAccumulator::Frame>& UnitAccumulator::SpareFrames() {
  thread_local std::vector<Frame> spare;
  return spare;
}

// Takes the thread's spare stack, so that decoding row after row allocates no frames; an
// accumulator made while another runs finds none and makes its own.
UnitAccumulator::UnitAccumulator(const Construction::UnitFactory& factory)
    : factory_(&factory),
      inMemory_(typeid(factory) == typeid(Construction::InMemoryUnitFactory)),
      frames_(std::move(SpareFrames())) {
  // Room for the usual nesting at once; a frame reference is never held across a Push.
  if (frames_.capacity() < kFirstFrames) frames_.reserve(kFirstFrames);
  frames_.emplace_back();
}

UnitAccumulator::~UnitAccumulator() {
  while (!frames_.empty()) frames_.pop_back();
  result_.reset();
  if (frames_.capacity() <= kKeptFrames) SpareFrames() = std::move(frames_);
}

void UnitAccumulator::Push(FrameKind kind, NameKey&& name, Construction::Unit* unit,
                           std::unique_ptr<Construction::Unit> owned) {
  frames_.emplace_back(kind, std::move(name), unit, std::move(owned));
}

template <class Make>
void UnitAccumulator::Merge(Construction::Unit& existing, Make make) {
  const std::unique_ptr<Construction::Unit> value = make();
  const ValueTypeIndex kind = GetValueTypeIndex(existing);
  if (kind == ValueKind::Array || kind == ValueKind::Composite) return;
  Assign(existing, *value, *factory_);
}

template <class Make>
void UnitAccumulator::PutValue(Make make) {
  Frame& top = frames_.back();
  if (!top.unit) {
    top.owned = make();
    top.unit = top.owned.get();
    return;
  }
  const bool nil = GetValueTypeIndex(*top.unit) == ValueKind::Nil;
  switch (top.kind) {
    case FrameKind::Root:
    case FrameKind::NewProperty:
    case FrameKind::ExistingProperty:
      if (nil) {
        // A Nil is replaced as a whole; an existing Nil property at this frame's End.
        Frame replacement;
        replacement.name = top.name;
        replacement.kind = top.kind == FrameKind::Root ? FrameKind::Root : FrameKind::NewProperty;
        replacement.owned = make();
        replacement.unit = replacement.owned.get();
        top = std::move(replacement);
        return;
      }
      break;
    case FrameKind::NewTrait:
    case FrameKind::NewElement:
    case FrameKind::ExistingArray:
    case FrameKind::ExistingElement:
      // These frames keep their kind until End, so a Nil there cannot take a second value.
      if (nil) RaiseStructureMismatch("PutValue", __LINE__);
      break;
  }
  switch (top.kind) {
    case FrameKind::Root:
      if (GetValueTypeIndex(*top.unit) != ValueKind::Array) return;  // a second root value
      break;
    case FrameKind::ExistingArray:
      if (top.index < top.count) {
        Construction::Unit* element = GetArrayElement(*top.unit, top.index);
        ++top.index;
        Push(FrameKind::ExistingElement, NameKey(), element, nullptr);
        Merge(*element, make);
        return;
      }
      break;
    case FrameKind::ExistingProperty:
      Merge(*top.unit, make);
      return;
    default:
      break;
  }
  std::unique_ptr<Construction::Unit> element = make();
  Construction::Unit* unit = element.get();
  Push(FrameKind::NewElement, NameKey(), unit, std::move(element));
}

// Both on the path of every value: inlined into each value operation.
[[gnu::always_inline]] inline bool UnitAccumulator::TakesInlineValue() const {
  const Frame& top = frames_.back();
  return inMemory_ && !top.unit && top.kind == FrameKind::NewProperty &&
         frames_[frames_.size() - 2].composite;
}

template <class H, class... Args>
[[gnu::always_inline]] inline void UnitAccumulator::PutInline(const Args&... args) {
  Frame& top = frames_.back();
  auto property = std::make_unique<InlinePropertyHolder<H>>(top.name, args...);
  top.unit = &property->Unit();
  if constexpr (std::is_same_v<H, CompositeValueHolder>) {
    top.composite = &property->Unit().Holder();
  }
  top.property = std::move(property);
}

template <class H, class Make, class... Args>
void UnitAccumulator::PutHeld(Make make, const Args&... args) {
  if (TakesInlineValue()) {
    PutInline<H>(args...);
  } else {
    PutValue(make);
  }
}

void UnitAccumulator::Nil() {
  PutHeld<NilValueHolder>([this] { return factory_->CreateNil(); });
}
void UnitAccumulator::Boolean(bool value) {
  PutHeld<ScalarValueHolder<bool>>([this, value] { return factory_->CreateBoolean(value); }, value);
}
void UnitAccumulator::Byte(unsigned char value) {
  PutHeld<ScalarValueHolder<unsigned char>>([this, value] { return factory_->CreateByte(value); },
                                            value);
}
void UnitAccumulator::SByte(signed char value) {
  PutHeld<ScalarValueHolder<signed char>>([this, value] { return factory_->CreateSByte(value); },
                                          value);
}
void UnitAccumulator::Word(unsigned short value) {
  PutHeld<ScalarValueHolder<unsigned short>>([this, value] { return factory_->CreateWord(value); },
                                             value);
}
void UnitAccumulator::SWord(short value) {
  PutHeld<ScalarValueHolder<short>>([this, value] { return factory_->CreateSWord(value); }, value);
}
void UnitAccumulator::DWord(unsigned int value) {
  PutHeld<ScalarValueHolder<unsigned int>>([this, value] { return factory_->CreateDWord(value); },
                                           value);
}
void UnitAccumulator::SDWord(int value) {
  PutHeld<ScalarValueHolder<int>>([this, value] { return factory_->CreateSDWord(value); }, value);
}
void UnitAccumulator::QWord(unsigned long long value) {
  PutHeld<ScalarValueHolder<unsigned long long>>(
      [this, value] { return factory_->CreateQWord(value); }, value);
}
void UnitAccumulator::SQWord(long long value) {
  PutHeld<ScalarValueHolder<long long>>([this, value] { return factory_->CreateSQWord(value); },
                                        value);
}
void UnitAccumulator::Double(double value) {
  PutHeld<ScalarValueHolder<double>>([this, value] { return factory_->CreateDouble(value); },
                                     value);
}
void UnitAccumulator::Blob(const BlobValue& value) {
  PutHeld<ComplexValueHolder<BlobValue>>([this, &value] { return factory_->CreateBlob(value); },
                                         value);
}
void UnitAccumulator::Guid(const GuidValue& value) {
  PutHeld<ComplexValueHolder<GuidValue>>([this, &value] { return factory_->CreateGuid(value); },
                                         value);
}
void UnitAccumulator::String(const StringValue& value) {
  PutHeld<ComplexValueHolder<StringValue>>([this, &value] { return factory_->CreateString(value); },
                                           value);
}
void UnitAccumulator::Error(const Common::Error& value) {
  PutValue([this, &value] { return factory_->CreateError(value); });
}
void UnitAccumulator::Composite() {
  if (TakesInlineValue()) {
    PutInline<CompositeValueHolder>();
    return;
  }
  if (!inMemory_) {
    PutValue([this] { return factory_->CreateComposite(); });
    return;
  }
  auto object = std::make_unique<Object<CompositeValueHolder>>();
  CompositeValueHolder* holder = &object->Holder();
  const Construction::Unit* made = object.get();
  PutValue([&object] { return std::unique_ptr<Construction::Unit>(std::move(object)); });
  // Whichever frame took the new composite (the open one, a replacement or a new element) now
  // refers to it; a merge only borrowed it and destroyed it again.
  if (frames_.back().unit == made) frames_.back().composite = holder;
}

void UnitAccumulator::Array() {
  Frame& top = frames_.back();
  if (top.kind == FrameKind::ExistingProperty) {
    // The existing array stays; the elements that follow merge into it by position.
    top.kind = FrameKind::ExistingArray;
    top.count = GetArraySize(*top.unit);
    top.index = 0;
    return;
  }
  PutValue([this] { return factory_->CreateArray(); });
}

void UnitAccumulator::Property(const NameKey& name) { Property(NameKey(name)); }

void UnitAccumulator::Trait(const NameKey& name) { Trait(NameKey(name)); }

void UnitAccumulator::Property(NameKey&& name) {
  Frame& top = frames_.back();
  if (!top.unit) RaiseStructureMismatch("Property", __LINE__);
  Construction::Property* existing =
      top.composite ? top.composite->Lookup(name) : FindProperty(*top.unit, name);
  if (existing) {
    Push(FrameKind::ExistingProperty, std::move(name), &existing->Value(), nullptr);
  } else {
    Push(FrameKind::NewProperty, std::move(name), nullptr, nullptr);
  }
}

void UnitAccumulator::Trait(NameKey&& name) {
  if (!frames_.back().unit) RaiseStructureMismatch("Trait", __LINE__);
  Push(FrameKind::NewTrait, std::move(name), nullptr, nullptr);
}

void UnitAccumulator::End() {
  if (frames_.back().kind == FrameKind::Root) {
    // Reset in place: the Root frame is never missing, even when memory runs out.
    Frame root = std::move(frames_.back());
    frames_.back() = Frame();
    if (root.unit != result_.get()) result_ = std::move(root.owned);
    return;
  }
  // The frame is handed on where it stands and leaves the stack however that ends.
  struct PopOnExit {
    std::vector<Frame>& frames;
    ~PopOnExit() { frames.pop_back(); }
  } pop{frames_};
  Frame& top = frames_.back();
  Frame& below = frames_[frames_.size() - 2];
  Construction::Unit* enclosing = below.unit;
  switch (top.kind) {
    case FrameKind::NewProperty:
      if (!enclosing) RaiseStructureMismatch("End", __LINE__);
      if (top.property) {
        below.composite->Set(std::move(top.property));
      } else if (below.composite) {
        below.composite->Set(
            std::make_unique<PropertyHolder>(std::move(top.name), std::move(top.owned)));
      } else {
        SetProperty(*enclosing, top.name, std::move(top.owned), *factory_);
      }
      break;
    case FrameKind::NewTrait:
      if (!enclosing) RaiseStructureMismatch("End", __LINE__);
      if (inMemory_) {
        enclosing->Traits().Add(
            std::make_unique<TraitHolder>(std::move(top.name), std::move(top.owned)));
      } else {
        AddTrait(*enclosing, top.name, std::move(top.owned), *factory_);
      }
      break;
    case FrameKind::NewElement:
      if (!enclosing) RaiseStructureMismatch("End", __LINE__);
      AddArrayElement(*enclosing, std::move(top.owned));
      break;
    default:
      break;
  }
}

std::unique_ptr<Construction::Unit> UnitAccumulator::GetUnit() { return std::move(result_); }

}  // namespace Por::Util
