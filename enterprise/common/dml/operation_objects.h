// The DML operation objects: one typed record class per write operation on a store, each with
// its prototype unit, and the registration of their names in the construction registry.
//
// Example:
//   Dml::Operation::UpdateObject update(Por::Construction::GetInMemoryUnitFactory(), nullptr);
//   // update's unit: traits "Is" = "Dml::Operation::Definition", "Is" =
//   // "Dml::Operation::UpdateObject"; properties "ID" (zero Guid), "Key" and "Patch" (Nil).
//   const Por::Construction::Unit* prototype = update.DefaultValue();
#pragma once

#include <string>

#include "enterprise/common/por/parser/unit_constructor.h"
#include "enterprise/common/por/plain_object.h"

namespace Dml::Operation {

using Por::Util::UnitConstructor;

// Appends a Nil unit made by the constructor's own factory at its position; returns the
// constructor after that step.
UnitConstructor AppendNil(const UnitConstructor& constructor);

// The root of every operation: the trait "Is" with its class name and the primary key "ID" (the
// all-zero Guid with the traits "Nil" and "PrimaryKey"). Each class of the family below adds its
// own "Is" trait and properties and offers the same three statics:
//   Construct(constructor): writes the class's content into the open Composite at the
//     constructor's position and returns the constructor after the last step. This is what the
//     registry holds under the class name.
//   GetDefinition(): the class's prototype unit, made on first use with the process-wide in-memory
//     factory and kept until the process ends. Any thread.
//   ClassName(): the class name, the value of its "Is" trait.
// An object is made with its class's default content over a factory (borrowed, must outlive it)
// and an error handler (borrowed; null means the throwing handler); its DefaultValue is the
// prototype. An object is used by one thread at a time.
class Definition : public Por::BaseObject {
 public:
  Definition(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  ~Definition() override = default;

  const Por::Construction::Unit* DefaultValue() override;

  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();

 protected:
  // The object over a unit that a derived class wrote.
  explicit Definition(const State& state) : Por::BaseObject(state) {}
};

// Creates one object ("Object").
class CreateObject : public Definition {
 public:
  CreateObject(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  const Por::Construction::Unit* DefaultValue() override;
  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();
};

// Changes the object of a key ("Key", "Patch").
class UpdateObject : public Definition {
 public:
  UpdateObject(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  const Por::Construction::Unit* DefaultValue() override;
  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();
};

// Deletes the object of a key ("Key").
class DeleteObject : public Definition {
 public:
  DeleteObject(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  const Por::Construction::Unit* DefaultValue() override;
  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();
};

// Changes every object that matches a pattern ("Pattern", "Patch").
class UpdateByPattern : public Definition {
 public:
  UpdateByPattern(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  const Por::Construction::Unit* DefaultValue() override;
  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();
};

// Deletes every object that matches a pattern ("Pattern", "Options").
class DeleteByPattern : public Definition {
 public:
  DeleteByPattern(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  const Por::Construction::Unit* DefaultValue() override;
  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();
};

// Stores an object, or updates the one stored under its key ("Object").
class StoreOrUpdate : public Definition {
 public:
  StoreOrUpdate(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  const Por::Construction::Unit* DefaultValue() override;
  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();
};

// Stores an object, or consolidates it with the one stored under its key ("Object").
class StoreOrConsolidate : public Definition {
 public:
  StoreOrConsolidate(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  const Por::Construction::Unit* DefaultValue() override;
  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();
};

// Creates an object unless one exists under its key ("Object").
class CreateIfNotExist : public Definition {
 public:
  CreateIfNotExist(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  const Por::Construction::Unit* DefaultValue() override;
  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();
};

// Consolidates an object with the one stored under its key, if there is one ("Object").
class ConsolidateIfExists : public Definition {
 public:
  ConsolidateIfExists(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  const Por::Construction::Unit* DefaultValue() override;
  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();
};

// A batch of operations ("Operations": an Array, empty by default).
class BatchOperation : public Definition {
 public:
  BatchOperation(const Por::Construction::UnitFactory& factory, Por::ErrorHandler* handler);
  const Por::Construction::Unit* DefaultValue() override;
  static UnitConstructor Construct(UnitConstructor constructor);
  static const Por::Construction::Unit* GetDefinition();
  static const std::u16string& ClassName();
};

}  // namespace Dml::Operation
