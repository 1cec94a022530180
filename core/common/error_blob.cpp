// The error blob: the byte form in which error chains travel, its writer and reader, the blob
// record kind and the interned file and function names of decoded records.
#include <cstddef>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/mutex.h"
#include "core/common/noncopyable.h"
#include "core/common/utf.h"

namespace Common {
namespace {

constexpr uint8_t kBlobVersion = 0x01;
constexpr uint32_t kRecordHeadSize = 12;  // code and tag
// The blob kind's offset table starts right behind the message field.
constexpr uint64_t kTableStart = sizeof(MessageRecord);

// The writer's byte sink.
class Buffer {
 public:
  // Appends `size` bytes (zero bytes when `data` is null).
  virtual bool Write(const void* data, uint64_t size) = 0;
  // Overwrites bytes already written.
  virtual void WriteAt(uint64_t offset, const void* data, uint64_t size) = 0;
  virtual uint64_t GetSize() const = 0;
  virtual ~Buffer() = default;
};

// A Buffer over one block allocated as a byte array, grown by half its capacity at least.
class DynamicBuffer : public Buffer, private NonCopyable {
 public:
  DynamicBuffer() = default;
  ~DynamicBuffer() override { delete[] data_; }

  // Always true; running out of memory throws std::bad_alloc.
  bool Write(const void* data, uint64_t size) override {
    if (size == 0) return true;
    const uint64_t needed = size_ + size;
    if (needed > capacity_) Grow(needed);
    if (data) {
      std::memcpy(data_ + size_, data, size);
    } else {
      std::memset(data_ + size_, 0, size);
    }
    size_ = needed;
    return true;
  }
  void WriteAt(uint64_t offset, const void* data, uint64_t size) override {
    std::memcpy(data_ + offset, data, size);
  }
  uint64_t GetSize() const override { return size_; }
  bool WriteByte(uint8_t byte) { return Write(&byte, 1); }

  // Hands the block (delete[]) to the caller; the buffer is empty afterwards.
  uint8_t* Release() {
    uint8_t* data = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return data;
  }

 private:
  void Grow(uint64_t needed) {
    const uint64_t capacity =
        needed > capacity_ + capacity_ / 2 ? needed : capacity_ + capacity_ / 2;
    auto block = new uint8_t[capacity];
    if (size_ != 0) std::memcpy(block, data_, size_);
    delete[] data_;
    data_ = block;
    capacity_ = capacity;
  }

  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
};

template <class T>
T ReadAt(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// --- The blob record kind ---------------------------------------------------------------------

const uint8_t* Bytes(const ErrorRecord* record) { return reinterpret_cast<const uint8_t*>(record); }

uint32_t TableEntry(const ErrorRecord* record, uint64_t k) {
  return ReadAt<uint32_t>(Bytes(record) + kTableStart + 4 * k);
}

// The message follows the table directly, so the message offset tells the table's length.
uint64_t ParamCount(const ErrorRecord* record) {
  const uint64_t message = static_cast<const MessageRecord*>(record)->message;
  return (message - kTableStart) / 4 - 1;
}

const char* BlobNames(const ErrorRecord* record) {
  return reinterpret_cast<const char*>(Bytes(record) + TableEntry(record, 0));
}

// The value bytes behind the type byte of parameter `name`, when it has that type.
const uint8_t* FindParam(const ErrorRecord* record, const char* name, uint8_t type) {
  const std::string_view wanted(name);
  const uint64_t count = ParamCount(record);
  std::string_view names(BlobNames(record));
  for (uint64_t k = 1; k <= count; ++k) {
    const size_t comma = names.find(',');
    if (names.substr(0, comma) == wanted) {
      const uint8_t* value = Bytes(record) + TableEntry(record, k);
      return *value == type ? value + 1 : nullptr;
    }
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return nullptr;
}

uint64_t BlobNumber(const ErrorRecord* record, const char* name) {
  const uint8_t* value = FindParam(record, name, 'N');
  return value ? ReadAt<uint64_t>(value) : 0;
}

const char* BlobString(const ErrorRecord* record, const char* name) {
  return reinterpret_cast<const char*>(FindParam(record, name, 'A'));
}

const char16_t* BlobWide(const ErrorRecord* record, const char* name) {
  return reinterpret_cast<const char16_t*>(FindParam(record, name, 'W'));
}

// A file or function name that could not be interned lives inside the block; the copy must point
// at its own bytes.
ErrorRecord* BlobClone(const ErrorRecord* record) {
  ErrorRecord* copy = ErrorKinds::Clone(record);
  if (!copy) return nullptr;
  const auto from = reinterpret_cast<uintptr_t>(record);
  const auto to = reinterpret_cast<uintptr_t>(copy);
  auto relocate = [&](const char*& text) {
    const auto at = reinterpret_cast<uintptr_t>(text);
    if (text && at >= from && at - from < record->sizeOrErrno) {
      text = reinterpret_cast<const char*>(to + (at - from));
    }
  };
  relocate(copy->file);
  relocate(copy->function);
  return copy;
}

const ErrorRecordKind kBlobKind = {ErrorKinds::Destroy,
                                   BlobClone,
                                   ErrorKinds::GetWideMessage,
                                   BlobNumber,
                                   BlobString,
                                   BlobWide,
                                   BlobNames};

// --- Writing ----------------------------------------------------------------------------------

void WriteText(DynamicBuffer& buffer, std::string_view text) {
  buffer.Write(text.data(), text.size());
  buffer.WriteByte(0);
}

void WriteRecord(DynamicBuffer& buffer, const ErrorRecord* record) {
  const uint32_t code = record->code;
  const uint64_t tag = record->tag;
  buffer.Write(&code, sizeof code);
  buffer.Write(&tag, sizeof tag);

  std::u16string message;
  record->kind->GetMessage(record, message);
  std::string utf8;
  Utf16ToUtf8(utf8, message.data(), message.size());
  WriteText(buffer, utf8);

  const char* names = record->kind->GetParamNames(record);
  std::string_view rest(names ? names : "");
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string name(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (name.empty()) continue;
    WriteText(buffer, name);
    if (const char* text = record->kind->GetStringParam(record, name.c_str())) {
      buffer.WriteByte('A');
      WriteText(buffer, text);
    } else if (const char16_t* wide = record->kind->GetWideParam(record, name.c_str())) {
      buffer.WriteByte('W');
      Utf16ToUtf8(utf8, wide);
      WriteText(buffer, utf8);
    } else {
      const uint64_t number = record->kind->GetNumberParam(record, name.c_str());
      buffer.WriteByte('N');
      buffer.Write(&number, sizeof number);
    }
  }

  if (record->file) {
    WriteText(buffer, "$file");
    buffer.WriteByte('A');
    WriteText(buffer, record->file);
  }
  if (record->function) {
    WriteText(buffer, "$func");
    buffer.WriteByte('A');
    WriteText(buffer, record->function);
  }
  if (record->line != 0) {
    const uint64_t line = record->line;
    WriteText(buffer, "$line");
    buffer.WriteByte('N');
    buffer.Write(&line, sizeof line);
  }
  buffer.WriteByte(0);
}

// --- Reading ----------------------------------------------------------------------------------

// One parameter as the first pass found it inside the data; texts exclude their zero byte.
struct ParamSpan {
  std::string_view name;
  uint8_t type;
  const uint8_t* value;
  uint64_t valueSize;
};

enum class Reserved { None, File, Function, Line };

Reserved ReservedOf(const ParamSpan& p) {
  if (p.name == "$file" && p.type == 'A') return Reserved::File;
  if (p.name == "$func" && p.type == 'A') return Reserved::Function;
  if (p.name == "$line" && p.type == 'N') return Reserved::Line;
  return Reserved::None;
}

// Reads one record starting at `start` (at least 12 bytes before `end` are guaranteed). Returns
// the new block (refcount as given) and the position after its end byte, or null when the record
// is cut or malformed. Every read is checked against `end`.
ErrorRecord* ReadRecord(const uint8_t* start, const uint8_t* end, uint64_t refcount,
                        const uint8_t*& next) {
  const uint8_t* messageStart = start + kRecordHeadSize;
  auto messageEnd = static_cast<const uint8_t*>(std::memchr(messageStart, 0, end - messageStart));
  if (!messageEnd) return nullptr;
  std::u16string message;
  if (!Utf8ToUtf16(message, reinterpret_cast<const char*>(messageStart),
                   messageEnd - messageStart)) {
    return nullptr;
  }

  // First pass: find every parameter and the record's end byte.
  std::vector<ParamSpan> params;
  std::string names;
  uint64_t count = 0;
  const uint8_t* p = messageEnd + 1;
  for (;;) {
    if (p >= end) return nullptr;
    if (*p == 0) break;
    auto nameEnd = static_cast<const uint8_t*>(std::memchr(p, 0, end - p));
    if (!nameEnd || end - nameEnd < 2) return nullptr;
    ParamSpan span{std::string_view(reinterpret_cast<const char*>(p), nameEnd - p), nameEnd[1],
                   nameEnd + 2, 0};
    if (span.type == 'N') {
      if (end - span.value < 8) return nullptr;
      span.valueSize = 8;
      p = span.value + 8;
    } else if (span.type == 'A' || span.type == 'W') {
      auto valueEnd = static_cast<const uint8_t*>(std::memchr(span.value, 0, end - span.value));
      if (!valueEnd) return nullptr;
      span.valueSize = valueEnd - span.value;
      p = valueEnd + 1;
    } else {
      return nullptr;
    }
    if (ReservedOf(span) == Reserved::None) {
      // A comma inside a name would split it in the names text and misnumber the rest.
      if (span.name.find(',') != std::string_view::npos) return nullptr;
      if (count++ != 0) names += ',';
      names += span.name;
    }
    params.push_back(span);
  }
  next = p + 1;

  // The block: header, zeroed offset table, message, names, typed values.
  DynamicBuffer block;
  MessageRecord head{};
  head.refcount = refcount;
  head.code = ReadAt<uint32_t>(start);
  head.kind = &kBlobKind;
  head.tag = ReadAt<uint64_t>(start + 4);
  head.message = kTableStart + 4 * (count + 1);
  block.Write(&head, sizeof head);
  block.Write(nullptr, 4 * (count + 1));
  block.Write(message.c_str(), 2 * (message.size() + 1));
  const auto namesOffset = static_cast<uint32_t>(block.GetSize());
  block.WriteAt(kTableStart, &namesOffset, 4);
  block.Write(names.c_str(), names.size() + 1);

  // Second pass: the reserved parameters fill the line tag, the others the values.
  ParamSpan file{}, function{};
  uint32_t line = 0;
  uint64_t k = 0;
  std::u16string wide;
  for (const ParamSpan& span : params) {
    switch (ReservedOf(span)) {
      case Reserved::File:
        file = span;
        continue;
      case Reserved::Function:
        function = span;
        continue;
      case Reserved::Line:
        line = static_cast<uint32_t>(ReadAt<uint64_t>(span.value));
        continue;
      case Reserved::None:
        break;
    }
    if (span.type == 'W') {
      if (!Utf8ToUtf16(wide, reinterpret_cast<const char*>(span.value), span.valueSize)) {
        return nullptr;
      }
      // The UTF-16 text behind the type byte must be 2-aligned to be read in place.
      if (block.GetSize() % 2 == 0) block.WriteByte(0);
    }
    const uint64_t at = block.GetSize();
    if (at > UINT32_MAX) return nullptr;
    const auto offset = static_cast<uint32_t>(at);
    block.WriteAt(kTableStart + 4 * ++k, &offset, 4);
    block.WriteByte(span.type);
    if (span.type == 'W') {
      block.Write(wide.c_str(), 2 * (wide.size() + 1));
    } else if (span.type == 'N') {
      block.Write(span.value, 8);
    } else {
      block.Write(span.value, span.valueSize);
      block.WriteByte(0);
    }
  }

  // Names that may not be interned are kept at the block's end.
  auto place = [&](const ParamSpan& span, uint64_t& offset) -> const char* {
    offset = 0;
    if (!span.value) return nullptr;
    const std::string text(reinterpret_cast<const char*>(span.value), span.valueSize);
    if (const char* interned = InternErrorString(text.c_str())) return interned;
    offset = block.GetSize();
    block.Write(text.c_str(), text.size() + 1);
    return nullptr;
  };
  uint64_t fileOffset = 0, functionOffset = 0;
  const char* fileText = place(file, fileOffset);
  const char* functionText = place(function, functionOffset);
  if (block.GetSize() > UINT32_MAX) return nullptr;

  const auto size = static_cast<uint32_t>(block.GetSize());
  auto record = reinterpret_cast<ErrorRecord*>(block.Release());
  const auto bytes = reinterpret_cast<const char*>(record);
  record->sizeOrErrno = size;
  record->file = fileOffset ? bytes + fileOffset : fileText;
  record->function = functionOffset ? bytes + functionOffset : functionText;
  record->line = line;
  return record;
}

}  // namespace

uint8_t* Error::ToBlob(const Error& error, uint32_t& size) {
  DynamicBuffer buffer;
  buffer.WriteByte(kBlobVersion);
  for (const ErrorRecord* r = error.GetRecord(); r; r = r->cause) WriteRecord(buffer, r);
  // The blob's length travels as a u32.
  if (buffer.GetSize() > UINT32_MAX) throw std::bad_alloc();
  size = static_cast<uint32_t>(buffer.GetSize());
  return buffer.Release();
}

Error Error::FromBlob(const uint8_t* data, uint32_t size) {
  if (!data || size < 1 + kRecordHeadSize || data[0] != kBlobVersion) return Error();
  const uint8_t* end = data + size;
  const uint8_t* start = data + 1;
  Error result;
  ErrorRecord* last = nullptr;
  for (uint32_t records = 0;
       records < kMaxBlobChainRecords && end - start >= static_cast<ptrdiff_t>(kRecordHeadSize) &&
       ReadAt<uint32_t>(start) != 0;
       ++records) {
    const uint8_t* next = nullptr;
    // The first record gets its reference from the handle, every later one from its predecessor.
    ErrorRecord* record = ReadRecord(start, end, last ? 1 : 0, next);
    if (!record) break;
    if (last) {
      last->cause = record;
    } else {
      result = Adopt(record);
    }
    last = record;
    start = next;
  }
  return result;
}

namespace {

// Interned names live until the process ends; the set is never destroyed so that line tags stay
// valid in exit handlers too.
struct InternedStrings {
  Mutex mutex;
  std::set<std::string, std::less<>> texts GUARDED_BY(mutex);
};

InternedStrings& Interned() {
  static auto* interned = new InternedStrings;
  return *interned;
}

}  // namespace

const char* InternErrorString(const char* text) {
  if (!text) return nullptr;
  const std::string_view view(text);
  if (view.size() > kMaxInternedLength) return nullptr;
  InternedStrings& interned = Interned();
  MutexLock lock(interned.mutex);
  auto it = interned.texts.find(view);
  if (it != interned.texts.end()) return it->c_str();
  if (interned.texts.size() >= kMaxInternedCount) return nullptr;
  return interned.texts.emplace(view).first->c_str();
}

}  // namespace Common
