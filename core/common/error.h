// The one error type of the system: a handle to a reference-counted, immutable chain of error
// records. No record means success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/line_tag.h"

namespace Common {

struct ErrorRecord;

// The operations of one kind of record; every function takes the record first. Other libraries
// define further kinds with the same table.
struct ErrorRecordKind {
  void (*Destroy)(ErrorRecord* record);
  // A byte copy with one reference and no cause; null when memory runs out.
  ErrorRecord* (*Clone)(const ErrorRecord* record);
  void (*GetMessage)(const ErrorRecord* record, std::u16string& out);
  uint64_t (*GetNumberParam)(const ErrorRecord* record, const char* name);
  const char* (*GetStringParam)(const ErrorRecord* record, const char* name);
  const char16_t* (*GetWideParam)(const ErrorRecord* record, const char* name);
  // The parameter names, separated by commas without blanks.
  const char* (*GetParamNames)(const ErrorRecord* record);
};

// The common header of every record. A record is one block allocated as a byte array and copied
// byte for byte; texts inside it are referred to by their offset from its start.
struct ErrorRecord {
  uint64_t refcount;  // changed only atomically (std::atomic_ref)
  uint32_t code;
  ErrorRecord* cause;
  const ErrorRecordKind* kind;
  uint64_t tag;
  const char* file;
  const char* function;
  uint32_t line;
  uint32_t sizeOrErrno;  // total size of the block; the errno in a posix record

  // Convenience over the kind's table.
  std::u16string Message() const;
  LineTag Tag() const { return LineTag{tag, file, function, line}; }
};

// Records that carry a message: the field holds an offset into the block when it is smaller than
// the block's size, otherwise the address of a text that lives elsewhere (a catalogue text).
struct MessageRecord : ErrorRecord {
  uintptr_t message;
};

// The error value. Copies share the chain; a shared record is never written.
class Error {
 public:
  // Success.
  Error() noexcept = default;
  // An error of the code without a message; code 0 is success.
  Error(unsigned code, LineTag tag) noexcept;
  // An error with an 8-bit message; code 0 is success whatever the message.
  Error(unsigned code, const char* message, LineTag tag) noexcept;
  // An error with a UTF-16 message; a catalogue text is stored by address, any other is copied.
  Error(unsigned code, const char16_t* message, LineTag tag) noexcept;
  Error(unsigned code, const std::u16string& message, LineTag tag) noexcept
      : Error(code, message.c_str(), tag) {}

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  virtual ~Error();

  // The code of the first record; 0 for success.
  unsigned GetCode() const noexcept;
  // Makes `cause` the cause of the first record, replacing an earlier cause; on a shared first
  // record this handle moves to a copy of it. Returns this error.
  Error& SetCause(const Error& cause) noexcept;

  // The first record, null for success. Borrowed: valid while this handle holds it.
  const ErrorRecord* GetRecord() const noexcept { return record_; }
  // Takes over a freshly built record (refcount 0), raising its count to 1.
  static Error Adopt(ErrorRecord* record) noexcept;

  // Drops one reference down a chain, destroying the records nobody owns any more.
  static void ReleaseChain(ErrorRecord* record) noexcept;
  // The shared record of code 0xFFF2 that stands in when memory runs out.
  static ErrorRecord* GetOutOfMemoryRecord() noexcept;

  // The error blob: a new array (delete[]) of `size` bytes. Throws std::bad_alloc when memory runs
  // out or the blob would not fit a u32 size.
  static uint8_t* ToBlob(const Error& error, uint32_t& size);
  // Rebuilds an error from a blob: records of the blob kind, whose file and function are interned.
  // Bad input gives the records read completely before it, never a failure; only running out of
  // memory throws (std::bad_alloc). At most kMaxBlobChainRecords records are read; the rest of a
  // longer chain is dropped.
  static Error FromBlob(const uint8_t* data, uint32_t size);

 private:
  ErrorRecord* record_ = nullptr;
};

// The most records that Error::FromBlob rebuilds of one chain: far above any real cause chain,
// low enough that a crafted blob cannot make every reader walk a chain without end.
inline constexpr uint32_t kMaxBlobChainRecords = 1024;

// The process-wide success value.
extern const Error NoError;

// The module id that every record of the core library's kinds answers for "$module".
inline constexpr char kModuleId[] = "tarnwick_lxa64_43267";

// Attaches a posix record (code 0xFFF1, parameter "code") for `errnoValue` as the cause.
Error& AddPosixError(Error& error, int errnoValue) noexcept;

// An error whose record also carries the number parameter "TraceLevel" (the async framework,
// the unit model and the DML client use it).
Error MakeTraceLevelError(unsigned code, const char16_t* message, LineTag tag,
                          uint64_t traceLevel) noexcept;
inline Error MakeTraceLevelError(unsigned code, const std::u16string& message, LineTag tag,
                                 uint64_t traceLevel) noexcept {
  return MakeTraceLevelError(code, message.c_str(), tag, traceLevel);
}

// The process-wide copy of a file or function name read from an error blob, so that line tags of
// decoded records stay valid for the life of the process. Null for null, for a text longer than
// kMaxInternedLength bytes and once kMaxInternedCount texts are held: foreign blobs must not grow
// the set without bound (such a name is kept inside its record instead). Any thread.
inline constexpr size_t kMaxInternedLength = 512;
inline constexpr size_t kMaxInternedCount = 4096;
const char* InternErrorString(const char* text);

// True when some record of the chain has the code.
bool ChainHasCode(const Error& error, unsigned code) noexcept;

// Pieces that other record kinds reuse.
namespace ErrorKinds {
// Fills the common header of a new block: refcount 0, no cause, the tag and `size`.
void InitHeader(ErrorRecord* record, unsigned code, const ErrorRecordKind* kind, LineTag tag,
                uint32_t size) noexcept;
// The bytes that `text` (units of `unitSize` bytes) takes when copied into a record, terminator
// included; 0 for null and for a text inside the current catalogue, which is kept by address.
size_t CopiedTextSize(const void* text, size_t unitSize) noexcept;
// The field value of `text` (see MessageRecord): its address when nothing is copied (`copiedSize`
// 0), else the offset of its copy, written into `block` at `offset`, which then moves past it.
uintptr_t PlaceText(uint8_t* block, size_t& offset, const void* text, size_t copiedSize) noexcept;
// Builds a UTF-16 message record of `kind` with `extraSize` zeroed bytes behind the message
// field (at offset sizeof(MessageRecord)); null when memory runs out.
ErrorRecord* NewMessageRecord(unsigned code, const char16_t* message, LineTag tag,
                              const ErrorRecordKind* kind, size_t extraSize) noexcept;
void Destroy(ErrorRecord* record);
ErrorRecord* Clone(const ErrorRecord* record);
void GetWideMessage(const ErrorRecord* record, std::u16string& out);
uint64_t NoNumber(const ErrorRecord*, const char*);
const char* ModuleOnly(const ErrorRecord*, const char* name);
const char16_t* NoWide(const ErrorRecord*, const char*);
// The text stored in a message field (offset or address).
const void* MessageAddress(const ErrorRecord* record);
}  // namespace ErrorKinds

}  // namespace Common
