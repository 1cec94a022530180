// Pattern matching: the process-wide table of operator keywords and the recursive match.
#include "enterprise/common/por/unit_match.h"

#include <cstring>
#include <string>

#include "core/common/catalogue.h"
#include "core/common/text_match.h"
#include "core/common/utf.h"
#include "enterprise/common/por/array_utils.h"
#include "enterprise/common/por/const_data_accessor.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/unit_compare.h"
#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/units_equal.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/common/por/value_access.h"
#include "enterprise/common/por/value_type.h"

namespace Por {
namespace {

// Decides whether one unit satisfies another, where the second is a template that may carry
// operators as traits. MatchPattern hands both units to Match, which settles the kind first, then
// runs each trait of the pattern through GetPatternByName and the operator it returns, and for a
// composite finally walks the pattern's properties. Not, Or and the property walk call Match
// again, so nested patterns follow the same path. The walkers report through a public result
// field, and the value their Process returns only says whether to stop. The names and the operator
// table are constant, so matches share no changing state.
constexpr char kSource[] = "enterprise/common/por/unit_match";

using Operator = bool (*)(const View::Unit& object, const View::Unit& operand);

// The trait names the operators look for, made once rather than per match.
const NameKey kIsName("Is");
const NameKey kPrimaryKeyName("PrimaryKey");
const NameKey kForeignKeyName("ForeignKey");
const NameKey kSourceName("Source");
// This name has two roles: as a trait of a pattern it selects the operator that accepts
// everything, and as a trait of the operand of "Source" it lifts the demand for a particular
// value.
const NameKey kAnyValueName("AnyValue");

// Declared ahead of its definition because Not, OrMatcher and SourcePropertyMatcher call back into
// it. The recursion goes as deep as the pattern nests.
bool Match(const View::Unit& object, const View::Unit& pattern);

// Function and line are passed in as fixed values and end up in the error's origin, which the
// tests compare, so they must stay as they are when code around a call moves.
[[noreturn]] void RaiseStructureMismatch(const char* function, uint32_t line) {
  throw ModuleError(Detail::MakeModuleError(ErrorCodes::PatternNotApplicable,
                                            Common::Msg::PorStructureMismatch,
                                            Common::MakeLineTag(kSource, function, line)));
}

bool IsString(const View::Unit& unit) {
  return Util::GetValueTypeIndex(unit) == Util::ValueKind::String;
}

// The text of a String unit (any other kind raises the type mismatch).
const StringValue& TextOf(const View::Unit& unit) {
  using Getter = Util::Detail::UnitValueGetter<StringValue, Util::Detail::ComplexValueTag,
                                               Util::TypeMismatchHandlers::Throw<StringValue>>;
  Getter getter;
  View::Detail::UnitVisitorAdaptor<Getter> adaptor(getter);
  unit.Accept(adaptor);
  return *getter.GetResult();
}

// The ordering operators compare values only: an object's own traits (a key marker, say) must
// not make an equal value greater.
bool SameKindCompare(const View::Unit& object, const View::Unit& operand, int32_t low,
                     int32_t high) {
  // Different kinds have no order here, so every ordering operator fails on them: DWord 9 is not
  // Greater than QWord 1.
  if (!Util::SameType(object, operand)) return false;
  int32_t order = Util::CompareValues(object, operand);
  // The accepted orders form a closed range over -1, 0 and 1. GreaterEqual passes 0 to 1, so 5
  // against 5 (order 0) holds and 4 against 5 (order -1) does not.
  return order >= low && order <= high;
}

bool AnyValue(const View::Unit&, const View::Unit&) { return true; }

// Both ends are inclusive: with From 1 and To 3, the value 3 compares 0 to the upper end and
// passes, while 0 compares -1 to the lower end and fails.
bool ValidateBetweenPattern(const View::Unit& object, const View::Unit& range) {
  ConstDataAccessor bounds(range);
  const View::Unit& to = bounds.MapElement("To").Get();
  const View::Unit& from = bounds.MapElement("From").Get();
  // The bounds are checked against each other before the object is looked at, so mixed bounds
  // raise an error whatever the object is. An object of another kind than two agreeing bounds
  // merely fails to match.
  if (!Util::SameType(from, to)) {
    throw ModuleError(
        Detail::MakeModuleError(ErrorCodes::PatternNotApplicable, Common::Msg::PorRangeCheckFailed,
                                Common::MakeLineTag(kSource, "ValidateBetweenPattern", 60)));
  }
  if (!Util::SameType(object, to)) return false;
  if (Util::CompareValues(object, from) == -1) return false;
  return Util::CompareValues(object, to) != 1;
}

bool EqualValue(const View::Unit& o, const View::Unit& v) { return Util::ValuesEqual(o, v); }
bool Greater(const View::Unit& o, const View::Unit& v) { return SameKindCompare(o, v, 1, 1); }
bool GreaterEqual(const View::Unit& o, const View::Unit& v) { return SameKindCompare(o, v, 0, 1); }
bool Less(const View::Unit& o, const View::Unit& v) { return SameKindCompare(o, v, -1, -1); }
bool LessEqual(const View::Unit& o, const View::Unit& v) { return SameKindCompare(o, v, -1, 0); }
// Here the object is the array and the operand the element sought; In and ValueIn swap the
// arguments. The Unit forms also compare the traits of the elements, the Value forms ignore them.
bool IncludedInArray(const View::Unit& o, const View::Unit& v) { return ArrayContainsUnit(o, v); }
bool ValueIncludedInArray(const View::Unit& o, const View::Unit& v) {
  return ArrayContainsValue(o, v);
}
bool In(const View::Unit& o, const View::Unit& v) { return ArrayContainsUnit(v, o); }
bool ValueIn(const View::Unit& o, const View::Unit& v) { return ArrayContainsValue(v, o); }
bool Is(const View::Unit& o, const View::Unit& v) { return Util::HasTraitWithValue(o, kIsName, v); }
// Negates a complete match, kind test included: on a DWord object, an operand that is a plain
// QWord makes this true. A plain Nil operand matches everything, so its negation is false for
// every object. Errors from the inner match pass through.
bool Not(const View::Unit& o, const View::Unit& v) { return !Match(o, v); }
bool PrimaryKey(const View::Unit& o, const View::Unit& v) {
  return Util::HasTraitWithValue(o, kPrimaryKeyName, v);
}
bool ForeignKey(const View::Unit& o, const View::Unit& v) {
  return Util::HasTraitWithValue(o, kForeignKeyName, v);
}
bool Source(const View::Unit& o, const View::Unit& v) {
  // With the marker on the operand only the presence of the trait counts, so an object with Source
  // "s" passes, and one without the trait still fails.
  if (Util::HasTrait(v, kAnyValueName)) return Util::HasTrait(o, kSourceName);
  return Util::HasTraitWithValue(o, kSourceName, v);
}

// Stops at the first alternative that the object matches.
class OrMatcher : public ItemProcessor<const View::Unit> {
 public:
  explicit OrMatcher(const View::Unit& object) : object_(object) {}
  bool Process(const View::Unit& alternative) override {
    // The assignment is also the return value: a match is recorded and ends the walk in one step,
    // and a miss leaves false and goes on.
    return result = Match(object_, alternative);
  }
  bool result = false;

 private:
  const View::Unit& object_;
};

bool Or(const View::Unit& o, const View::Unit& v) {
  // Without alternatives there is nothing to restrict, so the operator holds. An operand that is
  // no array counts as size 0 and lands here too.
  if (GetArraySize(v) == 0) return true;
  OrMatcher matcher(o);
  ForEachArrayElement(v, matcher);
  return matcher.result;
}

// The first String element that matches the LIKE pattern; other kinds are skipped.
class ArrayElementsLikeMatcher : public ItemProcessor<const View::Unit> {
 public:
  explicit ArrayElementsLikeMatcher(StringValue pattern) : pattern_(std::move(pattern)) {}
  bool Process(const View::Unit& element) override {
    // Returning false here means "go on", not "no match". For the elements 1, "xyz" and "abc" with
    // the pattern "a%", the number is skipped, "xyz" fails and "abc" ends the walk with true.
    if (!IsString(element)) return false;
    return result = Common::MatchLike(TextOf(element), pattern_, u'%', u'_');
  }
  bool result = false;

 private:
  StringValue pattern_;
};

bool ValidateLikePattern(const View::Unit& o, const View::Unit& v) {
  // The operand is checked before the object, so an operand of the wrong kind raises an error even
  // when the object could not match anyway.
  if (!IsString(v)) RaiseStructureMismatch("ValidateLikePattern", 144);
  // Only a searchable array is searched by element; any other array falls through to the String
  // test below and fails quietly.
  if (Util::IsSearchableArray(o)) {
    ArrayElementsLikeMatcher matcher(TextOf(v));
    ForEachArrayElement(o, matcher);
    return matcher.result;
  }
  if (!IsString(o)) return false;
  return Common::MatchLike(TextOf(o), TextOf(v), u'%', u'_');
}

bool DirectRelativePattern(const View::Unit& o, const View::Unit& v) {
  if (!IsString(v)) RaiseStructureMismatch("DirectRelativePattern", 201);
  if (!IsString(o)) return false;
  const StringValue& text = TextOf(o);
  const StringValue& prefix = TextOf(v);
  // A plain prefix test with no regard to separators: "abc" and "abcd" both pass for the prefix
  // "abc", and "ab" is too short.
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The first element of the object that the operand array holds by value.
class ArrayElementsMatcher : public ItemProcessor<const View::Unit> {
 public:
  explicit ArrayElementsMatcher(const View::Unit& operand) : operand_(operand) {}
  bool Process(const View::Unit& element) override {
    return result = ArrayContainsValue(operand_, element);
  }
  bool result = false;

 private:
  const View::Unit& operand_;
};

bool HasIntersectionPattern(const View::Unit& o, const View::Unit& v) {
  // Unlike the text operators, this one raises an error for an unfit object as well as for an
  // unfit operand.
  if (!Util::IsArray(o)) RaiseStructureMismatch("HasIntersectionPattern", 264);
  if (!Util::IsArray(v)) RaiseStructureMismatch("HasIntersectionPattern", 267);
  ArrayElementsMatcher matcher(v);
  ForEachArrayElement(o, matcher);
  return matcher.result;
}

// The first two bytes of a name (a NUL ends it early), which tell nearly all keywords apart.
constexpr uint16_t Lead(const char* name) {
  const auto first = static_cast<unsigned char>(name[0]);
  // The first byte is the low one: "Is" gives 0x7349 and "I" alone 0x0049. An empty name returns 0
  // without reading past its terminator.
  return static_cast<uint16_t>(first == 0 ? 0 : first | static_cast<unsigned char>(name[1]) << 8);
}

struct PatternOperator {
  // The lead is derived from the name in the constructor, so the two cannot drift apart; in the
  // constexpr table it is worked out at compile time.
  constexpr PatternOperator(const char* n, Operator a) : name(n), lead(Lead(n)), apply(a) {}
  const char* name;
  uint16_t lead;
  Operator apply;
};

// Row order has no effect on the result, since a row is taken only when its whole name is equal. A
// new operator needs its function and a row here.
constexpr PatternOperator kPatternOperators[] = {
    {"AnyValue", &AnyValue},
    {"Between", &ValidateBetweenPattern},
    {"EqualValue", &EqualValue},
    {"Greater", &Greater},
    {"GreaterEqual", &GreaterEqual},
    {"IncludedInArray", &IncludedInArray},
    {"ValueIncludedInArray", &ValueIncludedInArray},
    {"In", &In},
    {"ValueIn", &ValueIn},
    {"Is", &Is},
    {"Less", &Less},
    {"LessEqual", &LessEqual},
    {"Like", &ValidateLikePattern},
    {"Not", &Not},
    {"Or", &Or},
    {"Source", &Source},
    {"PrimaryKey", &PrimaryKey},
    {"ForeignKey", &ForeignKey},
    {"DirectRelative", &DirectRelativePattern},
    {"HasIntersection", &HasIntersectionPattern},
};

// One match asks for an operator per pattern trait: the few keywords are scanned by their first
// two bytes, and only a keyword that starts alike is compared whole.
Operator GetPatternByName(const NameKey& name) {
  const char* text = name.Text();
  const uint16_t lead = Lead(text);
  for (const PatternOperator& op : kPatternOperators) {
    // The lead alone is not enough: "In" and "IncludedInArray" share it, as do "Less" and
    // "LessEqual". The full comparison is case-sensitive.
    if (op.lead == lead && std::strcmp(op.name, text) == 0) return op.apply;
  }
  throw ModuleError(Detail::MakeModuleError(
      ErrorCodes::PatternNotApplicable, Common::Msg::PorTraitNotRegistered,
      Common::MakeLineTag(kSource, "GetPatternByName", 312), {Common::Utf8ToUtf16(name.Text())}));
}

// Applies the pattern's traits as operators until the first that fails.
class PatternTraitProcessor : public ItemProcessor<const View::Trait> {
 public:
  explicit PatternTraitProcessor(const View::Unit& object) : object_(object) {}
  bool Process(const View::Trait& trait) override {
    // An unknown keyword throws here, but only when the walk reaches it; traits behind a failed
    // operator are not looked up.
    result = GetPatternByName(trait.Name())(object_, trait.Value());
    return !result;
  }
  // Starts true so that a pattern without traits passes this stage.
  bool result = true;

 private:
  const View::Unit& object_;
};

// One property of the object against the pattern property of its name.
class SourcePropertyMatcher : public ItemProcessor<const View::Property> {
 public:
  explicit SourcePropertyMatcher(const View::Unit& pattern) : pattern_(pattern) {}
  bool Process(const View::Property& property) override {
    result = Match(property.Value(), pattern_);
    // Ends the search whether or not the value matched; the verdict travels in result.
    return true;
  }
  bool result = false;

 private:
  const View::Unit& pattern_;
};

// Every pattern property must be on the object and match; stops at the first that does not.
class PatternPropertyMatcher : public ItemProcessor<const View::Property> {
 public:
  explicit PatternPropertyMatcher(const View::CompositeValue& object) : object_(object) {}
  bool Process(const View::Property& pattern) override {
    SourcePropertyMatcher matcher(pattern.Value());
    // A missing property fails even where the pattern asks for a plain Nil, which accepts a value
    // of any kind but still needs the property to be there.
    result = object_.Find(pattern.Name(), matcher) && matcher.result;
    return !result;
  }
  bool result = true;

 private:
  const View::CompositeValue& object_;
};

// Second half of a double dispatch: PatternVisitor opens the pattern as a composite, then this
// visitor opens the object. Result stays false if the object turns out to be something else.
class CompositeSourceVisitor : public View::NullVisitor {
 public:
  explicit CompositeSourceVisitor(const View::CompositeValue& pattern) : pattern_(pattern) {}
  using View::NullVisitor::Visit;
  void Visit(const View::CompositeValue& object) override {
    PatternPropertyMatcher matcher(object);
    pattern_.ForEach(matcher);
    result = matcher.result;
  }
  bool result = false;

 private:
  const View::CompositeValue& pattern_;
};

class PatternVisitor : public View::NullVisitor {
 public:
  explicit PatternVisitor(const View::Unit& object) : object_(object) {}
  using View::NullVisitor::Visit;
  void Visit(const View::CompositeValue& pattern) override {
    CompositeSourceVisitor visitor(pattern);
    object_.Accept(visitor);
    result = visitor.result;
  }
  bool result = false;

 private:
  const View::Unit& object_;
};

bool Match(const View::Unit& object, const View::Unit& pattern) {
  const bool hasTraits = Util::HasTraits(pattern);
  const Util::ValueTypeIndex kind = Util::GetValueTypeIndex(pattern);
  // The wildcard must come before the kind test, which would otherwise limit it to Nil objects. A
  // Nil with traits is no wildcard and goes through the kind test.
  if (!hasTraits && kind == Util::ValueKind::Nil) return true;
  // Applies to operator patterns too, so the unit that carries an operator must have the object's
  // kind even though its own value is not compared.
  if (Util::GetValueTypeIndex(object) != kind) return false;
  const bool composite = kind == Util::ValueKind::Composite;
  bool result;
  // A composite without traits comes here as well: the empty walk yields true and leaves the
  // verdict to the property check, where extra properties of the object do no harm.
  if (hasTraits || composite) {
    PatternTraitProcessor operators(object);
    pattern.Traits().ForEach(operators);
    result = operators.result;
  } else {
    result = Util::ValuesEqual(object, pattern);
  }
  // For other kinds the verdict is final. A composite whose operators failed skips its properties,
  // so an unknown keyword nested in them raises nothing.
  if (!result || !composite) return result;
  PatternVisitor properties(object);
  pattern.Accept(properties);
  return properties.result;
}

}  // namespace

namespace Util {

bool MatchPattern(const View::Unit& object, const View::Unit& pattern) {
  return Match(object, pattern);
}

}  // namespace Util
}  // namespace Por
