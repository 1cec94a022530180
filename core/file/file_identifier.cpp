// The shared records behind directory-entry identifiers.
#include "core/include/file/file_identifier.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

// One heap block: the header, the name with its terminating NUL, then the opaque bytes.
struct the_identifier::Record {
  uint64_t references;  // changed only atomically
  const void* bytes;    // inside this block, right after the name's terminator; null when none

  char16_t* Name() noexcept { return reinterpret_cast<char16_t*>(this + 1); }
};

namespace {

std::atomic_ref<uint64_t> Count(uint64_t& references) { return std::atomic_ref(references); }

}  // namespace

the_identifier::Record* the_identifier::EmptyRecord() noexcept {
  // Never freed: an empty name without bytes is common and needs no allocation.
  struct alignas(Record) EmptyBlock {
    Record header;
    char16_t name[1];
  };
  static EmptyBlock empty = {{1, nullptr}, {0}};
  return &empty.header;
}

void the_identifier::Release(Record* record) noexcept {
  if (Count(record->references).fetch_sub(1) == 1 && record != EmptyRecord()) {
    ::operator delete(record);
  }
}

the_identifier* the_identifier::Create(const char16_t* name, const void* bytes, size_t size) {
  size_t units = 0;
  if (name) {
    while (name[units]) ++units;
  }
  if (!bytes) size = 0;
  Record* record;
  if (units == 0 && size == 0) {
    record = EmptyRecord();
    Count(record->references).fetch_add(1);
  } else {
    const size_t nameBytes = (units + 1) * sizeof(char16_t);
    void* block = ::operator new(sizeof(Record) + nameBytes + size, std::nothrow);
    if (!block) return nullptr;
    record = new (block) Record{1, nullptr};
    if (units) std::memcpy(record->Name(), name, units * sizeof(char16_t));
    record->Name()[units] = 0;
    if (size) {
      auto copy = reinterpret_cast<uint8_t*>(record->Name()) + nameBytes;
      std::memcpy(copy, bytes, size);
      record->bytes = copy;
    }
  }
  auto identifier = new (std::nothrow) the_identifier(record);
  if (!identifier) Release(record);
  return identifier;
}

the_identifier::the_identifier(const the_identifier& other) noexcept : record_(other.record_) {
  Count(record_->references).fetch_add(1);
}

the_identifier& the_identifier::operator=(const the_identifier& other) noexcept {
  Count(other.record_->references).fetch_add(1);
  Release(record_);
  record_ = other.record_;
  return *this;
}

the_identifier::~the_identifier() { Release(record_); }

the_identifier* the_identifier::Clone() const { return new (std::nothrow) the_identifier(*this); }

const char16_t* the_identifier::GetName() const noexcept { return record_->Name(); }

const void* the_identifier::GetBytes() const noexcept { return record_->bytes; }
