// Unit references: resolving, copying, making children and storing units through a shared root.
#include "enterprise/common/por/const_unit.h"

#include <string>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/path_utils.h"
#include "platform/unitra/unitra.h"

namespace Por {
namespace {

// References pair a shared root slot with a textual path and look the path up anew on each access,
// so they follow whatever root the slot holds at that moment. UnitRef carries two slots for one
// tree, one typed for viewing and one for construction: NewComposite fills both, Child hands both
// on with a longer path, and Put writes both so that they stay on the same root. Resolve raises
// where nothing is found, while GetUnitPtr returns an empty pointer.
constexpr char kSource[] = "enterprise/common/por/const_unit";

[[noreturn]] void UnitMissingPropertyAccess(const std::u16string& path) {
  throw Common::Error(
      ErrorCodes::GeneralFailure,
      Common::FormatMessage(Common::LookupMessage(Common::Msg::PorPropertyPathAccess), {path}),
      Common::MakeLineTag(kSource, "UnitMissingPropertyAccess", 89));
}

// Only checks the strict form of a path.
class PathChecker : public Util::PathWalker {
 public:
  // Both callbacks do nothing because Child runs the walk only for the error it raises on a
  // malformed path.
  void OnProperty(const NameKey&) override {}
  void OnEmptyPath() override {}
};

}  // namespace

ConstUnitRef::ConstUnitRef(ViewSlot slot, std::u16string path,
                           const Construction::UnitFactory* factory)
    : viewSlot_(std::move(slot)), path_(std::move(path)), factory_(factory) {}

bool ConstUnitRef::IsValid() const {
  // Two levels are tested: the outer pointer is the slot, the inner one the root, and a slot may
  // exist without a root.
  return viewSlot_ && *viewSlot_ && Util::PathResolves(path_, viewSlot_->get());
}

const View::Unit& ConstUnitRef::Resolve() const {
  const View::Unit* unit = viewSlot_ ? Util::FindUnitByPath(path_, viewSlot_->get()) : nullptr;
  if (unit == nullptr) UnitMissingPropertyAccess(path_);
  return *unit;
}

std::shared_ptr<const View::Unit> ConstUnitRef::GetUnitPtr() const {
  if (!viewSlot_ || !*viewSlot_) return nullptr;
  // This copy of the root pointer keeps the tree alive even if a later Put replaces the root in
  // the slot.
  std::shared_ptr<const View::Unit> root = *viewSlot_;
  const View::Unit* unit = Util::FindUnitByPath(path_, root.get());
  if (unit == nullptr) return nullptr;
  // The aliasing constructor shares ownership of the root while pointing at the inner unit, which
  // is not owned by a shared_ptr itself.
  return std::shared_ptr<const View::Unit>(root, unit);
}

std::unique_ptr<Construction::Unit> ConstUnitRef::Clone() const {
  // Past this test the path is checked ahead of the factory, so a reference with a dead path and
  // no factory reports the path.
  if (!viewSlot_ || !*viewSlot_) return nullptr;
  const View::Unit& unit = Resolve();
  return Util::CopyUnit(unit, CheckedFactory("Clone", __LINE__));
}

const Construction::UnitFactory& ConstUnitRef::CheckedFactory(const char* function,
                                                              uint32_t line) const {
  // A reference used only for reading may have a null factory, so the check waits until one is
  // needed.
  if (factory_ == nullptr) {
    throw ModuleError(Detail::MakeModuleError(ErrorCodes::GeneralFailure,
                                              Common::Msg::PorUninitializedObject,
                                              Common::MakeLineTag(kSource, function, line)));
  }
  return *factory_;
}

UnitRef::UnitRef(ViewSlot viewSlot, ConstructionSlot constructionSlot, std::u16string path,
                 const Construction::UnitFactory* factory)
    : ConstUnitRef(std::move(viewSlot), std::move(path), factory),
      constructionSlot_(std::move(constructionSlot)) {}

UnitRef UnitRef::NewComposite(const char* name, const Construction::UnitFactory* callerFactory,
                              intptr_t reserved) {
  Construction::UnitFactory* factory = nullptr;
  GetPorViewUnitFactory(&factory, name, callerFactory, reserved);
  if (factory == nullptr) {
    throw ModuleError(
        Detail::MakeModuleError(ErrorCodes::GeneralFailure, Common::Msg::PorNoViewUnitFactory,
                                Common::MakeLineTag(kSource, "NewComposite", __LINE__)));
  }
  std::shared_ptr<Construction::Unit> root(factory->CreateComposite());
  // Both slots share ownership of one composite, so a change made through the construction side is
  // seen by the view side.
  return UnitRef(std::make_shared<std::shared_ptr<const View::Unit>>(root),
                 std::make_shared<std::shared_ptr<Construction::Unit>>(root), u"", factory);
}

UnitRef UnitRef::Child(const char* name) const {
  std::u16string text = Common::MakeU16String(name);
  std::u16string path;
  // A spelled path is appended unescaped, and '^' gets a '.' in front: below ".outer", ".x" gives
  // ".outer.x" and "^t" gives ".outer.^t".
  if (!text.empty() && (text[0] == u'.' || text[0] == u'^')) {
    path = text[0] == u'.' ? path_ + text : path_ + u"." + text;
  } else {
    // A plain name stays one token: "a.b" below ".outer" becomes ".outer.a&d;b".
    path = Util::AppendPathToken(path_, NameKey(text.c_str()));
  }
  PathChecker checker;
  // Only the form is checked; the unit need not exist yet, since Put may create it.
  Util::WalkPath(path, checker);
  return UnitRef(viewSlot_, constructionSlot_, std::move(path), factory_);
}

// Hides the base version instead of overriding it, so the static type of the reference decides
// which slot is searched.
Construction::Unit& UnitRef::Resolve() const {
  Construction::Unit* unit =
      constructionSlot_ ? Util::FindUnitByPath(path_, constructionSlot_->get()) : nullptr;
  if (unit == nullptr) UnitMissingPropertyAccess(path_);
  return *unit;
}

std::shared_ptr<Construction::Unit> UnitRef::GetUnitPtr() const {
  if (!constructionSlot_ || !*constructionSlot_ || !IsValid()) return nullptr;
  std::shared_ptr<Construction::Unit> root = *constructionSlot_;
  // The construction lookup reads '^' as a separator, so it may still find nothing.
  Construction::Unit* unit = Util::FindUnitByPath(path_, root.get());
  if (unit == nullptr) return nullptr;
  return std::shared_ptr<Construction::Unit>(root, unit);
}

void UnitRef::Put(std::unique_ptr<Construction::Unit> unit) {
  if (!unit) {
    throw ModuleError(Detail::MakeModuleError(ErrorCodes::NullUnit, Common::Msg::PorNullUnit,
                                              Common::MakeLineTag(kSource, "Put", __LINE__)));
  }
  // The new root is built in a local, and the slots are assigned only after everything that can
  // raise has returned.
  std::shared_ptr<Construction::Unit> root;
  if (path_.empty()) {
    root = std::move(unit);
  } else {
    root =
        Util::PutUnitInLocation(*constructionSlot_, *unit, path_, CheckedFactory("Put", __LINE__));
  }
  *constructionSlot_ = root;
  *viewSlot_ = std::move(root);
}

}  // namespace Por
