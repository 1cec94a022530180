// Deep copy: the value with everything below it, then the traits, in the source's enumeration
// order, one factory call per unit, property and trait.
#include "enterprise/common/por/copy_unit.h"

#include <utility>

#include "enterprise/common/por/type_mismatch_visitors.h"
#include "enterprise/common/por/unit_visitors.h"

namespace Por::Util {
namespace {

using Construction::UnitFactory;
using UnitPtr = std::unique_ptr<Construction::Unit>;

// Copies a unit tree depth first into units made by the given factory. CopyWholeUnit runs a
// UnitCopier, which has UnitValueCopier make a new unit of the visited kind and then adds the
// traits. For arrays and composites an accessor reaches the writable container inside the new
// unit, and a fitter walks the source and calls CopyWholeUnit again for each child, so the
// recursion goes as deep as the source. The factory is borrowed throughout, and finished copies
// are handed up by unique_ptr.
class UnitCopier : public ItemProcessor<const View::Unit> {
 public:
  explicit UnitCopier(const UnitFactory& factory) : factory_(factory) {}

  bool Process(const View::Unit& unit) override;
  UnitPtr TakeResult() { return std::move(result_); }

 private:
  const UnitFactory& factory_;
  UnitPtr result_;
};

// A fresh copier for each unit keeps the results apart: while children are being copied, the
// parent's result_ is still null.
UnitPtr CopyWholeUnit(const View::Unit& unit, const UnitFactory& factory) {
  UnitCopier copier(factory);
  copier.Process(unit);
  return copier.TakeResult();
}

class ArrayValueFitter : public ItemProcessor<const View::Unit> {
 public:
  ArrayValueFitter(const UnitFactory& factory, Construction::ArrayValue& target)
      : factory_(factory), target_(target) {}

  bool Process(const View::Unit& element) override {
    // The element is copied in full, traits included, before it is appended, so an error on the
    // way leaves no half-made element in the target.
    target_.PushBack(CopyWholeUnit(element, factory_));
    return false;
  }

 private:
  const UnitFactory& factory_;
  Construction::ArrayValue& target_;
};

class CompositeValueFitter : public ItemProcessor<const View::Property> {
 public:
  CompositeValueFitter(const UnitFactory& factory, Construction::CompositeValue& target)
      : factory_(factory), target_(target) {}

  bool Process(const View::Property& property) override {
    // The copied value is wrapped in a new property, which Set then takes over; Set replaces by
    // name, so the target holds one property per name.
    target_.Set(
        factory_.CreateProperty(property.Name(), CopyWholeUnit(property.Value(), factory_)));
    return false;
  }

 private:
  const UnitFactory& factory_;
  Construction::CompositeValue& target_;
};

class TraitsFitter : public ItemProcessor<const View::Trait> {
 public:
  TraitsFitter(const UnitFactory& factory, Construction::Traits& target)
      : factory_(factory), target_(target) {}

  bool Process(const View::Trait& trait) override {
    // A trait's value is a whole unit, so it may be a container or carry traits of its own, and it
    // goes through the same recursion.
    target_.Add(factory_.CreateTrait(trait.Name(), CopyWholeUnit(trait.Value(), factory_)));
    return false;
  }

 private:
  const UnitFactory& factory_;
  Construction::Traits& target_;
};

// Reaches the mutable array inside a freshly created array unit and fills it.
class ArrayValueAccessor : public Construction::ArrayVisitor {
 public:
  ArrayValueAccessor(const UnitFactory& factory, const View::ArrayValue& source)
      : factory_(factory), source_(source) {}

  using Construction::ArrayVisitor::Visit;
  // This is the second of two visits: the source was visited to learn its kind, and now the new
  // unit is visited to get at its writable array.
  void Visit(Construction::ArrayValue& target) override {
    ArrayValueFitter fitter(factory_, target);
    source_.ForEach(fitter);
  }

 private:
  const UnitFactory& factory_;
  const View::ArrayValue& source_;
};

class CompositeValueAccessor : public Construction::CompositeVisitor {
 public:
  CompositeValueAccessor(const UnitFactory& factory, const View::CompositeValue& source)
      : factory_(factory), source_(source) {}

  using Construction::CompositeVisitor::Visit;
  void Visit(Construction::CompositeValue& target) override {
    CompositeValueFitter fitter(factory_, target);
    source_.ForEach(fitter);
  }

 private:
  const UnitFactory& factory_;
  const View::CompositeValue& source_;
};

// Makes the new unit of the visited kind with the visited value.
class UnitValueCopier {
 public:
  UnitValueCopier(const UnitFactory& factory, UnitPtr& result)
      : factory_(factory), result_(result) {}

  // One overload per kind keeps the exact type: an unsigned char 5 goes to CreateByte and is not
  // widened to a DWord.
  void Visit(const View::NilValue&) { result_ = factory_.CreateNil(); }
  void Visit(const View::ScalarValue<bool>& v) { result_ = factory_.CreateBoolean(v.Get()); }
  void Visit(const View::ScalarValue<unsigned char>& v) { result_ = factory_.CreateByte(v.Get()); }
  void Visit(const View::ScalarValue<signed char>& v) { result_ = factory_.CreateSByte(v.Get()); }
  void Visit(const View::ScalarValue<unsigned short>& v) { result_ = factory_.CreateWord(v.Get()); }
  void Visit(const View::ScalarValue<short>& v) { result_ = factory_.CreateSWord(v.Get()); }
  void Visit(const View::ScalarValue<unsigned int>& v) { result_ = factory_.CreateDWord(v.Get()); }
  void Visit(const View::ScalarValue<int>& v) { result_ = factory_.CreateSDWord(v.Get()); }
  void Visit(const View::ScalarValue<unsigned long long>& v) {
    result_ = factory_.CreateQWord(v.Get());
  }
  void Visit(const View::ScalarValue<long long>& v) { result_ = factory_.CreateSQWord(v.Get()); }
  void Visit(const View::ScalarValue<double>& v) { result_ = factory_.CreateDouble(v.Get()); }
  void Visit(const View::ComplexValue<BlobValue>& v) { result_ = factory_.CreateBlob(v.Get()); }
  void Visit(const View::ComplexValue<GuidValue>& v) { result_ = factory_.CreateGuid(v.Get()); }
  void Visit(const View::ComplexValue<StringValue>& v) { result_ = factory_.CreateString(v.Get()); }
  void Visit(const View::ComplexValue<Common::Error>& v) {
    result_ = factory_.CreateError(v.Get());
  }
  void Visit(const View::ArrayValue& v) {
    UnitPtr unit = factory_.CreateArray();
    ArrayValueAccessor accessor(factory_, v);
    unit->Accept(accessor);
    // The array is handed over only when full; if copying an element raises, the local pointer
    // frees the partial array and result_ stays null.
    result_ = std::move(unit);
  }
  // For a composite with a = DWord(1) and b = an array of DWord(2) and DWord(3), all without
  // traits, the recursion makes five units and two properties.
  void Visit(const View::CompositeValue& v) {
    UnitPtr unit = factory_.CreateComposite();
    CompositeValueAccessor accessor(factory_, v);
    unit->Accept(accessor);
    result_ = std::move(unit);
  }

 private:
  const UnitFactory& factory_;
  UnitPtr& result_;
};

bool UnitCopier::Process(const View::Unit& unit) {
  // valueCopier holds result_ by reference, so the unit it makes during Accept is in place when
  // the traits are added below.
  UnitValueCopier valueCopier(factory_, result_);
  View::Detail::UnitVisitorAdaptor<UnitValueCopier> adaptor(valueCopier);
  unit.Accept(adaptor);
  // Traits come second because they are attached to the new unit, which does not exist until
  // Accept has run.
  if (result_) {
    TraitsFitter fitter(factory_, result_->Traits());
    unit.Traits().ForEach(fitter);
  }
  return false;
}

}  // namespace

// The source is only read, and the caller owns the returned tree.
std::unique_ptr<Construction::Unit> CopyUnit(const View::Unit& source,
                                             const Construction::UnitFactory& factory) {
  return CopyWholeUnit(source, factory);
}

}  // namespace Por::Util
