// Type-mismatch visitors and the typed value getters and setters.
#include "enterprise/common/por/type_mismatch_visitors.h"

#include <gtest/gtest.h>

#include <string>

#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/value_access.h"

namespace Por {
namespace {

using namespace Testing;

// Runs `f` and returns the plain Common::Error it raised; fails when it raised a ModuleError.
template <class F>
Common::Error PlainErrorOf(F f) {
  // Handlers are tried in order, so the ModuleError one stands first: a ModuleError that also
  // counts as a Common::Error would otherwise be returned as if it had been raised plain.
  try {
    f();
  } catch (const ModuleError&) {
    // A non-fatal failure, because FAIL() cannot be used in a function that returns a value.
    // Control then leaves the try block, so a ModuleError also records "nothing raised" and yields
    // the default error.
    ADD_FAILURE() << "raised as ModuleError";
  } catch (const Common::Error& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return Common::Error();
}

TEST(TypeMismatchVisitorTest, CompositeVisitorAcceptsOnlyComposites) {
  UnitPtr text = Str(u"s");
  Construction::CompositeVisitor visitor;
  const Common::Error e = PlainErrorOf([&] { text->Accept(visitor); });
  EXPECT_EQ(e.GetCode(), 0xfa000au);
  // The expected kind comes first, then the visited one: the visitor was built for a composite and
  // met a string.
  EXPECT_EQ(MessageOf(e), MismatchText("composite", "string"));
  EXPECT_EQ(e.GetRecord()->kind->GetNumberParam(e.GetRecord(), "TraceLevel"), 1u);

  UnitPtr composite = Composite();
  // The composite overload is overridden with an empty body, so the same visitor that raised above
  // returns quietly here.
  EXPECT_NO_THROW(composite->Accept(visitor));
}

TEST(TypeMismatchVisitorTest, ArrayVisitorsAcceptOnlyArrays) {
  Construction::ArrayVisitor builder;
  UnitPtr array = Array();
  EXPECT_NO_THROW(array->Accept(builder));
  UnitPtr number = DWord(1);
  EXPECT_EQ(MessageOf(PlainErrorOf([&] { number->Accept(builder); })),
            MismatchText("array", "dword"));

  // The reader's array overload is pure virtual, unlike the builder's, so a derived type is
  // needed. Declaring one Visit hides the inherited overloads by name; the using-declaration keeps
  // them visible.
  struct Counting : View::ArrayVisitor {
    using View::ArrayVisitor::Visit;
    void Visit(const View::ArrayValue& v) override { size = v.Size(); }
    // Starts at a value no array here has, so reading 2 afterwards proves that the override ran.
    uint64_t size = 99;
  } reader;
  Array(Nil(), Nil())->Accept(reader);
  EXPECT_EQ(reader.size, 2u);
  UnitPtr composite = Composite();
  EXPECT_EQ(MessageOf(PlainErrorOf([&] { composite->Accept(reader); })),
            MismatchText("array", "composite"));
}

TEST(TypeMismatchVisitorTest, ThrowingVisitorRaisesForEveryKind) {
  // Both arrays follow the numbering of the kinds, nil = 0 to composite = 16, so names[i] must
  // describe units[i]; a new kind goes at the same position in both.
  const char* names[] = {"nil",   "boolean", "byte",  "sbyte",  "word",     "sword",
                         "dword", "sdword",  "qword", "sqword", "double",   "blob",
                         "guid",  "string",  "error", "array",  "composite"};
  const Construction::UnitFactory& f = Factory();
  UnitPtr units[] = {f.CreateNil(),     f.CreateBoolean(false), f.CreateByte(0),
                     f.CreateSByte(0),  f.CreateWord(0),        f.CreateSWord(0),
                     f.CreateDWord(0),  f.CreateSDWord(0),      f.CreateQWord(0),
                     f.CreateSQWord(0), f.CreateDouble(0),      f.CreateBlob({}),
                     f.CreateGuid({}),  f.CreateString(u""),    f.CreateError(Common::NoError),
                     f.CreateArray(),   f.CreateComposite()};
  // Kind 0 is nil. The expected kind is only reported and not compared, so even the Nil unit
  // raises, with "nil" on both sides of the message.
  View::TypeMismatchThrowingVisitor visitor(0);
  for (int kind = 0; kind < 17; ++kind) {
    const View::Unit& unit = *units[kind];
    EXPECT_EQ(MessageOf(PlainErrorOf([&] { unit.Accept(visitor); })),
              MismatchText("nil", names[kind]));
  }
}

using DWordGetter = Util::Detail::UnitValueGetter<unsigned int, Util::Detail::ScalarValueTag,
                                                  Util::TypeMismatchHandlers::Throw<unsigned int>>;
using FailSafeString = Util::TypeMismatchHandlers::ReturnFailSafeValue<StringValue>;
using StringGetter =
    Util::Detail::UnitValueGetter<StringValue, Util::Detail::ComplexValueTag, FailSafeString>;

TEST(ValueAccessTest, ThrowingGetterReadsItsKindAndRaisesForOthers) {
  DWordGetter getter;
  View::Detail::UnitVisitorAdaptor<DWordGetter> adaptor(getter);
  // The adaptor refers to the getter, so the result is read from the getter. A scalar result is a
  // value and can be read after this temporary unit is gone.
  DWord(7)->Accept(adaptor);
  EXPECT_EQ(getter.GetResult(), 7u);
  try {
    // The number fits a dword, but the kind decides: a word is not widened. This handler raises a
    // ModuleError, where the throwing visitors raise a plain Common::Error.
    Word(7)->Accept(adaptor);
    FAIL();
  } catch (const ModuleError& e) {
    EXPECT_EQ(e.GetCode(), 0xfa000au);
    EXPECT_EQ(MessageOf(e), MismatchText("dword", "word"));
  }
}

TEST(ValueAccessTest, FailSafeGetterYieldsTheFailSafeValue) {
  const StringValue failSafe = u"none";
  StringGetter getter{FailSafeString(failSafe)};
  View::Detail::UnitVisitorAdaptor<StringGetter> adaptor(getter);
  Array()->Accept(adaptor);
  // Addresses are compared: the getter returns the caller's own fail-safe object, not a copy, so
  // that object must outlive the getter.
  EXPECT_EQ(getter.GetResult(), &failSafe);
  // The result is a pointer, so the unit stays in a named variable while it is read. Reusing the
  // getter shows that a matching visit replaces the earlier fail-safe result.
  UnitPtr text = Str(u"first");
  text->Accept(adaptor);
  ASSERT_NE(getter.GetResult(), &failSafe);
  EXPECT_EQ(*getter.GetResult(), u"first");
}

TEST(ValueAccessTest, SetterWritesItsKindAndRaisesForOthers) {
  Util::Detail::ValueSetter<unsigned int> setter(9);
  Modification::Detail::UnitVisitorAdaptor<Util::Detail::ValueSetter<unsigned int>> adaptor(setter);
  UnitPtr target = DWord(1);
  target->Accept(adaptor);
  EXPECT_EQ(Describe(*target), "Begin DWord(9) End");
  try {
    // A qword is not narrowed to the setter's unsigned int. Unlike the getter, the setter raises
    // the form of the error that names no kinds.
    QWord(1)->Accept(adaptor);
    FAIL();
  } catch (const ModuleError& e) {
    EXPECT_EQ(e.GetCode(), 0xfa000au);
    EXPECT_EQ(MessageOf(e), "POR: Object internal structure mismatch.");
  }
}

}  // namespace
}  // namespace Por
