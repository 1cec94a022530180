// Finding an object's key, the 16-byte identifier of a key, and its text, the id of every listed
// object.
#pragma once

#include <string>

#include "core/common/guid.h"
#include "enterprise/common/por/item_processor.h"
#include "enterprise/common/por/view.h"

namespace Dml {

// The walk callback that finds the key: the first unit met that carries "PrimaryKey" decides.
// The key is the first such trait's value, or the carrying unit itself when that value is Nil.
// Borrows the units; used on one thread for one walk.
class ExtractKeyObject : public Por::ItemProcessor<const Por::View::Unit>,
                         public Por::ItemProcessor<const Por::View::Trait> {
 public:
  // Looks at one unit of the walk; true once the key is found.
  bool Process(const Por::View::Unit& unit) override;
  // Looks at one trait of the current unit; true at the first "PrimaryKey", which decides.
  bool Process(const Por::View::Trait& trait) override;
  // The key found so far, or null; borrowed from the walked object.
  const Por::View::Unit* Key() const { return key_; }

 private:
  const Por::View::Unit* key_ = nullptr;
  const Por::View::Unit* current_ = nullptr;
};

// The key of `object`, borrowed from it: found level by level, the object first. No unit with
// "PrimaryKey" raises 0xfc000a "DML: Object identification cannot be found." (trace level 1).
// Any thread.
const Por::View::Unit& GetObjectKey(const Por::View::Unit& object);

// True when the unit carries the trait "PrimaryKey" or "ForeignKey".
bool HasKeyTrait(const Por::View::Unit& unit);

// A plain Guid key (no key trait of its own) is its own identifier; any other key is identified
// by the MD5 digest of its canonical encoding without its "DmlTimeStamp" property. Throws what
// the accessor or the encoding throw.
Common::Guid GetKeyId(const Por::View::Unit& key);

// The 36-character GUID text of GetKeyId(GetObjectKey(object)).
std::u16string GetObjectIdText(const Por::View::Unit& object);
// The 36-character GUID text of GetKeyId(key).
std::u16string GetKeyIdText(const Por::View::Unit& key);

}  // namespace Dml
