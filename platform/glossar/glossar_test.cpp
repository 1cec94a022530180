// The resource library over this test program's own ".zip" section.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/common/testing/failing_allocation.h"
#include "platform/glossar/resource_api.h"

namespace {

// Gives the running program's path in the form OpenModule takes: an ASCII byte stays as it is, and
// a byte from 0x80 up becomes 0xF800 plus its value, so 0xC3 turns into U+F8C3.
std::u16string SelfPath() {
  char path[4096];
  // readlink adds no terminating null, so the loop goes by `n`; on failure `n` is -1, the loop
  // does not run and the path stays empty.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::u16string out;
  for (ssize_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    out += static_cast<char16_t>(c < 0x80 ? c : 0xF800 + c);
  }
  return out;
}

struct Closer {
  void operator()(ResourceApi::ModuleHandle* m) const { ResourceApi::CloseModule(m); }
};
using Module = std::unique_ptr<ResourceApi::ModuleHandle, Closer>;

std::string Load(ResourceApi::ModuleHandle* module, const char* name, const char* lang) {
  uint32_t size = 7;
  std::unique_ptr<uint8_t[]> data(ResourceApi::LoadFile(module, name, lang, &size));
  if (!data) return "<none>";
  return std::string(reinterpret_cast<char*>(data.get()), size);
}

// A null `language` removes LANGUAGE. LC_ALL and LC_MESSAGES are cleared because they take
// precedence over LANG and could otherwise hide `lang`.
void SetLanguage(const char* language, const char* lang) {
  if (language)
    setenv("LANGUAGE", language, 1);
  else
    unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", lang, 1);
}

TEST(GlossarTest, OpensTheArchiveOfTheProgram) {
  EXPECT_EQ(ResourceApi::OpenModule(nullptr), nullptr);
  EXPECT_EQ(ResourceApi::OpenModule(u"/nonexistent/program"), nullptr);
  Module module(ResourceApi::OpenModule(SelfPath().c_str()));
  ASSERT_NE(module, nullptr);
  const std::string locales = Load(module.get(), "locales", "");
  EXPECT_EQ(locales.substr(0, 9), "en,bn,bg,");
  EXPECT_EQ(Load(module.get(), "tarnwick.msg", ""), "");  // the root file is empty
  EXPECT_EQ(Load(module.get(), "missing", ""), "<none>");
}

TEST(GlossarTest, PicksTheLanguageFromTheEnvironment) {
  Module module(ResourceApi::OpenModule(SelfPath().c_str()));
  ASSERT_NE(module, nullptr);
  const std::string german = Load(module.get(), "tarnwick.msg", "de");
  ASSERT_GT(german.size(), 8u);
  SetLanguage(nullptr, "de_AT.UTF-8@euro");  // "de_AT" is not offered, "de" is
  EXPECT_EQ(Load(module.get(), "tarnwick.msg", nullptr), german);
  SetLanguage("ru:de", "de_DE");  // LANGUAGE comes first
  EXPECT_EQ(Load(module.get(), "tarnwick.msg", nullptr), Load(module.get(), "tarnwick.msg", "ru"));
  SetLanguage(nullptr, "C");
  EXPECT_EQ(Load(module.get(), "tarnwick.msg", nullptr), "");
  SetLanguage(nullptr, "xx_YY");
  EXPECT_EQ(Load(module.get(), "tarnwick.msg", nullptr), "");
}

TEST(GlossarTest, OutOfMemoryFindsNothingAndThrowsNothing) {
  // Every allocation fails in turn until the step succeeds.
  const std::u16string self = SelfPath();
  bool opened = false;
  for (int64_t allowed = 0; allowed < 10000 && !opened; ++allowed) {
    ResourceApi::ModuleHandle* module = nullptr;
    bool threw = false;
    {
      // The inner scope ends the failures before the assertions run, as those may allocate too.
      Testing::FailingAllocation failing(allowed);
      try {
        module = ResourceApi::OpenModule(self.c_str());
      } catch (...) {
        threw = true;
      }
    }
    ASSERT_FALSE(threw) << allowed;
    opened = module != nullptr;
    // After a failed round this passes null, so CloseModule has to accept it.
    ResourceApi::CloseModule(module);
  }
  EXPECT_TRUE(opened);

  Module module(ResourceApi::OpenModule(self.c_str()));
  ASSERT_NE(module, nullptr);
  bool loaded = false;
  for (int64_t allowed = 0; allowed < 10000 && !loaded; ++allowed) {
    uint8_t* data = nullptr;
    // Starts at a value other than 0, so the check after a failed load proves that LoadFile itself
    // wrote the 0.
    uint32_t size = 7;
    bool threw = false;
    {
      Testing::FailingAllocation failing(allowed);
      try {
        data = ResourceApi::LoadFile(module.get(), "tarnwick.msg", "de", &size);
      } catch (...) {
        threw = true;
      }
    }
    ASSERT_FALSE(threw) << allowed;
    loaded = data != nullptr;
    if (!loaded) {
      EXPECT_EQ(size, 0u) << allowed;
    }
    delete[] data;
  }
  EXPECT_TRUE(loaded);
}

// The callback is a plain function pointer without a context argument, so its count lives in a
// global that each test using it resets first.
int calls = 0;
void Count() { ++calls; }

TEST(GlossarTest, ASubscribeOutOfMemoryStillCallsBackOnce) {
  calls = 0;
  bool threw = false;
  {
    Testing::FailingAllocation failing;
    try {
      ResourceApi::SubscribeLanguageEvents(Count);
      ResourceApi::UnsubscribeLanguageEvents(Count);
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  // Read after both calls, so the single callback may come from either of them.
  EXPECT_EQ(calls, 1);
}

TEST(GlossarTest, LanguageCallbackRunsOnSubscribe) {
  calls = 0;
  ResourceApi::SubscribeLanguageEvents(Count);
  // Checked before unsubscribing: the callback must have run by the time SubscribeLanguageEvents
  // returns.
  EXPECT_EQ(calls, 1);
  ResourceApi::UnsubscribeLanguageEvents(Count);
}

}  // namespace
