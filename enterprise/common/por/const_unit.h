// Unit references: a shared root slot plus a unit path, resolved only when asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "enterprise/common/por/unit_factory.h"

namespace Por {

// Reads the unit at a path below a shared root. Copies share the root slot: a root replaced
// through any reference made from the same one is seen by all of them. The factory is borrowed
// and never released; it must outlive the reference. No lock guards the slot or its tree: a
// reference and its tree are used by one thread at a time.
class ConstUnitRef {
 public:
  // A slot holding the root (shared by every reference made from one another).
  using ViewSlot = std::shared_ptr<std::shared_ptr<const View::Unit>>;

  // `path` is read as a lookup path (trait steps allowed).
  ConstUnitRef(ViewSlot slot, std::u16string path, const Construction::UnitFactory* factory);

  // The slot holds a root and the path leads to a unit. Errors of trait and index steps pass.
  bool IsValid() const;
  // The unit at the path, borrowed from the tree; none raises 0xfa0001 naming the path.
  const View::Unit& Resolve() const;
  // The unit at the path, keeping the root it lies in alive; empty when the slot holds no root
  // or the path leads nowhere.
  std::shared_ptr<const View::Unit> GetUnitPtr() const;
  // A deep copy of the unit at the path made with the reference's factory; empty when the slot
  // holds no root. A path that leads nowhere raises like Resolve.
  std::unique_ptr<Construction::Unit> Clone() const;
  const Construction::UnitFactory* Factory() const { return factory_; }
  const std::u16string& Path() const { return path_; }

 protected:
  const Construction::UnitFactory& CheckedFactory(const char* function, uint32_t line) const;

  ViewSlot viewSlot_;
  std::u16string path_;
  const Construction::UnitFactory* factory_;
};

// A reference that can also change its tree and make it. Same sharing and threading as
// ConstUnitRef.
class UnitRef : public ConstUnitRef {
 public:
  using ConstructionSlot = std::shared_ptr<std::shared_ptr<Construction::Unit>>;

  // A reference to a new empty composite root, made with the factory that the unit library
  // hands out for the three arguments. No factory from the library raises 0xfa0001.
  static UnitRef NewComposite(const char* name, const Construction::UnitFactory* callerFactory,
                              intptr_t reserved);

  UnitRef(const UnitRef& other) = default;
  UnitRef& operator=(const UnitRef& other) = default;

  // The property `name` below this reference (its '.' and '^' escaped), or, for a name starting
  // with '.' or '^', the relative path it spells. A null name, or one that would make an invalid
  // path, raises the path error (0xfa0001).
  UnitRef Child(const char* name) const;
  // The unit at the path, borrowed (no trait steps); none raises 0xfa0001 naming the path.
  Construction::Unit& Resolve() const;
  // The unit at the path, keeping the root alive; empty when there is no root or the path leads
  // nowhere. Errors of trait and index steps pass, as in IsValid.
  std::shared_ptr<Construction::Unit> GetUnitPtr() const;
  // Stores `unit` at the path: the empty path makes it the root of every reference sharing the
  // slot, any other path stores a copy there (creating the composites on the way) and destroys
  // `unit`. A null unit raises 0xfa000b. When it raises, the slot keeps its root.
  void Put(std::unique_ptr<Construction::Unit> unit);

 private:
  UnitRef(ViewSlot viewSlot, ConstructionSlot constructionSlot, std::u16string path,
          const Construction::UnitFactory* factory);

  ConstructionSlot constructionSlot_;
};

}  // namespace Por
