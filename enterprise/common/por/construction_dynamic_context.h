// The process-wide registry from a class name to the function that builds its definition unit.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/common/noncopyable.h"

namespace Por {

// Filled by static initializers before main; registrations must not run concurrently (there is
// no lock). The entries live until the process ends.
class ConstructionDynamicContext : private Common::NonCopyable {
 public:
  // A builder as stored; registrants cast it back to their own signature. Never called here.
  using Builder = void (*)();

  // Inserts the pair, or gives an existing entry of that name the new builder.
  static void Register(const std::u16string& name, Builder builder);
  template <class Result, class... Args>
  static void Register(const std::u16string& name, Result (*builder)(Args...)) {
    Register(name, reinterpret_cast<Builder>(builder));
  }
  // The builder registered under the name, or null.
  static Builder Find(const std::u16string& name);
  // The registered names in order (by code unit, a prefix before its longer names).
  static std::vector<std::u16string> Names();

  virtual ~ConstructionDynamicContext() = default;

 private:
  ConstructionDynamicContext() = default;
  static ConstructionDynamicContext& Instance();

  std::map<std::u16string, Builder> builders_;
};

}  // namespace Por
