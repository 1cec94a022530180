// The in-memory array: indexes, copies against taken units, destruction of removed elements.
#include "enterprise/common/por/array_value_holder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "enterprise/common/por/test_units.h"

namespace Por {
namespace {

using namespace Testing;

// An array holder of DWord elements 0 .. n-1.
std::unique_ptr<ArrayValueHolder> Numbers(unsigned n) {
  auto array = std::make_unique<ArrayValueHolder>();
  // Each value equals its starting index, so the contents show which element moved.
  for (unsigned i = 0; i < n; ++i) array->PushBack(DWord(i));
  return array;
}

// Joins the descriptions with commas: two numbers give "Begin DWord(0) End,Begin DWord(1) End", an
// empty array gives an empty string.
std::string Contents(const View::ArrayValue& array) {
  Collector<const View::Unit> all;
  array.ForEach(all);
  std::string out;
  for (const View::Unit* unit : all.items) out += (out.empty() ? "" : ",") + Describe(*unit);
  return out;
}

// Catches ModuleError alone; another exception leaves the helper and fails the test. The function
// name is compared because it tells which operation refused, but the line number is not, so code
// can move without breaking the tests.
void ExpectModuleError(const std::function<void()>& f, unsigned code, const char* message,
                       const char* function) {
  try {
    f();
    ADD_FAILURE() << "nothing raised";
  } catch (const ModuleError& e) {
    const Common::ErrorRecord* r = e.GetRecord();
    EXPECT_EQ(r->code, code);
    EXPECT_EQ(Common::Utf16ToUtf8(r->Message()), message);
    EXPECT_STREQ(r->file, "enterprise/common/por/array_value_holder");
    EXPECT_STREQ(r->function, function);
    EXPECT_EQ(r->kind->GetNumberParam(r, "TraceLevel"), 1u);
  }
}

void ExpectOutOfRange(const std::function<void()>& f) {
  // Range errors carry the name of the shared check, whichever operation called it, while null
  // errors carry the name of the operation.
  ExpectModuleError(f, 0xfa000f, "POR: Out of range.", "CheckOutOfRange");
}

// The operations cover reading, building and copying overloads, each with the first index that is
// out of range for its size: 3 for an insertion into two elements, 2 for a read of two, 0 for an
// empty array.
TEST(ArrayValueHolderTest, IndexChecks) {
  Collector<const View::Unit> reader;
  Collector<Construction::Unit> builder;
  const struct {
    const char* what;
    unsigned size;
    std::function<void(ArrayValueHolder&)> op;
  } failing[] = {
      {"Insert past the end", 2, [](ArrayValueHolder& a) { a.Insert(3, DWord(9)); }},
      {"copying Insert past the end", 2,
       [](ArrayValueHolder& a) { a.Insert(3, std::unique_ptr<const View::Unit>(DWord(9))); }},
      {"At the size", 2, [&](ArrayValueHolder& a) { std::as_const(a).At(2, reader); }},
      {"At on an empty array", 0, [&](ArrayValueHolder& a) { a.At(0, builder); }},
      {"Erase past the end", 1, [](ArrayValueHolder& a) { a.Erase(1); }},
      {"Front of an empty array", 0, [&](ArrayValueHolder& a) { std::as_const(a).Front(reader); }},
      {"Back of an empty array", 0, [&](ArrayValueHolder& a) { a.Back(builder); }},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.what);
    auto array = Numbers(c.size);
    // The snapshot lets the row prove that the refused call changed nothing, neither the count nor
    // the order.
    const std::string before = Contents(*array);
    ExpectOutOfRange([&] { c.op(*array); });
    EXPECT_EQ(Contents(*array), before);
  }
  // Both collectors stay empty over all rows, so the index is checked before a processor gets
  // called.
  EXPECT_TRUE(reader.items.empty());
  EXPECT_TRUE(builder.items.empty());
}

TEST(ArrayValueHolderTest, InsertEraseAndEnds) {
  // The contents go from 0,1 to 0,1,7 and then to 5,0,1,7, which puts the old element 1 at index
  // 2.
  auto array = Numbers(2);
  array->Insert(2, DWord(7));  // at the size: appends
  array->Insert(0, DWord(5));
  EXPECT_EQ(Contents(*array),
            "Begin DWord(5) End,Begin DWord(0) End,Begin DWord(1) End,Begin DWord(7) End");
  Collector<const View::Unit> front, back, at;
  std::as_const(*array).Front(front);
  std::as_const(*array).Back(back);
  std::as_const(*array).At(2, at);
  EXPECT_EQ(Describe(*front.items.at(0)), "Begin DWord(5) End");
  EXPECT_EQ(Describe(*back.items.at(0)), "Begin DWord(7) End");
  EXPECT_EQ(Describe(*at.items.at(0)), "Begin DWord(1) End");

  auto single = Numbers(1);
  single->Erase(0);
  EXPECT_TRUE(single->IsEmpty());
  EXPECT_EQ(single->Size(), 0u);
  single->PopBack();  // nothing to remove, nothing reported
  single->PopFront();
  EXPECT_TRUE(single->IsEmpty());
}

TEST(ArrayValueHolderTest, ForEachStopsWhenTheProcessorSaysSo) {
  auto array = Numbers(4);
  // A limit of 2 on four elements shows the early stop; the Modification overload has a loop of
  // its own and is tested separately.
  Collector<const View::Unit> two(2);
  std::as_const(*array).ForEach(two);
  EXPECT_EQ(two.items.size(), 2u);
  Collector<Modification::Unit> changing(2);
  array->ForEach(changing);
  EXPECT_EQ(changing.items.size(), 2u);
}

TEST(ArrayValueHolderTest, ModificationStoresCopiesConstructionTakesTheUnit) {
  std::vector<std::string> log;
  ArrayValueHolder array;

  UnitPtr traited = WithTraits(Str(u"copy"), Named{"t", Nil()});
  const View::Unit* original = traited.get();
  // Calls through this reference find the overloads that copy; called on `array` itself, a
  // Construction pointer would go to the overload that takes it over.
  Modification::ArrayValue& changing = array;
  changing.PushBack(std::unique_ptr<const View::Unit>(std::move(traited)));
  changing.PushFront(Logged("handed in", &log));
  EXPECT_EQ(log, std::vector<std::string>{"handed in"});  // gone once the call returned
  Collector<const View::Unit> all;
  std::as_const(array).ForEach(all);
  ASSERT_EQ(all.items.size(), 2u);
  // PushFront moved the first copy to index 1. That copy was made while the original was still
  // alive, so the two addresses cannot be equal by reuse of memory.
  EXPECT_NE(all.items[1], original);
  EXPECT_EQ(Describe(*all.items[1]), "Begin String(copy) Trait(t) Begin Nil End End");
  // The copy of the logging unit is a plain Nil, which is why only the original writes to the log.
  EXPECT_EQ(Describe(*all.items[0]), "Begin Nil End");

  UnitPtr taken = Logged("taken", &log);
  const Construction::Unit* pointer = taken.get();
  array.PushBack(std::move(taken));
  Collector<Construction::Unit> last;
  array.Back(last);
  EXPECT_EQ(last.items.at(0), pointer);
}

TEST(ArrayValueHolderTest, RemovedElementsAreDestroyed) {
  // Declared outside the inner scope because the elements still write to it while the array's
  // destructor runs.
  std::vector<std::string> log;
  {
    ArrayValueHolder array;
    for (const char* tag : {"a", "b", "c", "d", "e", "f"}) {
      array.PushBack(Logged(tag, &log));
    }
    array.Erase(1);
    array.PopBack();
    array.PopFront();
    // Erase(1) removes b, then the ends f and a go, leaving c, d, e. Each removal is logged at
    // once, not when the array dies.
    EXPECT_EQ(log, (std::vector<std::string>{"b", "f", "a"}));
    log.clear();
    array.Erase(0);
    EXPECT_EQ(log, std::vector<std::string>{"c"});
    log.clear();
    array.PushBack(Logged("g", &log));
  }
  // The destructor empties the array from first to last: d and e were left over, and g was added
  // behind them.
  EXPECT_EQ(log, (std::vector<std::string>{"d", "e", "g"}));

  log.clear();
  ArrayValueHolder cleared;
  cleared.PushBack(Logged("x", &log));
  cleared.PushBack(Logged("y", &log));
  cleared.Clear();
  EXPECT_EQ(log, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(cleared.IsEmpty());
}

TEST(ArrayValueHolderTest, NullUnitsAreRefused) {
  // One element is present, so the insertions at 0 and 1 pass the index check and the null unit
  // alone causes the error.
  const struct {
    const char* function;
    std::function<void(ArrayValueHolder&)> op;
  } cases[] = {
      {"PushBack", [](ArrayValueHolder& a) { a.PushBack(UnitPtr()); }},
      {"PushFront", [](ArrayValueHolder& a) { a.PushFront(UnitPtr()); }},
      {"Insert", [](ArrayValueHolder& a) { a.Insert(0, UnitPtr()); }},
      {"PushBack", [](ArrayValueHolder& a) { a.PushBack(std::unique_ptr<const View::Unit>()); }},
      {"PushFront", [](ArrayValueHolder& a) { a.PushFront(std::unique_ptr<const View::Unit>()); }},
      {"Insert", [](ArrayValueHolder& a) { a.Insert(1, std::unique_ptr<const View::Unit>()); }},
      // A unit of no kind has no copy.
      {"PushBack",
       [](ArrayValueHolder& a) {
         // The pointer is not null here but its copy is, so this row reaches the second check in
         // CopyOf.
         a.PushBack(std::unique_ptr<const View::Unit>(Logged("silent", nullptr, false)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    auto array = Numbers(1);
    ExpectModuleError([&] { c.op(*array); }, 0xfa000b, "POR: Null units are forbidden.",
                      c.function);
    EXPECT_EQ(array->Size(), 1u);
  }
}

}  // namespace
}  // namespace Por
