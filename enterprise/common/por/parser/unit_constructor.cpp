// The chaining unit constructor and the walker that replays a unit into it.
#include "enterprise/common/por/parser/unit_constructor.h"

#include "enterprise/common/por/unit_accumulator.h"

namespace Por::Util {

// Implements the chain as a thin layer over one shared UnitAccumulator: each step forwards to the
// builder and returns a copy of the handle, which points to the same accumulator. The walker does
// the reverse job, turning the events of a walk over a finished unit back into steps, and Append
// joins the two. There is no step for beginning a unit, since a value step opens one and End
// closes it. Every value, property and trait therefore has to come in the order in which the tree
// is nested.
UnitConstructor::UnitConstructor(const Construction::UnitFactory& factory)
    : builder_(std::make_shared<UnitAccumulator>(factory)), factory_(&factory) {}

// Const like all steps, because the handle itself does not change, only the accumulator it points
// to.
UnitConstructor UnitConstructor::Nil() const {
  builder_->Nil();
  return *this;
}

UnitConstructor UnitConstructor::Boolean(bool value) const {
  builder_->Boolean(value);
  return *this;
}

// The argument is converted to the parameter type before the builder sees it, so with 8-bit bytes
// Byte(300) passes on 44.
UnitConstructor UnitConstructor::Byte(unsigned char value) const {
  builder_->Byte(value);
  return *this;
}

UnitConstructor UnitConstructor::SByte(signed char value) const {
  builder_->SByte(value);
  return *this;
}

UnitConstructor UnitConstructor::Word(unsigned short value) const {
  builder_->Word(value);
  return *this;
}

UnitConstructor UnitConstructor::SWord(short value) const {
  builder_->SWord(value);
  return *this;
}

UnitConstructor UnitConstructor::DWord(unsigned int value) const {
  builder_->DWord(value);
  return *this;
}

UnitConstructor UnitConstructor::SDWord(int value) const {
  builder_->SDWord(value);
  return *this;
}

UnitConstructor UnitConstructor::QWord(unsigned long long value) const {
  builder_->QWord(value);
  return *this;
}

UnitConstructor UnitConstructor::SQWord(long long value) const {
  builder_->SQWord(value);
  return *this;
}

UnitConstructor UnitConstructor::Double(double value) const {
  builder_->Double(value);
  return *this;
}

UnitConstructor UnitConstructor::Blob(const BlobValue& value) const {
  builder_->Blob(value);
  return *this;
}

UnitConstructor UnitConstructor::Guid(const GuidValue& value) const {
  builder_->Guid(value);
  return *this;
}

UnitConstructor UnitConstructor::String(const StringValue& value) const {
  builder_->String(value);
  return *this;
}

UnitConstructor UnitConstructor::Error(const Common::Error& value) const {
  builder_->Error(value);
  return *this;
}

// Takes no elements: each later value step with its own End adds one, until a further End closes
// the array.
UnitConstructor UnitConstructor::Array() const {
  builder_->Array();
  return *this;
}

UnitConstructor UnitConstructor::Composite() const {
  builder_->Composite();
  return *this;
}

// Only names the member. The next value step supplies its unit and needs its own End, so
// Composite, Property("a"), String, End, End makes one composite with one property.
UnitConstructor UnitConstructor::Property(const NameKey& name) const {
  builder_->Property(name);
  return *this;
}

UnitConstructor UnitConstructor::Trait(const NameKey& name) const {
  builder_->Trait(name);
  return *this;
}

// Closes the innermost open unit. Only the End that closes the root makes GetUnit return
// something.
UnitConstructor UnitConstructor::End() const {
  builder_->End();
  return *this;
}

// Ownership moves to the caller, so a second call through this handle or another copy gives null
// until a further root is completed.
std::unique_ptr<Construction::Unit> UnitConstructor::GetUnit() const { return builder_->GetUnit(); }

UnitConstructor UnitConstructor::Append(const View::Unit& unit) const {
  // The copy shares builder_, so the replay lands in the accumulator of this handle too. It exists
  // because the walker needs a handle it can assign to, which a const method cannot offer of
  // itself.
  UnitConstructor copy = *this;
  UnitConstructingWalker walker(copy);
  WalkValueFirstGuide guide;
  // Walks the content without the outer End, so the caller can still add a trait to the unit and
  // has to close it.
  WalkUnitContent(unit, guide, walker);
  return copy;
}

UnitConstructor CreateUnitConstructor(const Construction::UnitFactory& factory) {
  return UnitConstructor(factory);
}

// Assigning the returned handle back leaves the walker on the same accumulator; the effect of the
// step is already there. The other events work the same way.
void UnitConstructingWalker::End() { *constructor_ = constructor_->End(); }

void UnitConstructingWalker::Property(const NameKey& name) {
  *constructor_ = constructor_->Property(name);
}

void UnitConstructingWalker::Trait(const NameKey& name) {
  *constructor_ = constructor_->Trait(name);
}

void UnitConstructingWalker::Nil() { *constructor_ = constructor_->Nil(); }

void UnitConstructingWalker::Boolean(bool value) { *constructor_ = constructor_->Boolean(value); }

void UnitConstructingWalker::Byte(unsigned char value) {
  *constructor_ = constructor_->Byte(value);
}

void UnitConstructingWalker::SByte(signed char value) {
  *constructor_ = constructor_->SByte(value);
}

void UnitConstructingWalker::Word(unsigned short value) {
  *constructor_ = constructor_->Word(value);
}

void UnitConstructingWalker::SWord(short value) { *constructor_ = constructor_->SWord(value); }

void UnitConstructingWalker::DWord(unsigned int value) {
  *constructor_ = constructor_->DWord(value);
}

void UnitConstructingWalker::SDWord(int value) { *constructor_ = constructor_->SDWord(value); }

void UnitConstructingWalker::QWord(unsigned long long value) {
  *constructor_ = constructor_->QWord(value);
}

void UnitConstructingWalker::SQWord(long long value) {
  *constructor_ = constructor_->SQWord(value);
}

void UnitConstructingWalker::Double(double value) { *constructor_ = constructor_->Double(value); }

void UnitConstructingWalker::Blob(const BlobValue& value) {
  *constructor_ = constructor_->Blob(value);
}

void UnitConstructingWalker::Guid(const GuidValue& value) {
  *constructor_ = constructor_->Guid(value);
}

void UnitConstructingWalker::String(const StringValue& value) {
  *constructor_ = constructor_->String(value);
}

void UnitConstructingWalker::Error(const Common::Error& value) {
  *constructor_ = constructor_->Error(value);
}

// The value is ignored because the elements arrive as walk events of their own.
void UnitConstructingWalker::Array(const View::ArrayValue&) {
  *constructor_ = constructor_->Array();
}

// Only opens the composite; its properties follow as Property events, each with the events of its
// value.
void UnitConstructingWalker::Composite(const View::CompositeValue&) {
  *constructor_ = constructor_->Composite();
}

}  // namespace Por::Util
