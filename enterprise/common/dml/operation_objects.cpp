// The DML operation objects: their statics, content, prototypes and start-up registration.
#include "enterprise/common/dml/operation_objects.h"

#include <memory>
#include <vector>

#include "enterprise/common/por/construction_dynamic_context.h"
#include "enterprise/common/por/in_memory_unit_factory.h"

namespace Dml::Operation {
namespace {

using ConstructFunction = UnitConstructor (*)(UnitConstructor);

// A property that a class adds: Nil by default, or an empty Array; both carry the trait "Nil".
struct AddedProperty {
  Por::NameKey name;
  bool array = false;
};

// What each class holds for the process: its name, the keys of the properties it adds (in the
// order written) and its prototype once made. Made before main in the order of the classes below
// and destroyed at exit in reverse.
struct ClassStatics {
  std::u16string name;
  std::vector<AddedProperty> properties;
  Por::Util::StaticInstance prototype;
};

// An object of the class, made over the process-wide factory; the object itself is discarded.
template <class Class>
std::unique_ptr<Por::Construction::Unit> MakePrototype() {
  Class object(Por::Construction::GetInMemoryUnitFactory(), nullptr);
  return object.CloneUnit();
}

const std::u16string gDefinitionName = u"Dml::Operation::Definition";
const Por::NameKey gIdKey("ID");
const Por::NameKey gPrimaryKeyKey("PrimaryKey");
Por::Util::StaticInstance gDefinitionPrototype(&MakePrototype<Definition>);

ClassStatics gCreateObject{u"Dml::Operation::CreateObject",
                           {{Por::NameKey("Object")}},
                           Por::Util::StaticInstance(&MakePrototype<CreateObject>)};
ClassStatics gUpdateObject{u"Dml::Operation::UpdateObject",
                           {{Por::NameKey("Key")}, {Por::NameKey("Patch")}},
                           Por::Util::StaticInstance(&MakePrototype<UpdateObject>)};
ClassStatics gDeleteObject{u"Dml::Operation::DeleteObject",
                           {{Por::NameKey("Key")}},
                           Por::Util::StaticInstance(&MakePrototype<DeleteObject>)};
ClassStatics gUpdateByPattern{u"Dml::Operation::UpdateByPattern",
                              {{Por::NameKey("Pattern")}, {Por::NameKey("Patch")}},
                              Por::Util::StaticInstance(&MakePrototype<UpdateByPattern>)};
ClassStatics gDeleteByPattern{u"Dml::Operation::DeleteByPattern",
                              {{Por::NameKey("Pattern")}, {Por::NameKey("Options")}},
                              Por::Util::StaticInstance(&MakePrototype<DeleteByPattern>)};
ClassStatics gStoreOrUpdate{u"Dml::Operation::StoreOrUpdate",
                            {{Por::NameKey("Object")}},
                            Por::Util::StaticInstance(&MakePrototype<StoreOrUpdate>)};
ClassStatics gStoreOrConsolidate{u"Dml::Operation::StoreOrConsolidate",
                                 {{Por::NameKey("Object")}},
                                 Por::Util::StaticInstance(&MakePrototype<StoreOrConsolidate>)};
ClassStatics gCreateIfNotExist{u"Dml::Operation::CreateIfNotExist",
                               {{Por::NameKey("Object")}},
                               Por::Util::StaticInstance(&MakePrototype<CreateIfNotExist>)};
ClassStatics gConsolidateIfExists{u"Dml::Operation::ConsolidateIfExists",
                                  {{Por::NameKey("Object")}},
                                  Por::Util::StaticInstance(&MakePrototype<ConsolidateIfExists>)};
ClassStatics gBatchOperation{u"Dml::Operation::BatchOperation",
                             {{Por::NameKey("Operations"), true}},
                             Por::Util::StaticInstance(&MakePrototype<BatchOperation>)};

// The state of an object whose unit `construct` writes into a fresh Composite of `factory`.
Por::BaseObject::State MakeState(const Por::Construction::UnitFactory& factory,
                                 Por::ErrorHandler* handler, ConstructFunction construct) {
  const UnitConstructor constructor = Por::Util::CreateUnitConstructor(factory);
  std::unique_ptr<Por::Construction::Unit> unit =
      construct(constructor.Composite()).End().GetUnit();
  return Por::BaseObject::State(std::move(unit), &factory, handler);
}

// The Definition's content, then the class's "Is" trait and its properties.
UnitConstructor WriteOperation(UnitConstructor constructor, const ClassStatics& statics) {
  UnitConstructor c =
      Definition::Construct(constructor).Trait(Por::NameKey("Is")).String(statics.name).End();
  for (const AddedProperty& property : statics.properties) {
    c = c.Property(property.name);
    c = property.array ? c.Array() : AppendNil(c);
    c = c.Trait(Por::NameKey("Nil")).Nil().End().End();
  }
  return c;
}

}  // namespace

UnitConstructor AppendNil(const UnitConstructor& constructor) {
  return constructor.Append(*constructor.GetFactory().CreateNil());
}

Definition::Definition(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler)
    : Definition(MakeState(factory, handler, &Definition::Construct)) {
  SetDefaultValueProvider(&Definition::GetDefinition);
}

const Por::Construction::Unit* Definition::DefaultValue() { return GetDefinition(); }

UnitConstructor Definition::Construct(UnitConstructor constructor) {
  return constructor.Trait(Por::NameKey("Is"))
      .String(gDefinitionName)
      .End()
      .Property(gIdKey)
      .Guid(Por::GuidValue{})
      .Trait(Por::NameKey("Nil"))
      .Nil()
      .End()
      .Trait(gPrimaryKeyKey)
      .Nil()
      .End()
      .End();
}

const Por::Construction::Unit* Definition::GetDefinition() { return gDefinitionPrototype.Get(); }

const std::u16string& Definition::ClassName() { return gDefinitionName; }

// The members of one class of the family, over its statics.
#define DML_OPERATION_CLASS(Class, statics)                                                 \
  Class::Class(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler)   \
      : Definition(MakeState(factory, handler, &Class::Construct)) {                        \
    SetDefaultValueProvider(&Class::GetDefinition);                                         \
  }                                                                                         \
  const Por::Construction::Unit* Class::DefaultValue() { return GetDefinition(); }          \
  UnitConstructor Class::Construct(UnitConstructor constructor) {                           \
    return WriteOperation(constructor, statics);                                            \
  }                                                                                         \
  const Por::Construction::Unit* Class::GetDefinition() { return statics.prototype.Get(); } \
  const std::u16string& Class::ClassName() { return statics.name; }

DML_OPERATION_CLASS(CreateObject, gCreateObject)
DML_OPERATION_CLASS(UpdateObject, gUpdateObject)
DML_OPERATION_CLASS(DeleteObject, gDeleteObject)
DML_OPERATION_CLASS(UpdateByPattern, gUpdateByPattern)
DML_OPERATION_CLASS(DeleteByPattern, gDeleteByPattern)
DML_OPERATION_CLASS(StoreOrUpdate, gStoreOrUpdate)
DML_OPERATION_CLASS(StoreOrConsolidate, gStoreOrConsolidate)
DML_OPERATION_CLASS(CreateIfNotExist, gCreateIfNotExist)
DML_OPERATION_CLASS(ConsolidateIfExists, gConsolidateIfExists)
DML_OPERATION_CLASS(BatchOperation, gBatchOperation)

#undef DML_OPERATION_CLASS

namespace {

// Defined after the statics above, so it runs after them, before main, on the one thread there
// is then.
template <class Class>
void RegisterClass() {
  Por::ConstructionDynamicContext::Register(Class::ClassName(), &Class::Construct);
}

[[maybe_unused]] const bool gRegistered = [] {
  RegisterClass<Definition>();
  RegisterClass<CreateObject>();
  RegisterClass<UpdateObject>();
  RegisterClass<DeleteObject>();
  RegisterClass<UpdateByPattern>();
  RegisterClass<DeleteByPattern>();
  RegisterClass<StoreOrUpdate>();
  RegisterClass<StoreOrConsolidate>();
  RegisterClass<CreateIfNotExist>();
  RegisterClass<ConsolidateIfExists>();
  RegisterClass<BatchOperation>();
  return true;
}();

}  // namespace
}  // namespace Dml::Operation
