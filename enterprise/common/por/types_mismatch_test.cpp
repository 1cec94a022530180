// The type-mismatch errors and kind names.
#include "enterprise/common/por/types_mismatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/common/utf.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/value_type.h"

namespace Por::Util {
namespace {

// Messages are UTF-16; as UTF-8 they can be compared with ordinary literals and printed by a
// failing check.
std::string Narrow(const std::u16string& text) { return Common::Utf16ToUtf8(text); }

// Every unit-model record: one record, trace level 1, the module's parameter list.
void ExpectModuleRecord(const Common::Error& error, unsigned code, const std::string& message,
                        const char* function, uint32_t line) {
  const Common::ErrorRecord* record = error.GetRecord();
  // Ends only this helper when there is no record, so the reads below never go through null; the
  // calling test carries on with its next case.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->code, code);
  EXPECT_EQ(record->cause, nullptr);
  EXPECT_EQ(Narrow(record->Message()), message);
  EXPECT_STREQ(record->file, "enterprise/common/por/types_mismatch");
  EXPECT_STREQ(record->function, function);
  EXPECT_EQ(record->line, line);
  // Rebuilds the tag from the same file, function and number, so the stored tag must agree with
  // the three fields checked separately above.
  EXPECT_EQ(record->tag,
            Common::MakeLineTag("enterprise/common/por/types_mismatch", function, line).tag);
  EXPECT_EQ(record->kind->GetNumberParam(record, "TraceLevel"), 1u);
  EXPECT_STREQ(record->kind->GetParamNames(record), "TraceLevel,$module");
}

TEST(ValueTypeNameTest, KindsAndNumbers) {
  // Kinds 0 to 16 have names; 17, the first number past composite, and those above it appear in
  // decimal. The largest uint32_t must print as 4294967295, which a signed conversion would turn
  // into -1.
  const struct {
    uint32_t kind;
    const char* name;
  } cases[] = {{0, "nil"},        {1, "boolean"}, {2, "byte"},    {3, "sbyte"},
               {4, "word"},       {5, "sword"},   {6, "dword"},   {7, "sdword"},
               {8, "qword"},      {9, "sqword"},  {10, "double"}, {11, "blob"},
               {12, "guid"},      {13, "string"}, {14, "error"},  {15, "array"},
               {16, "composite"}, {17, "17"},     {100, "100"},   {4294967295u, "4294967295"}};
  // The kind is added to the failure text because all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(Narrow(ValueTypeName(c.kind)), c.name) << c.kind;
}

TEST(TypeMismatchErrorTest, Records) {
  ExpectModuleRecord(Detail::MakeTypeMismatchError(), 0xfa000a,
                     "POR: Object internal structure mismatch.", "MakeTypeMismatchError", 50);
  // The number 62 tells this overload from the one without kinds, which carries 50 under the same
  // function name.
  ExpectModuleRecord(Detail::MakeTypeMismatchError(15, 16), 0xfa000a,
                     "POR: There is a mismatch in object internal structure. Expected object "
                     "type is 'array', actual object type is 'composite'.",
                     "MakeTypeMismatchError", 62);
  // An actual kind outside the known range still yields a full message, with its number in place
  // of a name.
  ExpectModuleRecord(Detail::MakeTypeMismatchError(6, 17), 0xfa000a,
                     "POR: There is a mismatch in object internal structure. Expected object "
                     "type is 'dword', actual object type is '17'.",
                     "MakeTypeMismatchError", 62);
  ExpectModuleRecord(Detail::MakePropertyTypeMismatchError(NameKey(u"Gr\u00f6\u00dfe"), 13, 0),
                     0xfa000a,
                     "POR: There is a mismatch in object property 'Gr\xc3\xb6\xc3\x9f"
                     "e'. Expected property type is 'string', actual property type is 'nil'.",
                     "MakePropertyTypeMismatchError", 69);
}

TEST(TypeMismatchErrorTest, ThrowFunctionsRaiseModuleErrors) {
  try {
    Detail::ThrowStructureMismatch();
    // Reached only if the call returned; FAIL() leaves the test by a return, not an exception, so
    // the handler below does not see it.
    FAIL();
  } catch (const ModuleError& e) {
    EXPECT_EQ(e.GetCode(), 0xfa000au);
    // The number 50 belongs to the builder without kinds, which shows which of the two errors was
    // wrapped.
    EXPECT_EQ(e.GetRecord()->line, 50u);
  }
  try {
    Detail::ThrowTypeMismatch(6, 4);
    FAIL();
  } catch (const ModuleError& e) {
    // The arguments keep their order through the throw: 6 is the expected dword and 4 the actual
    // word.
    EXPECT_EQ(Narrow(e.GetRecord()->Message()),
              "POR: There is a mismatch in object internal structure. Expected object type is "
              "'dword', actual object type is 'word'.");
  }
}

}  // namespace
}  // namespace Por::Util
