// Tags, cast by name, the scoped guards and the value iterator.
#include "enterprise/serialize/serializer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/common/trace.h"
#include "enterprise/serialize/test_support.h"
#include "enterprise/serialize/xml_serializer.h"

namespace Serialization {
namespace {

using Testing::ErrorOf;

const MetaInfoList kIsRecord = std::make_shared<const std::vector<MetaInfoTrait>>(
    std::vector<MetaInfoTrait>{{"Is", "StringValue", "Dml::ViewSpec"}});

TEST(TagTest, EqualityComparesNameAndMetainfoOnly) {
  Tag a("item");
  Tag b("item", true);
  // b now differs from a in the sequential flag, the version and both filter fields, and must
  // still compare equal.
  b.version = 4;
  b.filterId = 2;
  b.alternativeVersion = 9;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(Tag("item") == Tag("items"));

  Tag withMeta("item");
  withMeta.metainfo = kIsRecord;
  // Compared in both orders, because the null list may stand on either side of the operator.
  EXPECT_FALSE(a == withMeta);
  EXPECT_FALSE(withMeta == a);

  // Equal lists compare by their texts, not by their addresses.
  Tag sameMeta("item");
  // A local array has another address than the literal "Is" in kIsRecord, so comparing pointers
  // would fail here.
  const char is[] = "Is";
  sameMeta.metainfo = std::make_shared<const std::vector<MetaInfoTrait>>(
      std::vector<MetaInfoTrait>{{is, "StringValue", "Dml::ViewSpec"}});
  EXPECT_TRUE(withMeta == sameMeta);
  Tag otherText = sameMeta;
  otherText.metainfo = std::make_shared<const std::vector<MetaInfoTrait>>(
      std::vector<MetaInfoTrait>{{"Is", "StringValue", "Dml::Topic"}});
  EXPECT_FALSE(withMeta == otherText);
  // The first trait matches, so only the size check can tell these two lists apart.
  Tag longer = sameMeta;
  longer.metainfo = std::make_shared<const std::vector<MetaInfoTrait>>(std::vector<MetaInfoTrait>{
      {"Is", "StringValue", "Dml::ViewSpec"}, {"Is", "StringValue", "Dml::ViewSpec"}});
  EXPECT_FALSE(withMeta == longer);

  Tag second("item");
  // The first lists are both null here, so the inequality has to come from metainfo2.
  second.metainfo2 = kIsRecord;
  EXPECT_FALSE(a == second);
}

TEST(CastByNameTest, PacketClassesOfferNoExtension) {
  auto out = XMLPacketSerializer::Create(2, 0);
  // A null key and an empty key are asked for too; both must give a null pointer like an
  // unregistered name.
  for (const char* key : {static_cast<const char*>(nullptr), kContainerAwareSerializerKey,
                          "PN3Por13Serialization18PorAwareSerializerE",
                          "PN3Por13Serialization20PorAwareDeserializerE", ""}) {
    EXPECT_EQ(out->CastByName(key), nullptr);
  }
}

// A caster that registers itself under one key.
class Registered : public Common::DynamicCasterImpl {
 public:
  Registered() { RegisterCast("PK10Registered", this); }
};

TEST(CastByNameTest, RegisteredKeyGivesTheObject) {
  Registered object;
  EXPECT_EQ(object.CastByName("PK10Registered"), &object);
  // The key is one character short: a prefix of a registered key is no match.
  EXPECT_EQ(object.CastByName("PK10Registere"), nullptr);
  EXPECT_EQ(object.CastByName(nullptr), nullptr);
}

TEST(ScopedSerializerOptionTest, SetsAndRestoresOnlyWhenItChanged) {
  auto out = XMLPacketSerializer::Create(2, 0);
  EXPECT_EQ(out->GetOption(), 0u);
  {
    ScopedSerializerOption outer(*out);
    EXPECT_TRUE(outer.Set(2));
    EXPECT_EQ(out->GetOption(), 2u);
    {
      ScopedSerializerOption inner(*out);
      // The word is already 2, so Set writes nothing and the inner destructor has nothing to
      // restore. The outer guard still puts back 0.
      EXPECT_FALSE(inner.Set(2));
      EXPECT_FALSE(inner.Changed());
    }
    EXPECT_EQ(out->GetOption(), 2u);  // the inner guard left it alone
  }
  EXPECT_EQ(out->GetOption(), 0u);

  // A guard on which Set was never called must not write the word back on destruction, so 7 stays.
  out->SetOption(7);
  { ScopedSerializerOption untouched(*out); }
  EXPECT_EQ(out->GetOption(), 7u);
}

// Counts the errors that reach the trace sinks.
struct TraceCounter {
  static inline int errors = 0;
  static void OnTrace(int level, const Common::Error&) {
    if (level == Common::TraceErrorLevel) ++errors;
  }
};

TEST(ScopedGuardTest, ClosingErrorsAreTracedAndDropped) {
  Common::TraceSinks sinks;
  Common::TraceFunctionSink sink;
  sink.Trace = &TraceCounter::OnTrace;
  sinks.functions.push_back(sink);
  // The registry is a global pointer and the new sinks live on this stack, so the old pointer has
  // to be put back before the test returns.
  Common::TraceSinks* saved = Common::TraceSinkRegistry;
  Common::TraceSinkRegistry = &sinks;
  TraceCounter::errors = 0;

  auto out = XMLPacketSerializer::Create(2, 0);
  out->BeginTag("outer");
  // EndTag in the guard's destructor throws while the lambda is being left. The guard catches that
  // error, so ErrorOf sees none and gives code 0, and the sink counts exactly one.
  EXPECT_EQ(ErrorOf([&] {
              ScopedTagWriter inner(*out, Tag("inner"));
              // Closing "inner" by hand leaves the guard a tag that is no longer open.
              out->EndTag("inner");
            }).GetCode(),
            0u);
  EXPECT_EQ(TraceCounter::errors, 1);

  Common::TraceSinkRegistry = saved;
}

// Opening and closing with an empty name, by guard or by hand, adds no element and raises no
// error, so the finished packet is the bare root.
TEST(ScopedGuardTest, EmptyNamesChangeNothing) {
  auto out = XMLPacketSerializer::Create(2, 0);
  { ScopedTagWriter none(*out, Tag()); }
  out->EndTag(Tag());
  EXPECT_EQ(out->CurrentTag().name, "");
  std::vector<uint8_t> packet;
  out->Finish(packet);
  EXPECT_EQ(Testing::Text(packet), Testing::Packet(""));
}

struct Counted {
  int value;
};

}  // namespace

// A member of the template can be specialized only in a namespace that encloses it, so the unnamed
// namespace is closed above and reopened below. The specialization must also come before the first
// use of ValueIterator<Counted>.
template <>
void ValueIterator<Counted>::WriteCurrent(Serializer& serializer) {
  serializer.Write(kItemTag, int32_t{current_->value});
}

namespace {

TEST(ValueIteratorTest, WalksTheRangeAndStopsAtItsEnd) {
  const std::vector<Counted> none;
  ValueIterator<Counted> empty(none.begin(), none.end());
  EXPECT_FALSE(empty.HasCurrent());

  const std::vector<Counted> two = {{1}, {2}};
  ValueIterator<Counted> it(two.begin(), two.end());
  auto out = XMLPacketSerializer::Create(2, 0);
  // The guard counter ends the loop after 10 rounds, so an iterator that never reaches its end
  // fails the comparison below instead of hanging the test.
  for (int guard = 0; it.HasCurrent() && guard < 10; ++guard, it.Advance()) it.WriteCurrent(*out);
  std::vector<uint8_t> packet;
  out->Finish(packet);
  EXPECT_EQ(Testing::Text(packet), Testing::Packet("<item>1</item><item>2</item>"));
}

}  // namespace
}  // namespace Serialization
