// Cast by name: an object tells, by a type key, which optional interfaces it offers.
#pragma once

#include <map>
#include <string>

namespace Common {

// The query side: the object seen as the interface named by `key` (the type-information name of
// a pointer to that interface, e.g. "PN13Serialization24ContainerAwareSerializerE"), or null.
class DynamicCaster {
 public:
  virtual ~DynamicCaster() = default;
  virtual void* CastByName(const char* key) = 0;
};

// Holds the registered keys. A class registers, in its constructor, each interface it offers
// together with itself seen as that interface. One thread at a time, like the object it serves.
class DynamicCasterImpl : public virtual DynamicCaster {
 public:
  // Null for a null key or one that nobody registered; never throws.
  void* CastByName(const char* key) override;

 protected:
  DynamicCasterImpl() = default;
  DynamicCasterImpl(const DynamicCasterImpl&) = delete;
  DynamicCasterImpl& operator=(const DynamicCasterImpl&) = delete;

  // Adds or replaces the entry of `key`.
  void RegisterCast(const char* key, void* object) { casts_[key] = object; }

 private:
  std::map<std::string, void*, std::less<>> casts_;
};

}  // namespace Common
