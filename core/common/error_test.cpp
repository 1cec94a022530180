/*
 * Checks how error handles share, clone and release the reference-counted records behind them, and
 * what those records answer when asked for parameters. The tests build short chains with SetCause
 * and then read the records through GetRecord, comparing addresses and counts as well as codes and
 * text. Copying a handle shares its record, so the expected counts depend on which handles are
 * still alive at that statement, and moving or adding a copy changes them.
 */
#include "core/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/common/catalogue.h"

namespace Common {
namespace {

constexpr LineTag kTag = MakeLineTag("core/common/error_test", "Fn", 12);

// Needs a handle that has a record: a success handle holds null, which this would dereference.
uint64_t Refs(const Error& e) { return e.GetRecord()->refcount; }

TEST(ErrorTest, CodeZeroIsSuccessWhateverTheMessage) {
  EXPECT_EQ(Error(0, "text", kTag).GetRecord(), nullptr);
  EXPECT_EQ(Error(0, u"text", kTag).GetCode(), 0u);
  EXPECT_EQ(Error(0, kTag).GetRecord(), nullptr);
  EXPECT_EQ(NoError.GetRecord(), nullptr);
}

TEST(ErrorTest, LineTagIsFileConstantPlusLine) {
  const LineTag a = MakeLineTag("x/y", "F", 10);
  const LineTag b = MakeLineTag("x/y", "G", 12);
  // The differing function names do not enter the tag: 12 - 10 leaves exactly 2.
  EXPECT_EQ(b.tag - a.tag, 2u);
  EXPECT_EQ(a.tag - 10, SourceConstant("x/y"));
  EXPECT_NE(SourceConstant("x/y"), SourceConstant("x/z"));
}

TEST(ErrorTest, CatalogueTextIsStoredByAddressOtherTextIsCopied) {
  const char16_t* catalogued = LookupMessage(Msg::Success);
  // Same characters at another address, so the constructor cannot recognise this text as a
  // catalogue entry.
  const std::u16string own(catalogued);
  Error byAddress(5, catalogued, kTag);
  Error copied(5, own.c_str(), kTag);
  EXPECT_EQ(byAddress.GetRecord()->sizeOrErrno, sizeof(MessageRecord));
  // A copied text lies behind the record with its terminator, two bytes a unit: "Success" adds (7
  // + 1) * 2 = 16 bytes.
  EXPECT_EQ(copied.GetRecord()->sizeOrErrno, sizeof(MessageRecord) + (own.size() + 1) * 2);
  EXPECT_EQ(byAddress.GetRecord()->Message(), u"Success");
  EXPECT_EQ(copied.GetRecord()->Message(), u"Success");
}

TEST(ErrorTest, NarrowMessageWidensByteByByte) {
  Error e(1, "Not enought arguments specified\xE9", kTag);
  std::u16string expected = u"Not enought arguments specified";
  // The lone byte 0xE9 is not valid UTF-8, so getting U+00E9 back shows that each byte becomes one
  // unit without decoding.
  expected += char16_t{0xE9};
  EXPECT_EQ(e.GetRecord()->Message(), expected);
}

TEST(ErrorTest, CloneKeepsCopiedMessageAfterOriginalDies) {
  Error shared(7, u"copied text", kTag);
  Error other = shared;
  Error cause(8, kTag);
  shared.SetCause(cause);  // first record is shared: `shared` moves to a clone
  other = Error();         // the original record dies
  // Reading the text now shows that the clone owns its message and does not point into the record
  // that was just released.
  EXPECT_EQ(shared.GetRecord()->Message(), u"copied text");
  EXPECT_EQ(shared.GetRecord()->cause, cause.GetRecord());
}

TEST(ErrorTest, SetCauseOnSuccessTakesTheCause) {
  Error cause(9, kTag);
  Error e;
  // A success handle has no record to hang a cause on, so it takes over the cause's record itself,
  // now held by both handles.
  e.SetCause(cause);
  EXPECT_EQ(e.GetRecord(), cause.GetRecord());
  EXPECT_EQ(Refs(cause), 2u);
}

TEST(ErrorTest, SetCauseOnSharedRecordLeavesOtherHandlesUnchanged) {
  Error a(10, u"m", kTag);
  Error b = a;
  // The temporary handle ends with this statement; from then on the cause lives only through the
  // link in b's record.
  b.SetCause(Error(11, kTag));
  EXPECT_EQ(a.GetRecord()->cause, nullptr);
  ASSERT_NE(b.GetRecord(), a.GetRecord());
  EXPECT_EQ(b.GetCode(), 10u);
  EXPECT_EQ(b.GetRecord()->Message(), u"m");
  EXPECT_EQ(b.GetRecord()->tag, kTag.tag);
  EXPECT_EQ(b.GetRecord()->cause->code, 11u);
}

TEST(ErrorTest, SecondCauseReplacesTheFirst) {
  Error first(2, kTag);
  // The raw pointer stays valid throughout because `first` keeps its own reference.
  const ErrorRecord* firstRecord = first.GetRecord();
  Error e(1, kTag);
  e.SetCause(first);
  // One count for the handle `first` and one for the cause link. Replacing the cause below must
  // give back the second.
  EXPECT_EQ(firstRecord->refcount, 2u);
  e.SetCause(Error(3, kTag));
  EXPECT_EQ(firstRecord->refcount, 1u);
  EXPECT_EQ(e.GetRecord()->cause->code, 3u);
}

TEST(ErrorTest, PosixCause) {
  Error e;
  AddPosixError(e, ENOENT);
  const ErrorRecord* r = e.GetRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 0xFFF1u);
  // The errno value travels as the parameter "code", apart from the record's own code 0xFFF1.
  EXPECT_EQ(r->kind->GetNumberParam(r, "code"), uint64_t{ENOENT});
  EXPECT_STREQ(r->kind->GetParamNames(r), "code,$module");
  EXPECT_STREQ(r->function, "AddPosixError");
  // Must equal the line that AddPosixError puts in its tag; error_text_test.cpp relies on the same
  // 346.
  EXPECT_EQ(r->line, 346u);
  EXPECT_EQ(r->Message(), u"No such file or directory");
}

TEST(ErrorTest, EveryCoreKindAnswersModule) {
  Error posix;
  AddPosixError(posix, EACCES);
  for (const Error& e : {Error(1, kTag), Error(1, "x", kTag), Error(1, u"x", kTag), posix}) {
    const ErrorRecord* r = e.GetRecord();
    EXPECT_STREQ(r->kind->GetStringParam(r, "$module"), "tarnwick_lxa64_43267");
    // Parameter names are case-sensitive, and asking with the wrong type gives null. An unknown
    // number gives 0, which cannot be told from a stored zero.
    EXPECT_EQ(r->kind->GetStringParam(r, "$Module"), nullptr);
    EXPECT_EQ(r->kind->GetWideParam(r, "$module"), nullptr);
    EXPECT_EQ(r->kind->GetNumberParam(r, "other"), 0u);
  }
}

TEST(ErrorTest, TraceLevelRecord) {
  Error e = MakeTraceLevelError(0xfa000f, u"POR: Out of range.", kTag, 1);
  const ErrorRecord* r = e.GetRecord();
  EXPECT_EQ(r->kind->GetNumberParam(r, "TraceLevel"), 1u);
  EXPECT_STREQ(r->kind->GetParamNames(r), "TraceLevel,$module");
  EXPECT_EQ(r->Message(), u"POR: Out of range.");
  Error copy = e;
  copy.SetCause(Error(1, kTag));  // clones: the level and text travel with the copy
  EXPECT_EQ(copy.GetRecord()->kind->GetNumberParam(copy.GetRecord(), "TraceLevel"), 1u);
  EXPECT_EQ(copy.GetRecord()->Message(), u"POR: Out of range.");
}

TEST(ErrorTest, ReleasingChains) {
  Error third(3, kTag);
  Error second(2, kTag);
  second.SetCause(third);
  Error first(1, kTag);
  first.SetCause(second);
  const ErrorRecord* r3 = third.GetRecord();
  third = Error();
  second = Error();
  // With both handles gone, the third record is held only by the second's cause link, and the
  // second only by the first's.
  EXPECT_EQ(r3->refcount, 1u);
  Error keep = first;
  first = Error();  // one of two handles: nothing is destroyed
  EXPECT_EQ(keep.GetRecord()->cause->cause->code, 3u);
}

TEST(ErrorTest, OutOfMemoryRecordIsShared) {
  const ErrorRecord* oom = Error::GetOutOfMemoryRecord();
  EXPECT_EQ(oom->code, 0xFFF2u);
  EXPECT_EQ(oom->tag, 0u);
  EXPECT_EQ(oom->file, nullptr);
  {
    Error a = Error::Adopt(nullptr);
    EXPECT_EQ(a.GetRecord(), oom);
  }
  // The handle above has ended, yet the record is still counted as held, so giving up handles must
  // not bring this shared record to zero.
  EXPECT_GE(oom->refcount, 1u);
}

TEST(ErrorTest, ChainHasCode) {
  Error e(1, kTag);
  e.SetCause(Error(0xf90002, kTag));
  // The code sits in the cause and not in the first record, so the search has to follow the links.
  EXPECT_TRUE(ChainHasCode(e, 0xf90002));
  EXPECT_FALSE(ChainHasCode(e, 0xf90004));
}

TEST(ErrorTest, ThrownAndCaughtByValue) {
  try {
    throw Error(4, u"thrown", kTag);
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 4u);
  }
}

}  // namespace
}  // namespace Common
