// The name of a property or trait: UTF-8 text compared by strcmp, with the hash of a literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>  // kept for the users that came to rely on it

namespace Por {

// The hash of `length` bytes (0 for a length of 0 or less). Any thread.
uint64_t ByteStringHash(const void* data, int32_t length) noexcept;

// A property or trait name. A key made from a string literal only points at it (the literal must
// outlive every copy); a key made from UTF-16 text owns its UTF-8 form. Keys name the same thing
// exactly when strcmp of their texts is 0; the hash is carried along but never compared.
// A key is a plain value: any thread may use its own keys.
class NameKey {
 public:
  // The empty name.
  NameKey() noexcept : text_(small_) {}
  // Refers to the literal; `N` counts its terminating NUL, which the hash includes.
  template <size_t N>
  NameKey(const char (&literal)[N]) noexcept
      : text_(literal), hash_(ByteStringHash(literal, static_cast<int32_t>(N))) {}
  // Owns the UTF-8 form of the NUL-terminated text; null gives the empty name. Hash 0.
  NameKey(const char16_t* text);
  // Owns a copy of `length` bytes of UTF-8 text that hold no NUL. Hash 0.
  NameKey(const char* utf8, size_t length) : text_(small_) {
    if (length < kSmall) {
      std::memcpy(small_, utf8, length);  // the NUL after it is there already
    } else {
      Own(utf8, length);
    }
  }

  NameKey(const NameKey& other) : text_(small_), hash_(other.hash_) {
    if (other.text_ == other.small_) {
      std::memcpy(small_, other.small_, kSmall);
    } else {
      TakeTextOf(other);
    }
  }
  // Moves of short names are copies of the buffer, inline: a decoded name moves twice.
  NameKey(NameKey&& other) noexcept : text_(small_) {
    if (other.text_ == other.small_) {
      std::memcpy(small_, other.small_, kSmall);
      hash_ = other.hash_;
      other.small_[0] = '\0';
    } else {
      StealTextOf(other);
    }
  }
  NameKey& operator=(const NameKey& other);
  NameKey& operator=(NameKey&& other) noexcept {
    if (other.text_ == other.small_ && !heap_ && this != &other) {
      std::memcpy(small_, other.small_, kSmall);
      text_ = small_;
      hash_ = other.hash_;
      other.small_[0] = '\0';
    } else if (this != &other) {
      StealTextOf(other);
    }
    return *this;
  }
  ~NameKey() { delete[] heap_; }

  // The NUL-terminated UTF-8 name; never null. Valid while this key lives unchanged.
  const char* Text() const noexcept { return text_; }
  // ByteStringHash of the literal with its NUL, or 0 for every other key.
  uint64_t Hash() const noexcept { return hash_; }

 private:
  // Names are nearly always short: those live inside the key, so that making, copying and
  // destroying one touches no heap.
  static constexpr size_t kSmall = 24;

  bool OwnsText() const noexcept { return text_ == small_ || text_ == heap_; }
  // Replaces the text with an owned copy of `length` bytes.
  void Own(const char* utf8, size_t length);
  // Makes this key an owning copy of `other`'s text or a second pointer to its literal.
  void TakeTextOf(const NameKey& other);
  // The same, taking `other`'s own text over; `other` is left with the empty name.
  void StealTextOf(NameKey& other) noexcept;

  const char* text_;  // at small_, at heap_, or at a literal
  uint64_t hash_ = 0;
  char* heap_ = nullptr;  // owned text of kSmall bytes or more
  char small_[kSmall] = {};
};

}  // namespace Por
