// Unit paths: escaping, the strict walk, lookups, and storing and removing units at a path.
#include "enterprise/common/por/path_utils.h"

#include "core/common/catalogue.h"
#include "core/common/text_match.h"
#include "core/common/utf.h"
#include "enterprise/common/por/array_utils.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/common/por/value_type.h"

namespace Por::Util {
namespace {

// Resolves and edits units by textual paths whose tokens are split at separators first and
// unescaped afterwards. Two readings exist side by side: WalkPath is strict, accepts dots only and
// throws on malformed text, while Lookup also takes carets and a path without a leading separator,
// and can answer null. Storing a unit combines them: the old unit is removed through lookups, then
// a strict walk creates the missing composites down to the parent. In lookups and in WalkPath the
// empty path stands for the root itself.
constexpr char kSource[] = "enterprise/common/por/path_utils";

constexpr char16_t kDot = u'.';
constexpr char16_t kCaret = u'^';

bool IsSeparator(char16_t c) { return c == kDot || c == kCaret; }

// Searching resumes behind the inserted text, so a replacement is never searched again. With "a.b"
// and "&d;" for the dot, the match at 1 gives "a&d;b" and the search goes on at 4.
void ReplaceAll(std::u16string& text, const std::u16string& from, const std::u16string& to) {
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

[[noreturn]] void RaisePathError(unsigned message, const char* function, uint32_t line,
                                 const std::u16string& path) {
  throw ModuleError(Por::Detail::MakeModuleError(
      ErrorCodes::GeneralFailure, message, Common::MakeLineTag(kSource, function, line), {path}));
}

// Unescaping happens here, on a token already cut out, so that an escaped dot becomes part of the
// name and cannot split the path.
NameKey TokenKey(const std::u16string& token) { return NameKey(UnescapePathToken(token).c_str()); }

// The end of the lookup token that starts at `begin`: its first character always belongs to it,
// a doubled separator is taken in as a pair, the first single separator ends it.
size_t LookupTokenEnd(const std::u16string& path, size_t begin) {
  size_t at = begin;
  while (at < path.size()) {
    if (IsSeparator(path[at])) {
      // Both characters must be the same separator. In "a..b.c" the pair at 1 is skipped and the
      // dot at 4 ends the token, which is "a..b" with its doubled dot kept.
      if (at + 1 < path.size() && path[at + 1] == path[at]) {
        at += 2;
        continue;
      }
      // At the token's first position a single separator is taken in as an ordinary character, so
      // the token is not empty there.
      if (at != begin) break;
    }
    ++at;
  }
  return at;
}

// One step of a lookup: the trait, element or property named by the token, or null.
const View::Unit* TakeStep(const View::Unit& unit, const std::u16string& token, bool trait) {
  // Comes before the look at the value kind because a unit of any kind can carry traits.
  if (trait) return &GetUniqueTraitByName(unit, TokenKey(token));
  switch (GetValueTypeIndex(unit)) {
    case ValueKind::Array: {
      uint64_t index = 0;
      // In an array the token is a decimal index; one that does not parse resolves to nothing
      // instead of throwing.
      if (!Common::ParseUInt64(index, token.c_str(), 10)) return nullptr;
      return GetConstArrayElement(unit, index);
    }
    case ValueKind::Composite: {
      const View::Property* property = FindConstProperty(unit, TokenKey(token));
      return property ? &property->Value() : nullptr;
    }
    default:
      return nullptr;
  }
}

// The flag is unnamed because this overload takes no trait steps; Lookup picks between the two by
// the constness of the unit.
Construction::Unit* TakeStep(Construction::Unit& unit, const std::u16string& token, bool) {
  switch (GetValueTypeIndex(unit)) {
    case ValueKind::Array: {
      uint64_t index = 0;
      if (!Common::ParseUInt64(index, token.c_str(), 10)) return nullptr;
      return GetArrayElement(unit, index);
    }
    case ValueKind::Composite: {
      Construction::Property* property = FindProperty(unit, TokenKey(token));
      return property ? &property->Value() : nullptr;
    }
    default:
      return nullptr;
  }
}

// In ".a.0" the dot at 0 is skipped and "a" ends at 2, then the dot at 2 is skipped and "0" ends
// at 4, the length. A null unit, given or reached on the way, ends the loop and is the result, and
// an empty path returns the unit it was given.
template <class UnitT>
UnitT* Lookup(const std::u16string& path, UnitT* unit, bool traitSteps) {
  size_t at = 0;
  while (unit != nullptr && at < path.size()) {
    bool trait = false;
    if (path[at] == kDot) {
      ++at;
    } else if (path[at] == kCaret) {
      // Without trait steps a caret still separates tokens, but the token after it is looked up
      // like one after a dot.
      trait = traitSteps;
      ++at;
    }
    size_t end = LookupTokenEnd(path, at);
    if (end == at) break;  // an empty token: a trailing separator
    unit = TakeStep(*unit, path.substr(at, end - at), trait);
    at = end;
  }
  return unit;
}

// Descends one composite per token and remembers the last token, under which the copy goes.
class PutUnitInLocationEx : public PathWalker {
 public:
  // The initializer of current_ reads root_, not the moved-from parameter, so root_ must stay
  // declared before current_.
  PutUnitInLocationEx(std::shared_ptr<Construction::Unit> root,
                      const Construction::UnitFactory& factory, const std::u16string& path)
      : root_(std::move(root)), factory_(factory), path_(path), current_(root_.get()) {}

  void OnProperty(const NameKey& token) override {
    // Runs one token behind the walk: each call descends into the previous token and only then
    // stores the new one. For ".a.b" the first call just keeps "a", and the second enters or
    // creates "a" and keeps "b", leaving the composite and the name under which the caller sets
    // the unit.
    if (pending_.Text()[0] != '\0') {
      if (!HasProperty(*current_, pending_)) {
        SetProperty(*current_, pending_, factory_.CreateComposite(), factory_);
      }
      current_ = &GetProperty(*current_, pending_).Value();
      // An existing value on the way is not replaced: a scalar or an array in the middle of the
      // path raises an error.
      if (!IsComposite(*current_)) RaiseNonComposite();
    }
    pending_ = token;
  }
  void OnEmptyPath() override {}

  Construction::Unit& Current() const { return *current_; }
  const NameKey& Pending() const { return pending_; }

 private:
  [[noreturn]] void RaiseNonComposite() const {
    std::u16string detail =
        Common::FormatMessage(Common::LookupMessage(Common::Msg::PorPathNonComposite),
                              {path_, Common::Utf8ToUtf16(pending_.Text())});
    std::u16string text =
        Common::FormatMessage(Common::LookupMessage(Common::Msg::PorInternalError), {detail});
    throw Common::Error(ErrorCodes::GeneralFailure, text,
                        Common::MakeLineTag(kSource, "OnProperty", 734));
  }

  // Shares ownership, so the tree that current_ points into lives as long as the walker.
  std::shared_ptr<Construction::Unit> root_;
  const Construction::UnitFactory& factory_;
  std::u16string path_;
  Construction::Unit* current_;
  NameKey pending_;
};

}  // namespace

// Turns "a.b^c" into "a&d;b&r;c", which holds no separator and so stays one token.
std::u16string EscapePathToken(const std::u16string& text) {
  std::u16string out = text;
  ReplaceAll(out, u".", u"&d;");
  ReplaceAll(out, u"^", u"&r;");
  return out;
}

std::u16string UnescapePathToken(const std::u16string& text) {
  std::u16string out = text;
  ReplaceAll(out, u"&d;", u".");
  ReplaceAll(out, u"&r;", u"^");
  return out;
}

// Adding the name "b.c" to ".a" gives ".a.b&d;c". Starting from an empty path yields the leading
// dot that WalkPath requires.
std::u16string AppendPathToken(const std::u16string& path, const NameKey& name) {
  return path + kDot + EscapePathToken(Common::Utf8ToUtf16(name.Text()));
}

void WalkPath(const std::u16string& path, PathWalker& walker) {
  if (path.empty()) {
    walker.OnEmptyPath();
    return;
  }
  if (path[0] != kDot) RaisePathError(Common::Msg::PorPathBadStart, "WalkPath", 463, path);
  if (path.size() == 1) RaisePathError(Common::Msg::PorPathEmptyToken, "WalkPath", 465, path);
  size_t separator = 0;
  for (;;) {
    size_t end = path.find(kDot, separator + 1);
    // The last token has no separator behind it, so its end is the length of the path. A separator
    // as the last character gives an end one smaller, which is how the next check tells them
    // apart.
    if (end == std::u16string::npos) end = path.size();
    if (end == path.size() - 1) {
      RaisePathError(Common::Msg::PorPathTrailingSeparator, "AdvanceAndUnescape", 445, path);
    }
    // Earlier tokens have already reached the walker when a trailing separator is found: ".a.b."
    // delivers "a" before it throws.
    walker.OnProperty(TokenKey(path.substr(separator + 1, end - separator - 1)));
    if (end == path.size()) return;
    separator = end;
  }
}

const View::Unit* FindUnitByPath(const std::u16string& path, const View::Unit* root) {
  return Lookup(path, root, true);
}

Construction::Unit* FindUnitByPath(const std::u16string& path, Construction::Unit* root) {
  return Lookup(path, root, false);
}

bool PathResolves(const std::u16string& path, const View::Unit* root) {
  return FindUnitByPath(path, root) != nullptr;
}

// Splits ".a^t" into the name "t" and the path ".a" with isTrait set to true. Without a separator
// the whole text becomes the name and the path becomes empty. isTrait is written only when a
// separator was found, so callers that read it should initialize it.
NameKey SplitLastPathToken(std::u16string& path, bool* isTrait) {
  if (path.empty() || (path.size() == 1 && IsSeparator(path[0]))) return NameKey();
  // A trailing separator stays part of the last token.
  size_t at = path.size() - 1;
  if (IsSeparator(path[at])) --at;
  for (;;) {
    if (IsSeparator(path[at])) {
      // A doubled separator belongs to the name and is stepped over as a pair: "x.a..b" splits at
      // the dot at 1 into "x" and "a..b".
      if (at > 0 && path[at - 1] == path[at]) {
        if (at < 2) break;
        at -= 2;
        continue;
      }
      NameKey name = TokenKey(path.substr(at + 1));
      if (isTrait) *isTrait = path[at] == kCaret;
      path.resize(at);
      return name;
    }
    if (at == 0) break;
    --at;
  }
  NameKey name = TokenKey(path);
  path.clear();
  return name;
}

Construction::Unit* CheckBranchValidity(Construction::Unit* unit, const std::u16string& path) {
  if (unit != nullptr) return unit;
  throw ModuleError(Por::Detail::MakeModuleError(
      ErrorCodes::BranchMissing, Common::Msg::PorBranchNotFound,
      Common::MakeLineTag(kSource, "CheckBranchValidity", 332), {path}));
}

void RemoveUnitInLocation(Construction::Unit* root, const std::u16string& path) {
  // A path that leads nowhere is not an error, so removing twice is harmless.
  if (FindUnitByPath(path, root) == nullptr) return;
  std::u16string parent = path;
  NameKey name = SplitLastPathToken(parent, nullptr);
  // An empty name comes from a path that is empty or a lone separator; that means the root, which
  // cannot be removed from a parent.
  if (name.Text()[0] == '\0') return;
  DeletePropertyByName(*CheckBranchValidity(FindUnitByPath(parent, root), parent), name);
}

std::shared_ptr<Construction::Unit> PutUnitInLocation(std::shared_ptr<Construction::Unit> root,
                                                      const View::Unit& unit,
                                                      const std::u16string& path,
                                                      const Construction::UnitFactory& factory) {
  // Copied first: `unit` may lie inside the part of the tree that is replaced.
  std::unique_ptr<Construction::Unit> copy = CopyUnit(unit, factory);
  // The copy becomes the new root, and the tree passed in is not changed.
  if (path.empty()) return std::shared_ptr<Construction::Unit>(std::move(copy));
  if (root) {
    RemoveUnitInLocation(root.get(), path);
  } else {
    // The new root is reachable only through the return value, so a caller that passes null has to
    // keep the result.
    root = std::shared_ptr<Construction::Unit>(factory.CreateComposite());
  }
  PutUnitInLocationEx walker(root, factory, path);
  WalkPath(path, walker);
  // The walk stops one level short, with the last token still pending, and the copy is set there
  // as the final step.
  SetProperty(walker.Current(), walker.Pending(), std::move(copy), factory);
  return root;
}

}  // namespace Por::Util
