// Name keys: construction from UTF-16 text, copies that keep their text their own, and the hash.
#include "enterprise/common/por/name_key.h"

#include <utility>

#include "core/common/utf.h"

namespace Por {

uint64_t ByteStringHash(const void* data, int32_t length) noexcept {
  uint64_t h = 0;
  auto bytes = static_cast<const unsigned char*>(data);
  for (int32_t i = 0; i < length; ++i) {
    h ^= (h << 6) + (h >> 2) + 0x9e3779b9u + bytes[i];
  }
  return h;
}

NameKey::NameKey(const char16_t* text) : text_(storage_.c_str()) {
  if (text) {
    // Names are nearly always ASCII, which is its own UTF-8.
    size_t ascii = 0;
    while (text[ascii] != 0 && text[ascii] < 0x80) ++ascii;
    if (text[ascii] == 0) {
      storage_.resize(ascii);
      for (size_t i = 0; i < ascii; ++i) storage_[i] = static_cast<char>(text[i]);
    } else {
      Common::Utf16ToUtf8(storage_, text);
    }
    text_ = storage_.c_str();
  }
}

void NameKey::TakeTextOf(const NameKey& other) {
  if (other.OwnsText()) {
    storage_ = other.storage_;
    text_ = storage_.c_str();
  } else {
    storage_.clear();
    text_ = other.text_;
  }
  hash_ = other.hash_;
}

NameKey::NameKey(const NameKey& other) : text_(storage_.c_str()) { TakeTextOf(other); }

// A moved short string keeps its characters inside the object, so the pointer is always re-aimed
// at this key's own storage.
void NameKey::StealTextOf(NameKey& other) noexcept {
  if (other.OwnsText()) {
    storage_ = std::move(other.storage_);
    text_ = storage_.c_str();
    other.storage_.clear();
    other.text_ = other.storage_.c_str();
  } else {
    storage_.clear();
    text_ = other.text_;
  }
  hash_ = other.hash_;
}

NameKey::NameKey(NameKey&& other) noexcept : text_(storage_.c_str()) { StealTextOf(other); }

NameKey& NameKey::operator=(const NameKey& other) {
  if (this != &other) TakeTextOf(other);
  return *this;
}

NameKey& NameKey::operator=(NameKey&& other) noexcept {
  if (this != &other) StealTextOf(other);
  return *this;
}

}  // namespace Por
