// Tests of the readers' default reference operations and the forwarding delegate.
#include "enterprise/common/dml/readers.h"

#include <gtest/gtest.h>

#include <functional>

#include "enterprise/common/dml/test_readers.h"
#include "enterprise/common/por/const_unit.h"
#include "enterprise/common/por/module_error.h"

namespace Dml {
namespace {

using Testing::Text;

// A root composite with the String properties `names`, each holding its own name.
Por::UnitRef RootWith(std::initializer_list<const char*> names) {
  Por::UnitRef root =
      Por::UnitRef::NewComposite("", &Por::Construction::GetInMemoryUnitFactory(), 0);
  // Each name doubles as the string value, so a recorded call shows which path was resolved:
  // Child("key") leads to a unit that reads "key".
  for (const char* name : names) {
    root.Child(name).Put(
        Por::Construction::GetInMemoryUnitFactory().CreateString(Common::Utf8ToUtf16(name)));
  }
  return root;
}

TEST(ReaderDefaultsTest, ReferencesResolveToTheUnitOperations) {
  const Por::UnitRef root = RootWith({"a", "key", "diff", "gone"});
  Testing::RecordingSubscriptionReader reader;
  reader.OnCreatedReference(root.Child("a"));
  // The diff is resolved before the key, yet OnUpdated takes the key first, so the expected record
  // is "updated key diff".
  reader.OnUpdatedReference(root.Child("key"), root.Child("diff"));
  reader.OnDeletedReference(root.Child("gone"));
  EXPECT_EQ(reader.calls,
            (std::vector<std::string>{"created a", "updated key diff", "deleted gone"}));
}

TEST(ReaderDefaultsTest, UnresolvablePathRaisesAndCallsNothing) {
  const Por::UnitRef root = RootWith({"a"});
  Testing::RecordingReportReader reports;
  Testing::RecordingSubscriptionReader updates;
  // The unit library's error for a path that leads nowhere, not a missing argument.
  const auto codeOf = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const Common::Error& error) {
      return error.GetCode();
    }
    // Reached when the call returns without throwing; 0 differs from 0xfa0001, so a missing error
    // fails the comparison.
    return 0u;
  };
  EXPECT_EQ(codeOf([&] { reports.OnObjectReference(root.Child("missing")); }), 0xfa0001u);
  // The missing path takes each position in turn. Here the diff fails at once; in the next call
  // the diff "a" resolves and the key then fails. OnUpdated needs both units, so neither call may
  // leave a record.
  EXPECT_EQ(codeOf([&] { updates.OnUpdatedReference(root.Child("a"), root.Child("missing")); }),
            0xfa0001u);
  EXPECT_EQ(codeOf([&] { updates.OnUpdatedReference(root.Child("missing"), root.Child("a")); }),
            0xfa0001u);
  EXPECT_TRUE(reports.calls.empty());
  EXPECT_TRUE(updates.calls.empty());
}

TEST(ReaderDefaultsTest, ReaderErrorsPassUnchanged) {
  const Por::UnitRef root = RootWith({"bad"});
  Testing::RecordingReportReader reader;
  try {
    // The path resolves, so the error comes from the reader's OnObject. OnObjectReference has no
    // catch, and code 0x77 must arrive as thrown.
    reader.OnObjectReference(root.Child("bad"));
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x77u);
  }
}

TEST(ReportReaderDelegateTest, ForwardsBothOperationsAndLeavesTheTargetAlive) {
  const Por::UnitRef root = RootWith({"b"});
  Testing::RecordingReportReader target;
  {
    auto delegate = std::make_unique<ReportReaderDelegate>(target);
    delegate->OnObject(*Text(u"a"));
    // The delegate does not override OnObjectReference: the inherited version resolves "b" and
    // calls the delegate's OnObject, which forwards the unit to the target.
    delegate->OnObjectReference(root.Child("b"));
  }
  // The delegate is gone by now; the target must still accept calls and hold the two earlier
  // records.
  target.OnObject(*Text(u"c"));
  EXPECT_EQ(target.calls, (std::vector<std::string>{"object a", "object b", "object c"}));
}

}  // namespace
}  // namespace Dml
