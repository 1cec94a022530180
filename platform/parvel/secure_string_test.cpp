// The secret type: every buffer a secret was held in is wiped, the inline buffer of a short string
// included, whichever way the secret leaves it.
#include "platform/parvel/secure_string.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <string_view>

namespace {

// True when the bytes of `text`'s buffer, up to its capacity, hold `secret` anywhere.
template <class Char>
bool BufferHolds(const std::basic_string<Char>& text, std::basic_string_view<Char> secret) {
  const std::basic_string_view<Char> buffer(text.data(), text.capacity());
  return buffer.find(secret) != std::basic_string_view<Char>::npos;
}

// True when the bytes of an object's storage hold `secret`.
template <class Char>
bool StorageHolds(const void* storage, size_t size, std::basic_string_view<Char> secret) {
  const std::string_view bytes(static_cast<const char*>(storage), size);
  const std::string_view needle(reinterpret_cast<const char*>(secret.data()),
                                secret.size() * sizeof(Char));
  return bytes.find(needle) != std::string_view::npos;
}

template <class Char>
void CheckEveryWayOut(std::basic_string_view<Char> secret) {
  using Secure = Parvel::BasicSecureString<Char>;
  using String = std::basic_string<Char>;

  // Taken from a string: the string is left without it.
  String word(secret);
  Secure taken(std::move(word));
  EXPECT_EQ(taken.view(), secret);
  EXPECT_FALSE(BufferHolds(word, secret));

  // Moved on, and moved over another secret: the one it left is wiped.
  Secure moved(std::move(taken));
  EXPECT_EQ(moved.view(), secret);
  EXPECT_FALSE(BufferHolds(taken.str(), secret));
  Secure other(String(secret) + static_cast<Char>('!'));
  other = std::move(moved);
  EXPECT_EQ(other.view(), secret);
  EXPECT_FALSE(BufferHolds(moved.str(), secret));

  // Wiped on request.
  other.Wipe();
  EXPECT_TRUE(other.empty());
  EXPECT_FALSE(BufferHolds(other.str(), secret));

  // And when it goes: nothing of it stays in the object's own storage.
  alignas(Secure) unsigned char storage[sizeof(Secure)];
  Secure* placed = new (storage) Secure(String(secret));
  const auto* held = reinterpret_cast<const unsigned char*>(placed->data());
  const bool inlined = held >= storage && held < storage + sizeof storage;
  EXPECT_EQ(StorageHolds(storage, sizeof storage, secret), inlined);
  placed->~Secure();
  EXPECT_FALSE(StorageHolds(storage, sizeof storage, secret));

  // A plain string: all of its room is wiped, past its end too.
  String plain(secret);
  plain.resize(1);
  Parvel::WipeString(plain);
  EXPECT_FALSE(BufferHolds(plain, secret));
}

TEST(SecureStringTest, EveryBufferTheSecretWasHeldInIsWiped) {
  // Short enough to live in the string's inline buffer, and long enough to have a block.
  CheckEveryWayOut<char>("pw-4x9");
  CheckEveryWayOut<char>("a rather longer password, 42 bytes of it.");
  CheckEveryWayOut<char16_t>(u"pw-4x9");
  CheckEveryWayOut<char16_t>(u"a rather longer password, 42 units of it.");
}

}  // namespace
