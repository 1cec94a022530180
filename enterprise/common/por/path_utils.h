// Unit paths: names escaped inside path texts, the strict walk of a path's tokens, the lookup of
// the unit at a path, and storing or removing the unit at a path.
#pragma once

#include <memory>
#include <string>

#include "core/common/noncopyable.h"
#include "enterprise/common/por/unit_factory.h"

namespace Por::Util {

// A path is ".name.name..." from a root; the empty path is the root itself. Inside a name '.'
// is written "&d;" and '^' "&r;". Lookups also take '^' as a separator naming a trait, a leading
// separator is optional there, and a doubled separator stays inside the token. All functions run
// on the caller's thread and need the tree unchanged by others during the call.

// Every '.' as "&d;", then every '^' as "&r;" ('&' itself is not escaped).
std::u16string EscapePathToken(const std::u16string& text);
// Every "&d;" as '.', then every "&r;" as '^'.
std::u16string UnescapePathToken(const std::u16string& text);
// `path` + "." + the escaped name.
std::u16string AppendPathToken(const std::u16string& path, const NameKey& name);

// Receives the tokens of WalkPath, unescaped, as keys that own their text.
class PathWalker : private Common::NonCopyable {
 public:
  virtual ~PathWalker() = default;
  virtual void OnProperty(const NameKey& token) = 0;
  // Called instead of any token for the empty path.
  virtual void OnEmptyPath() = 0;
};

// Checks the strict form and hands the tokens to the walker in order. A path that does not start
// with '.', the path "." and a path ending in '.' raise Por::ModuleError 0xfa0001 (tokens before
// a trailing '.' have been delivered by then). Two adjacent dots give an empty token.
void WalkPath(const std::u16string& path, PathWalker& walker);

// The unit at the path below `root` (borrowed from the tree), or null: a missing property, an
// index that is no number, a step into a unit of another kind, or a null root. Trait steps raise
// the unique-trait errors, indices past the end the out-of-range error.
const View::Unit* FindUnitByPath(const std::u16string& path, const View::Unit* root);
// The same without trait steps ('^' only separates).
Construction::Unit* FindUnitByPath(const std::u16string& path, Construction::Unit* root);
// True when the view lookup finds a unit.
bool PathResolves(const std::u16string& path, const View::Unit* root);

// Cuts the last token with its separator off `path` and returns it unescaped; `isTrait` (when
// given) tells whether that separator was '^'. "", "." and "^" give the empty name, unchanged.
NameKey SplitLastPathToken(std::u16string& path, bool* isTrait);

// `unit` when set; null raises Por::ModuleError 0xfa001b naming `path`.
Construction::Unit* CheckBranchValidity(Construction::Unit* unit, const std::u16string& path);

// Removes the property at the path when the path leads to one. A parent that does not resolve
// raises 0xfa001b, a parent that is no composite the type mismatch.
void RemoveUnitInLocation(Construction::Unit* root, const std::u16string& path);

// Stores a copy of `unit` (made with `factory`) at the path, replacing what was there and
// creating empty composites on the way; an empty `root` becomes a new composite. The empty path
// returns a new root holding the copy and leaves `root` alone. A unit on the way that is no
// composite raises 0xfa0001; there is no rollback of composites made or a unit removed before.
std::shared_ptr<Construction::Unit> PutUnitInLocation(std::shared_ptr<Construction::Unit> root,
                                                      const View::Unit& unit,
                                                      const std::u16string& path,
                                                      const Construction::UnitFactory& factory);

}  // namespace Por::Util
