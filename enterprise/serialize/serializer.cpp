// Tag equality, the framework's own tag constants and the scoped guards.
#include "enterprise/serialize/serializer.h"

#include <cstring>

#include "core/common/trace.h"

namespace Serialization {

namespace {

// Two null texts are equal, while a null never equals a text, not even an empty one. Returning
// here also keeps null away from strcmp, which must not be given it.
bool TextsEqual(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

bool ListsEqual(const MetaInfoList& a, const MetaInfoList& b) {
  if (!a || !b) return !a && !b;
  // The loop indexes both lists by the size of the first, so unequal sizes have to be ruled out
  // before it.
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    const MetaInfoTrait& x = (*a)[i];
    const MetaInfoTrait& y = (*b)[i];
    if (!TextsEqual(x.name, y.name) || !TextsEqual(x.type, y.type) || !TextsEqual(x.text, y.text)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool operator==(const Tag& a, const Tag& b) {
  return a.name == b.name && ListsEqual(a.metainfo, b.metainfo) &&
         ListsEqual(a.metainfo2, b.metainfo2);
}

const Tag kItemTag("item");
const Tag kVectorTag("vector");

ScopedTagWriter::ScopedTagWriter(Serializer& serializer, const Tag& tag)
    : serializer_(serializer), tag_(tag) {
  // If BeginTag throws, the guard was never fully constructed, so its destructor does not run and
  // EndTag is not called.
  serializer_.BeginTag(tag_);
}

ScopedTagWriter::~ScopedTagWriter() {
  try {
    // The tag is the guard's own copy, so a temporary passed to the constructor may be long gone.
    serializer_.EndTag(tag_);
  } catch (const Common::Error& error) {
    Common::Trace(Common::TraceErrorLevel, error);  // a destructor must not throw
  }
}

ScopedTagReader::ScopedTagReader(Deserializer& deserializer, const Tag& tag)
    : deserializer_(deserializer), tag_(tag) {
  deserializer_.EnterChild(tag_);
}

ScopedTagReader::~ScopedTagReader() {
  try {
    deserializer_.LeaveChild(tag_);
  } catch (const Common::Error& error) {
    Common::Trace(Common::TraceErrorLevel, error);  // a destructor must not throw
  }
}

}  // namespace Serialization
