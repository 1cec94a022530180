// Tokens that name one directory entry independently of any open iterator.
#pragma once

#include <cstddef>

// An abstract, copyable entry token. Copies may travel across threads; one object is used by
// one thread at a time.
class file_identifier {
 public:
  virtual ~file_identifier() = default;
  // A new identifier (owned by the caller) naming the same entry; null when memory runs out.
  virtual file_identifier* Clone() const = 0;
};

// The identifier: the entry's display name and opaque bytes in one shared, reference-counted
// record (the counts change atomically). The POSIX directory keeps the raw 8-bit file name with
// its terminating NUL as the bytes and turns the identifier back into a path from them.
class the_identifier : public file_identifier {
 public:
  // A new identifier owned by the caller, or null when memory runs out. `name` (borrowed, null
  // taken as empty) and the `size` bytes at `bytes` (borrowed, may be null) are copied. An empty
  // name without bytes shares one static record.
  static the_identifier* Create(const char16_t* name, const void* bytes, size_t size);

  the_identifier(const the_identifier& other) noexcept;
  the_identifier& operator=(const the_identifier& other) noexcept;
  ~the_identifier() override;

  // Shares this identifier's record; null when memory runs out.
  the_identifier* Clone() const override;

  // The display name, NUL-terminated; valid while this identifier lives.
  const char16_t* GetName() const noexcept;
  // The opaque bytes, or null when there are none; valid while this identifier lives.
  const void* GetBytes() const noexcept;

 private:
  struct Record;
  static Record* EmptyRecord() noexcept;
  static void Release(Record* record) noexcept;
  explicit the_identifier(Record* record) noexcept : record_(record) {}
  Record* record_;  // one counted reference
};
