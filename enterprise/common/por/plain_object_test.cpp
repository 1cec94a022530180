// Plain objects (state, handler, clone, default value) and static instances, also under races.
#include "enterprise/common/por/plain_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/utils.h"

namespace Por {
namespace {

using namespace Por::Testing;

// Checks plain objects and static instances through their public calls. Object tests wrap a small
// tree in a State and look at the raised errors, the shared ownership and the independence of
// clones. Static instance tests use factories that count their runs and their living units, which
// shows both how often a unit was made and whether it was destroyed. Those counters are globals,
// because a factory is a bare function pointer and cannot capture; tests using them reset the run
// counters first and leave no unit alive.
constexpr char kPlainObject[] = "enterprise/common/por/plain_object";

// Takes the tree over and pairs it with the shared test factory; a null handler selects the
// throwing one.
BaseObject::State MakeState(UnitPtr root, ErrorHandler* handler = nullptr) {
  return BaseObject::State(std::move(root), &Factory(), handler);
}

TEST(BaseObjectTest, ThrowingHandlerByDefault) {
  BaseObject object(MakeState(Composite()));
  const NameKey name(u"Gr\u00f6\u00dfe");

  Raised r = RaisedBy([&] { object.Handler().PropertyNotFound(name); });
  ASSERT_TRUE(r.raised);
  EXPECT_FALSE(r.module);
  ExpectRecord(r.error, 0xfa000d,
               "POR: Property 'Gr\xc3\xb6\xc3\x9f"
               "e' cannot be found.",
               {kPlainObject, "PropertyNotFound", 52}, 0);

  // The numbers are type codes, which the message shows by name: 6 as 'dword' and 13 as 'string'.
  r = RaisedBy([&] { object.Handler().PropertyTypeMismatch("Size", 6, 13); });
  EXPECT_FALSE(r.module);
  ExpectRecord(r.error, 0xfa000a,
               "POR: There is a mismatch in object property 'Size'. Expected property type is "
               "'dword', actual property type is 'string'.",
               {"enterprise/common/por/types_mismatch", "MakePropertyTypeMismatchError", 69}, 1);

  // Its code and origin differ from those of the outer error, so the two records cannot be
  // mistaken for each other.
  Common::Error cause(0x1234, u"inner", Common::MakeLineTag("plain_object_test", "Cause", 1));
  r = RaisedBy([&] { object.Handler().PropertyProcessingError("Size", cause); });
  ASSERT_TRUE(r.raised);
  EXPECT_FALSE(r.module);
  const Common::ErrorRecord* record = r.error.GetRecord();
  EXPECT_EQ(record->code, 0xfa0001u);
  EXPECT_EQ(MessageOf(r.error), "POR: Property 'Size' processing error has occurred.");
  EXPECT_STREQ(record->function, "PropertyProcessingError");
  EXPECT_EQ(record->line, 62u);
  ASSERT_NE(record->cause, nullptr);
  // Pointer equality: the outer error refers to the cause's own record, not to a duplicate.
  EXPECT_EQ(record->cause, cause.GetRecord());
}

// Returns instead of throwing, which the ErrorHandler interface allows, so a test can see that the
// object calls the handler it was given.
class CountingHandler : public ErrorHandler {
 public:
  int calls = 0;
  void PropertyNotFound(const NameKey&) override { ++calls; }
  void PropertyTypeMismatch(const NameKey&, uint32_t, uint32_t) override { ++calls; }
  void PropertyProcessingError(const NameKey&, const Common::Error&) override { ++calls; }
};

TEST(BaseObjectTest, StateAndAccessors) {
  CountingHandler handler;
  UnitPtr unit = Composite(Named{"a", DWord(1)});
  // Read before the move, since the unique_ptr is null afterwards.
  Construction::Unit* raw = unit.get();
  BaseObject::State state = MakeState(std::move(unit), &handler);
  EXPECT_EQ(state.branch, raw);
  EXPECT_EQ(state.root.get(), raw);
  BaseObject object(state);
  EXPECT_EQ(object.Branch(), raw);
  EXPECT_EQ(object.Factory(), &Factory());
  // One owner is the State and one is the object; the raw branch pointers do not count.
  EXPECT_EQ(state.root.use_count(), 2);
  object.Handler().PropertyNotFound("a");
  EXPECT_EQ(handler.calls, 1);

  // A copy that is independent of the object's tree.
  UnitPtr copy = object.CloneUnit();
  // Changes the copy only; the object's own tree must still show "a" below.
  Util::DeletePropertyByName(*copy, "a");
  EXPECT_EQ(Content(*copy), "Composite");
  EXPECT_EQ(Content(*object.Branch()), "Composite Property(a) Begin DWord(1) End");
}

TEST(BaseObjectTest, UninitializedAndWithoutDefault) {
  // Construction succeeds with everything null; the errors come at the first access.
  BaseObject::State state(nullptr, nullptr, nullptr);
  BaseObject object(state);
  const struct {
    // The function named in the error's origin. CloneUnit has no check of its own and reports
    // "Branch", the first accessor it calls.
    const char* function;
    uint32_t line;
    std::function<void()> call;
  } cases[] = {{"Factory", 245, [&] { object.Factory(); }},
               {"Branch", 252, [&] { object.Branch(); }},
               {"Branch", 252, [&] { object.CloneUnit(); }}};
  for (const auto& c : cases) {
    Raised r = RaisedBy(c.call);
    ASSERT_TRUE(r.raised) << c.function;
    EXPECT_FALSE(r.module);
    ExpectRecord(r.error, 0xfa0001, "POR: There was an attempt to access an uninitialized object.",
                 {kPlainObject, c.function, c.line}, 1);
  }

  // The missing provider is found before any unit is touched, so this raises its own error even
  // though branch and factory are null too.
  Raised r = RaisedBy([&] { object.DefaultValue(); });
  EXPECT_FALSE(r.module);
  ExpectRecord(r.error, 0xfa0001, "POR: An internal error has occurred.",
               {kPlainObject, "DefaultValue", 330}, 0);
}

std::unique_ptr<Construction::Unit> MakeDefault() { return Str(u"default"); }
// Has static lifetime because the provider is a plain function pointer and its unit must outlive
// every object that uses it.
Util::StaticInstance gDefaults(&MakeDefault);
const Construction::Unit* Defaults() { return gDefaults.Get(); }

TEST(BaseObjectTest, DefaultValueFromTheProvider) {
  BaseObject first(MakeState(Composite()));
  BaseObject second(MakeState(Composite()));
  first.SetDefaultValueProvider(&Defaults);
  second.SetDefaultValueProvider(&Defaults);
  const Construction::Unit* value = first.DefaultValue();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(Content(*value), "String(default)");
  // The same pointer, not merely equal content: objects with one provider share one unit.
  EXPECT_EQ(second.DefaultValue(), value);
}

// Counts how often the factory ran and how many of its units are alive.
std::atomic<int> gMade{0};
std::atomic<int> gAlive{0};
std::atomic<int> gMode{0};  // 0: a unit, 1: null, 2: raise

// Ties the living count to construction and destruction, so a leaked or doubly made unit shows up
// in gAlive.
class CountedUnit : public LoggingUnit {
 public:
  CountedUnit() : LoggingUnit("counted", nullptr) { ++gAlive; }
  ~CountedUnit() override { --gAlive; }
};

std::unique_ptr<Construction::Unit> MakeCounted() {
  // Counted before the mode is looked at, so runs that give null or raise are included.
  ++gMade;
  if (gMode == 1) return nullptr;
  if (gMode == 2) throw Common::Error(0x77, Common::MakeLineTag("plain_object_test", "Make", 1));
  return std::make_unique<CountedUnit>();
}

TEST(StaticInstanceTest, MadeOnceOnFirstUse) {
  gMade = 0;
  gMode = 1;
  {
    Util::StaticInstance instance(&MakeCounted);
    EXPECT_EQ(instance.Get(), nullptr);
    EXPECT_EQ(instance.Get(), nullptr);
    EXPECT_EQ(gMade, 2);  // nothing published, so the factory runs again

    gMode = 2;
    // An error leaves nothing published, so the instance stays usable and the next call tries
    // again.
    Raised r = RaisedBy([&] { instance.Get(); });
    EXPECT_EQ(r.error.GetCode(), 0x77u);

    gMode = 0;
    const Construction::Unit* unit = instance.Get();
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(instance.Get(), unit);
    // Two runs gave null, one raised and one made the unit; the repeated Get after that ran no
    // factory.
    EXPECT_EQ(gMade, 4);
    EXPECT_EQ(gAlive, 1);
  }
  // Leaving the block destroyed the instance and with it the published unit.
  EXPECT_EQ(gAlive, 0);
}

// Every racing factory waits until all have started, so all of them run and one result wins.
constexpr int kRacers = 4;
std::atomic<int> gStarted{0};

std::unique_ptr<Construction::Unit> MakeAfterAllStarted() {
  ++gStarted;
  // The time limit keeps a thread that never starts from hanging the test; the check of gStarted
  // then fails instead.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gStarted < kRacers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return std::make_unique<CountedUnit>();
}

TEST(StaticInstanceTest, RacingCallersShareOneUnit) {
  gStarted = 0;
  {
    Util::StaticInstance instance(&MakeAfterAllStarted);
    // Sized before the threads start, so each one writes its own slot without the vector ever
    // reallocating.
    std::vector<const Construction::Unit*> results(kRacers, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      // The index is captured by value, because the loop changes i while the threads run.
      threads.emplace_back([&, i] { results[i] = instance.Get(); });
    }
    // After the joins, the results and counters can be read without further synchronization.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(gStarted, kRacers);
    for (const auto* result : results) EXPECT_EQ(result, results[0]);
    EXPECT_NE(results[0], nullptr);
    // Four units were made and three destroyed inside Get, which leaves the published one.
    EXPECT_EQ(gAlive, 1);  // the losers' units are gone
    EXPECT_EQ(Content(*results[0]), "Nil");
  }
  EXPECT_EQ(gAlive, 0);
}

}  // namespace
}  // namespace Por
