// A secret (a password) whose bytes are wiped wherever it was held: when it goes, when it is
// replaced, and in the string it was moved out of. Header only: the system uses it for the
// passwords it hands to this library as well.
//
//   Parvel::SecureString password(std::move(word));  // `word` is wiped, inline buffer and all
//   Send(password.view());
//   password.Wipe();                                  // as soon as it has been sent
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace Parvel {

// Overwrites every unit `text` holds, its unused room too (a short string keeps its bytes in an
// inline buffer that a move or a clear leaves as it was), and empties it. Nothing is freed.
template <class Char>
void WipeString(std::basic_string<Char>& text) noexcept {
  // Growing to the capacity moves nothing and zeroes the room past the end.
  text.resize(text.capacity());
  ::explicit_bzero(text.data(), text.size() * sizeof(Char));
  text.clear();
}

// Holds one secret. Not copyable: a copy is made on purpose, with the view, into another one.
// One thread at a time.
template <class Char>
class BasicSecureString {
 public:
  using String = std::basic_string<Char>;

  BasicSecureString() = default;
  // Takes the bytes of `secret`, which is wiped afterwards.
  explicit BasicSecureString(String&& secret) noexcept : value_(std::move(secret)) {
    WipeString(secret);
  }
  // A copy of `secret`; the caller wipes its own.
  explicit BasicSecureString(std::basic_string_view<Char> secret) : value_(secret) {}
  BasicSecureString(BasicSecureString&& other) noexcept : value_(std::move(other.value_)) {
    WipeString(other.value_);
  }
  BasicSecureString& operator=(BasicSecureString&& other) noexcept {
    if (this != &other) {
      WipeString(value_);
      value_ = std::move(other.value_);
      WipeString(other.value_);
    }
    return *this;
  }
  BasicSecureString(const BasicSecureString&) = delete;
  BasicSecureString& operator=(const BasicSecureString&) = delete;
  ~BasicSecureString() { WipeString(value_); }

  // Wipes the secret now; empty afterwards.
  void Wipe() noexcept { WipeString(value_); }

  // The secret, borrowed until the next change.
  const String& str() const { return value_; }
  std::basic_string_view<Char> view() const { return value_; }
  const Char* data() const { return value_.data(); }
  size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }

 private:
  String value_;
};

using SecureString = BasicSecureString<char>;
using SecureString16 = BasicSecureString<char16_t>;

}  // namespace Parvel
