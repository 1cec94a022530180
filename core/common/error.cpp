// Error records, their core kinds, chaining and the posix cause.
#include "core/common/error.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "core/common/catalogue.h"

namespace Common {
namespace {

constexpr char kSource[] = "core/common/error";

// Gives atomic access to a count stored as a plain integer, which lets the record be copied as
// bytes and initialized statically.
std::atomic_ref<uint64_t> Count(ErrorRecord* record) { return std::atomic_ref(record->refcount); }

uint8_t* Allocate(size_t size) noexcept { return new (std::nothrow) uint8_t[size]; }

// A byte copy with one reference and no cause. The count is not copied: other owners of a shared
// record change it meanwhile.
ErrorRecord* CopyRecord(const ErrorRecord* record, size_t size) {
  auto copy = reinterpret_cast<ErrorRecord*>(Allocate(size));
  if (!copy) return nullptr;
  constexpr size_t kCount = sizeof record->refcount;
  std::memcpy(reinterpret_cast<uint8_t*>(copy) + kCount,
              reinterpret_cast<const uint8_t*>(record) + kCount, size - kCount);
  // The clone's one reference belongs to whoever asked for it; unlike a new record it does not
  // pass through Adopt.
  copy->refcount = 1;
  copy->cause = nullptr;
  return copy;
}

const char* CodeOnlyNames(const ErrorRecord*) { return "$module"; }

void NoMessage(const ErrorRecord*, std::u16string& out) { out.clear(); }

// Widens byte by byte without decoding a character set: 0xE9 becomes U+00E9. Reading through
// unsigned char prevents sign extension to 0xFFE9.
void NarrowMessage(const ErrorRecord* record, std::u16string& out) {
  out.clear();
  if (auto text = static_cast<const unsigned char*>(ErrorKinds::MessageAddress(record))) {
    for (; *text; ++text) out += static_cast<char16_t>(*text);
  }
}

// The three kinds here differ only in how they give their message. Their one named field,
// "$module", is answered by ModuleOnly.
const ErrorRecordKind kCodeOnlyKind = {
    ErrorKinds::Destroy,    ErrorKinds::Clone,  NoMessage,    ErrorKinds::NoNumber,
    ErrorKinds::ModuleOnly, ErrorKinds::NoWide, CodeOnlyNames};
const ErrorRecordKind kNarrowKind = {
    ErrorKinds::Destroy,    ErrorKinds::Clone,  NarrowMessage, ErrorKinds::NoNumber,
    ErrorKinds::ModuleOnly, ErrorKinds::NoWide, CodeOnlyNames};
const ErrorRecordKind kWideKind = {
    ErrorKinds::Destroy,  ErrorKinds::Clone,      ErrorKinds::GetWideMessage,
    ErrorKinds::NoNumber, ErrorKinds::ModuleOnly, ErrorKinds::NoWide,
    CodeOnlyNames};

// Posix records have a fixed size and keep the errno where others keep their size.
ErrorRecord* ClonePosix(const ErrorRecord* record) {
  return CopyRecord(record, sizeof(ErrorRecord));
}

void PosixMessage(const ErrorRecord* record, std::u16string& out) {
  out.clear();
  char buffer[256];
  // The GNU strerror_r returns the text, which need not lie in buffer, so only the returned
  // pointer is used.
  const char* text = strerror_r(static_cast<int>(record->sizeOrErrno), buffer, sizeof buffer);
  std::mbstate_t state{};
  const char* cursor = text;
  // The first pass only counts the wide characters, the second fills a string of that length. Both
  // decode by the current C locale; text that cannot be decoded leaves the message empty.
  const size_t length = std::mbsrtowcs(nullptr, &cursor, 0, &state);
  if (length == static_cast<size_t>(-1)) return;
  std::wstring wide(length, L'\0');
  cursor = text;
  state = {};
  std::mbsrtowcs(wide.data(), &cursor, length, &state);
  for (wchar_t c : wide) out += static_cast<char16_t>(c);
}

uint64_t PosixNumber(const ErrorRecord* record, const char* name) {
  return std::strcmp(name, "code") == 0 ? record->sizeOrErrno : 0;
}

const char* PosixNames(const ErrorRecord*) { return "code,$module"; }

const ErrorRecordKind kPosixKind = {
    ErrorKinds::Destroy,    ClonePosix,         PosixMessage, PosixNumber,
    ErrorKinds::ModuleOnly, ErrorKinds::NoWide, PosixNames};

// Stands in when a record cannot be allocated. Its count starts at 1 for a reference that no Error
// holds, so paired adopting and releasing never brings it to 0 and Destroy is never called on this
// static object. Its size field is set so that Clone works on it.
ErrorRecord gOutOfMemory = {1,       0xFFF2,  nullptr, &kCodeOnlyKind,     0,
                            nullptr, nullptr, 0,       sizeof(ErrorRecord)};

ErrorRecord* NewCodeOnly(unsigned code, LineTag tag) noexcept {
  auto r = reinterpret_cast<ErrorRecord*>(Allocate(sizeof(ErrorRecord)));
  if (r) ErrorKinds::InitHeader(r, code, &kCodeOnlyKind, tag, sizeof(ErrorRecord));
  return r;
}

// A message record whose text is stored by address when it lies in the current catalogue and is
// otherwise copied behind `extraSize` bytes of the kind's own fields.
ErrorRecord* NewMessage(unsigned code, const void* message, size_t unitSize, LineTag tag,
                        const ErrorRecordKind* kind, size_t extraSize) noexcept {
  const size_t textBytes = ErrorKinds::CopiedTextSize(message, unitSize);
  const size_t size = sizeof(MessageRecord) + extraSize + textBytes;
  // The size is kept in a 32-bit field. A larger record gives null, which Adopt turns into the
  // out-of-memory record.
  if (size > UINT32_MAX) return nullptr;
  uint8_t* block = Allocate(size);
  if (!block) return nullptr;
  auto r = reinterpret_cast<MessageRecord*>(block);
  ErrorKinds::InitHeader(r, code, kind, tag, static_cast<uint32_t>(size));
  std::memset(block + sizeof(MessageRecord), 0, extraSize);
  // The layout is header, the kind's own fields, then the copied text. The text's offset is
  // therefore never 0, the value that means no message.
  size_t offset = sizeof(MessageRecord) + extraSize;
  r->message = ErrorKinds::PlaceText(block, offset, message, textBytes);
  return r;
}

// TraceLevel records keep the level right behind the message field.
uint64_t TraceLevelOf(const ErrorRecord* record) {
  uint64_t level;
  // The level was stored as raw bytes, so it is copied out rather than read through a typed
  // pointer.
  std::memcpy(&level, reinterpret_cast<const uint8_t*>(record) + sizeof(MessageRecord),
              sizeof level);
  return level;
}

uint64_t TraceLevelNumber(const ErrorRecord* record, const char* name) {
  return std::strcmp(name, "TraceLevel") == 0 ? TraceLevelOf(record) : 0;
}

const char* TraceLevelNames(const ErrorRecord*) { return "TraceLevel,$module"; }

const ErrorRecordKind kTraceLevelKind = {
    ErrorKinds::Destroy, ErrorKinds::Clone,      ErrorKinds::GetWideMessage,
    TraceLevelNumber,    ErrorKinds::ModuleOnly, ErrorKinds::NoWide,
    TraceLevelNames};

}  // namespace

const Error NoError;

std::u16string ErrorRecord::Message() const {
  std::u16string out;
  kind->GetMessage(this, out);
  return out;
}

namespace ErrorKinds {

// The count starts at 0 because Adopt adds the first reference. A record released without having
// been adopted would be miscounted.
void InitHeader(ErrorRecord* r, unsigned code, const ErrorRecordKind* kind, LineTag tag,
                uint32_t size) noexcept {
  r->refcount = 0;
  r->code = code;
  r->cause = nullptr;
  r->kind = kind;
  r->tag = tag.tag;
  r->file = tag.file;
  r->function = tag.function;
  r->line = tag.line;
  r->sizeOrErrno = size;
}

// Bytes needed to copy the text with its terminator: u"Hi" takes (2 + 1) * 2 = 6. An empty text
// still takes one unit, so 0 means only that nothing is to be copied, for a null text or one in
// the current catalogue. A text from a replaced catalogue is copied.
size_t CopiedTextSize(const void* text, size_t unitSize) noexcept {
  if (!text || IsInCurrentCatalogue(text)) return 0;
  size_t units = 0;
  if (unitSize == 1) {
    units = std::strlen(static_cast<const char*>(text));
  } else {
    for (auto p = static_cast<const char16_t*>(text); *p; ++p) ++units;
  }
  return (units + 1) * unitSize;
}

// Returns what the message field stores: the address itself for a text that is not copied, else
// the offset of the copy in the block. The offset moves past the copy, so another text can follow
// it.
uintptr_t PlaceText(uint8_t* block, size_t& offset, const void* text, size_t copiedSize) noexcept {
  if (copiedSize == 0) return reinterpret_cast<uintptr_t>(text);
  std::memcpy(block + offset, text, copiedSize);
  const uintptr_t field = offset;
  offset += copiedSize;
  return field;
}

void Destroy(ErrorRecord* record) { delete[] reinterpret_cast<uint8_t*>(record); }

// Takes the length from sizeOrErrno, so it suits only kinds that keep their size there. A posix
// record with errno 2 would be copied as 2 bytes.
ErrorRecord* Clone(const ErrorRecord* record) { return CopyRecord(record, record->sizeOrErrno); }

const void* MessageAddress(const ErrorRecord* record) {
  const uintptr_t message = static_cast<const MessageRecord*>(record)->message;
  if (message == 0) return nullptr;
  // A value below the record's size is an offset, anything else an address. Offsets keep a cloned
  // record pointing at its own copy of the text, not at the original's.
  if (message < record->sizeOrErrno) return reinterpret_cast<const uint8_t*>(record) + message;
  return reinterpret_cast<const void*>(message);
}

void GetWideMessage(const ErrorRecord* record, std::u16string& out) {
  auto text = static_cast<const char16_t*>(MessageAddress(record));
  if (text) {
    out.assign(text);
  } else {
    out.clear();
  }
}

uint64_t NoNumber(const ErrorRecord*, const char*) { return 0; }

const char* ModuleOnly(const ErrorRecord*, const char* name) {
  return std::strcmp(name, "$module") == 0 ? kModuleId : nullptr;
}

const char16_t* NoWide(const ErrorRecord*, const char*) { return nullptr; }

ErrorRecord* NewMessageRecord(unsigned code, const char16_t* message, LineTag tag,
                              const ErrorRecordKind* kind, size_t extraSize) noexcept {
  return NewMessage(code, message, sizeof(char16_t), tag, kind, extraSize);
}

}  // namespace ErrorKinds

// Code 0 means no error and builds no record, here and in the two constructors below.
Error::Error(unsigned code, LineTag tag) noexcept {
  if (code != 0) *this = Adopt(NewCodeOnly(code, tag));
}

Error::Error(unsigned code, const char* message, LineTag tag) noexcept {
  if (code != 0) *this = Adopt(NewMessage(code, message, 1, tag, &kNarrowKind, 0));
}

Error::Error(unsigned code, const char16_t* message, LineTag tag) noexcept {
  if (code != 0) *this = Adopt(NewMessage(code, message, 2, tag, &kWideKind, 0));
}

// Takes over a fresh record by adding its first reference. Null is accepted, so callers pass on
// the result of an allocation unchecked.
Error Error::Adopt(ErrorRecord* record) noexcept {
  Error error;
  error.record_ = record ? record : &gOutOfMemory;
  Count(error.record_).fetch_add(1);
  return error;
}

Error::Error(const Error& other) noexcept : record_(other.record_) {
  if (record_) Count(record_).fetch_add(1);
}

Error& Error::operator=(const Error& other) noexcept {
  // The new reference is taken before the old one is released, so self-assignment cannot destroy
  // the record.
  if (other.record_) Count(other.record_).fetch_add(1);
  ErrorRecord* old = record_;
  record_ = other.record_;
  ReleaseChain(old);
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  // Without this test a self-move would null the record and then release it.
  if (this != &other) {
    ErrorRecord* old = record_;
    record_ = other.record_;
    other.record_ = nullptr;
    ReleaseChain(old);
  }
  return *this;
}

// The key function: Error's virtual table and type information are emitted here only.
Error::~Error() { ReleaseChain(record_); }

unsigned Error::GetCode() const noexcept { return record_ ? record_->code : 0; }

namespace {

// Links `cause` (one reference already taken, possibly null) behind the first record of `error`.
void LinkCause(ErrorRecord*& first, ErrorRecord* cause) noexcept {
  // With no record of its own, the error simply becomes the cause.
  if (!first) {
    first = cause;
    return;
  }
  // A count of 1 means this error is the sole owner, so the record is changed in place. The
  // previous cause is dropped, not moved further down the chain.
  if (Count(first).load() == 1) {
    Error::ReleaseChain(first->cause);
    first->cause = cause;
    return;
  }
  // Other errors share the record and must not see their cause change, so this one gets its own
  // copy of the head.
  ErrorRecord* clone = first->kind->Clone(first);
  // Without memory for the copy the error stays as it was, and the reference taken for the cause
  // is given back.
  if (!clone) {
    Error::ReleaseChain(cause);
    return;
  }
  clone->cause = cause;
  Error::ReleaseChain(first);
  first = clone;
}

}  // namespace

// The reference is taken before linking. An error set as its own cause therefore counts as shared
// and is cloned, which prevents a record that points to itself.
Error& Error::SetCause(const Error& cause) noexcept {
  if (cause.record_) Count(cause.record_).fetch_add(1);
  LinkCause(record_, cause.record_);
  return *this;
}

// Gives back one reference. When it was the last, the record goes and its reference to the cause
// is given back in turn, until a record with other owners is met. The loop keeps long chains from
// deepening the stack.
void Error::ReleaseChain(ErrorRecord* record) noexcept {
  while (record) {
    if (Count(record).fetch_sub(1) > 1) return;
    // Read before Destroy, which frees the memory holding it.
    ErrorRecord* cause = record->cause;
    record->kind->Destroy(record);
    record = cause;
  }
}

ErrorRecord* Error::GetOutOfMemoryRecord() noexcept { return &gOutOfMemory; }

// Puts an errno behind the error as its cause, replacing any earlier cause; an error without a
// record becomes the posix error itself. The temporary from Adopt gives its reference back at the
// end of the statement, leaving the one SetCause took.
Error& AddPosixError(Error& error, int errnoValue) noexcept {
  auto posix = reinterpret_cast<ErrorRecord*>(Allocate(sizeof(ErrorRecord)));
  if (posix) {
    ErrorKinds::InitHeader(posix, 0xFFF1, &kPosixKind, MakeLineTag(kSource, "AddPosixError", 346),
                           static_cast<uint32_t>(errnoValue));
  }
  // Adopt stands the out-of-memory record in for a block that could not be allocated.
  return error.SetCause(Error::Adopt(posix));
}

Error MakeTraceLevelError(unsigned code, const char16_t* message, LineTag tag,
                          uint64_t traceLevel) noexcept {
  if (code == 0) return Error();
  ErrorRecord* record =
      ErrorKinds::NewMessageRecord(code, message, tag, &kTraceLevelKind, sizeof(uint64_t));
  if (record) {
    // Fills the 8 bytes that NewMessage reserved and zeroed between the message field and the
    // text, where TraceLevelOf reads them.
    std::memcpy(reinterpret_cast<uint8_t*>(record) + sizeof(MessageRecord), &traceLevel,
                sizeof traceLevel);
  }
  return Error::Adopt(record);
}

// Compares the first record as well as its causes. An error without a record matches no code, not
// even 0.
bool ChainHasCode(const Error& error, unsigned code) noexcept {
  for (const ErrorRecord* r = error.GetRecord(); r; r = r->cause) {
    if (r->code == code) return true;
  }
  return false;
}

}  // namespace Common
