// The pair walks: which events arrive, in which order, and when a walk stops.
#include "enterprise/common/por/pair_walks.h"

#include <gtest/gtest.h>

#include <string>

#include "enterprise/common/por/test_units.h"

namespace Por::Util {
namespace {

using namespace Testing;

// Cuts 6 characters in front and 4 behind, hence the 10: "Begin DWord(1) End" has 18 characters
// and leaves the 8 of "DWord(1)". The text must have both parts.
std::string Short(const View::Unit& unit) {
  std::string d = Describe(unit);
  return d.substr(6, d.size() - 10);  // without "Begin " and " End"
}

// Records "P(l,r)", "L(x)" and "R(x)"; stops after `stopAfter` events when it is not 0.
template <class Base, class Item>
class EventLog : public Base {
 public:
  explicit EventLog(int stopAfter = 0) : stopAfter_(stopAfter) {}
  bool Pair(const Item& l, const Item& r) override { return Add("P(" + S(l) + "," + S(r) + ")"); }
  bool LeftOverflow(const Item& l) override { return Add("L(" + S(l) + ")"); }
  bool RightOverflow(const Item& r) override { return Add("R(" + S(r) + ")"); }
  std::string events;

 private:
  // Array elements have no name and take this overload, which wins over the template for a unit.
  // Properties and traits take the template and come out as "name:value".
  static std::string S(const View::Unit& u) { return Short(u); }
  template <class Named>
  static std::string S(const Named& n) {
    return std::string(n.Name().Text()) + ":" + Short(n.Value());
  }
  // Logs the event before deciding, so the event that stops the walk is the last one in the log.
  // Once the limit is reached every further call answers true as well, and a walk that ignored the
  // stop would show extra events.
  bool Add(const std::string& event) {
    events += (events.empty() ? "" : " ") + event;
    return stopAfter_ != 0 && ++count_ >= stopAfter_;
  }
  int stopAfter_;
  int count_ = 0;
};

using ArrayLog = EventLog<ArrayElementsWalker, View::Unit>;
using CompositeLog = EventLog<CompositePropertyWalker, View::Property>;
using TraitsLog = EventLog<UnitTraitsWalker, View::Trait>;

// Gets at the array behind a unit by letting the unit visit a reader that keeps the address. The
// unit must hold an array, or the pointer stays null. The reference points into the unit and is
// valid only as long as it.
const View::ArrayValue& ArrayOf(const View::Unit& unit) {
  struct Get : View::NullVisitor {
    using View::NullVisitor::Visit;
    void Visit(const View::ArrayValue& v) override { value = &v; }
    const View::ArrayValue* value = nullptr;
  } get;
  unit.Accept(get);
  return *get.value;
}

// The same for a composite, with the same precondition and lifetime.
const View::CompositeValue& CompositeOf(const View::Unit& unit) {
  struct Get : View::NullVisitor {
    using View::NullVisitor::Visit;
    void Visit(const View::CompositeValue& v) override { value = &v; }
    const View::CompositeValue* value = nullptr;
  } get;
  unit.Accept(get);
  return *get.value;
}

std::string WalkArrays(const View::Unit& a, const View::Unit& b, int stopAfter = 0) {
  ArrayLog log(stopAfter);
  WalkArrayElements(ArrayOf(a), ArrayOf(b), log);
  return log.events;
}

TEST(PairWalksTest, Arrays) {
  UnitPtr two = Array(DWord(0), DWord(1));
  UnitPtr five = Array(DWord(0), DWord(1), DWord(2), DWord(3), DWord(4));
  // The temporary units live until the end of the full expression, so the references into them
  // hold for the whole walk.
  EXPECT_EQ(WalkArrays(*Array(), *Array()), "");
  EXPECT_EQ(WalkArrays(*two, *five),
            "P(DWord(0),DWord(0)) P(DWord(1),DWord(1)) R(DWord(2)) R(DWord(3)) R(DWord(4))");
  EXPECT_EQ(WalkArrays(*five, *two),
            "P(DWord(0),DWord(0)) P(DWord(1),DWord(1)) L(DWord(2)) L(DWord(3)) L(DWord(4))");
  // A stop at the first pair suppresses the second pair and the surplus.
  EXPECT_EQ(WalkArrays(*two, *five, 1), "P(DWord(0),DWord(0))");
  // The third event is the first of the surplus, so this stop has to take effect inside the
  // overflow loop.
  EXPECT_EQ(WalkArrays(*two, *five, 3), "P(DWord(0),DWord(0)) P(DWord(1),DWord(1)) R(DWord(2))");
}

TEST(PairWalksTest, Composites) {
  UnitPtr ab = Composite(Named{"a", Nil()}, Named{"b", DWord(1)});
  UnitPtr bd = Composite(Named{"b", DWord(2)}, Named{"d", Nil()});
  CompositeLog log;
  // Names alone decide: b is paired although its values are 1 and 2. R(d) comes last because the
  // right pass starts after the whole left pass.
  WalkCompositeProperties(CompositeOf(*ab), CompositeOf(*bd), log);
  EXPECT_EQ(log.events, "L(a:Nil) P(b:DWord(1),b:DWord(2)) R(d:Nil)");

  CompositeLog empty;
  WalkCompositeProperties(CompositeOf(*Composite()), CompositeOf(*Composite()), empty);
  EXPECT_EQ(empty.events, "");

  UnitPtr same = Composite(Named{"a", Nil()}, Named{"b", DWord(1)});
  CompositeLog stopping(1);
  // Stopped in the left pass, so neither the pair for b nor, from the right pass, R(d) arrives.
  WalkCompositeProperties(CompositeOf(*same), CompositeOf(*bd), stopping);
  EXPECT_EQ(stopping.events, "L(a:Nil)");
}

std::string WalkTraits(const View::Unit& a, const View::Unit& b, int stopAfter = 0) {
  TraitsLog log(stopAfter);
  WalkUnitTraits(a, b, log);
  return log.events;
}

TEST(PairWalksTest, Traits) {
  EXPECT_EQ(WalkTraits(*Nil(), *Nil()), "");
  // Unlike properties, traits of one name with different values are no pair; each side reports its
  // own as overflow.
  EXPECT_EQ(WalkTraits(*WithTraits(Nil(), Named{"x", DWord(1)}),
                       *WithTraits(Nil(), Named{"x", DWord(2)})),
            "L(x:DWord(1)) R(x:DWord(2))");
  EXPECT_EQ(WalkTraits(*WithTraits(Nil(), Named{"x", DWord(1)}, Named{"y", Nil()}),
                       *WithTraits(Nil(), Named{"x", DWord(1)})),
            "P(x:DWord(1),x:DWord(1)) L(y:Nil)");
  // Without the limit, the second x would pair with its equal and z would follow as right
  // overflow.
  EXPECT_EQ(WalkTraits(*WithTraits(Nil(), Named{"x", DWord(1)}, Named{"x", DWord(2)}),
                       *WithTraits(Nil(), Named{"x", DWord(2)}, Named{"z", Nil()}), 1),
            "L(x:DWord(1))");
}

// Equal left traits share one right partner. The holder keeps one of two equal traits, so a
// view that shows a trait twice stands in for such a unit.
class TwiceTraits : public View::Unit {
 public:
  // Borrows the unit and its traits, so the unit must outlive this view.
  explicit TwiceTraits(const View::Unit& unit) : unit_(unit), traits_(unit.Traits()) {}
  void Accept(View::UnitReader& r) const override { unit_.Accept(r); }
  const View::Traits& Traits() const override { return traits_; }

 private:
  struct Doubled : View::Traits {
    explicit Doubled(const View::Traits& inner) : inner(inner) {}
    // The second round runs even when the processor ended the first one, so this view suits only
    // walkers that do not stop.
    void ForEach(ItemProcessor<const View::Trait>& p) const override {
      inner.ForEach(p);
      inner.ForEach(p);
    }
    void Find(const NameKey& n, ItemProcessor<const View::Trait>& p) const override {
      inner.Find(n, p);
      inner.Find(n, p);
    }
    const View::Traits& inner;
  };
  const View::Unit& unit_;
  Doubled traits_;
};

TEST(PairWalksTest, EqualLeftTraitsShareTheirPartner) {
  UnitPtr one = WithTraits(Nil(), Named{"x", DWord(1)});
  TwiceTraits twice(*one);
  // The right trait is looked up afresh for each left one and is not used up by a pair, hence two
  // pairs. The right pass finds an equal left trait and adds nothing.
  EXPECT_EQ(WalkTraits(twice, *one), "P(x:DWord(1),x:DWord(1)) P(x:DWord(1),x:DWord(1))");
}

}  // namespace
}  // namespace Por::Util
