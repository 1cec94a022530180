// The in-memory composite.
#include "enterprise/common/por/composite_value_holder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "enterprise/common/por/module_error.h"

namespace Por {
namespace {

// Keeps a composite's properties in one vector whose names strictly increase under strcmp. Set
// establishes that order, and lookup, removal and enumeration all rely on it, so a property's name
// must not change while it is stored here. The read-only, modifying and constructing overloads
// share the same templates and differ only in the type through which the property is seen.
// Iterators are plain functions over a shared state that refers back to the vector, so the
// composite must outlive them.
constexpr char kSource[] = "enterprise/common/por/composite_value_holder";

using Sequence = CompositeValueHolder::Sequence;

constexpr size_t kFirstCapacity = 8;

// Where a property of that name is or belongs.
Sequence::const_iterator LowerBound(const Sequence& properties, const char* name) {
  // With the names a and c, searching for b gives the position of c, and searching for d gives the
  // end. A result therefore does not mean that the name was found; Matches settles that.
  return std::lower_bound(properties.begin(), properties.end(), name,
                          [](const std::unique_ptr<Construction::Property>& p, const char* n) {
                            return std::strcmp(p->Name().Text(), n) < 0;
                          });
}

// The end test has to come first, since the end position cannot be dereferenced.
bool Matches(const Sequence& properties, Sequence::const_iterator it, const char* name) {
  return it != properties.end() && std::strcmp((*it)->Name().Text(), name) == 0;
}

// A true answer from the processor ends the walk. The processor must not add or remove properties
// meanwhile, because that can invalidate the loop's vector iterators.
template <class Item>
void Enumerate(const Sequence& properties, ItemProcessor<Item>& processor) {
  for (const auto& property : properties) {
    if (processor.Process(*property)) return;
  }
}

// Hands the property found by name (or null) to the processor once.
template <class Item>
bool HandOver(Construction::Property* property, ItemProcessor<Item>& processor) {
  if (!property) return false;
  // The answer is dropped: with a single property there is nothing to stop, and the caller's
  // result says only whether it exists.
  processor.Process(*property);
  return true;
}

// The index is not checked, so valid must have answered true beforehand. The state must have been
// made for the same P, as the cast from void* cannot verify it. The pointer returned stays owned
// by the composite.
template <class P>
P* IteratorCurrent(void* state) {
  auto s = static_cast<CompositeValueHolder::IteratorState<P>*>(state);
  return s->properties[s->index].get();
}

// The index stops at the size, so extra calls past the end are harmless.
template <class P>
void IteratorNext(void* state) {
  auto s = static_cast<CompositeValueHolder::IteratorState<P>*>(state);
  if (s->index < s->properties.size()) ++s->index;
}

// The size is read afresh at each call, so later changes show through. At index 1 of a, b, c the
// current property is b; once a is removed, the same index means c.
template <class P>
bool IteratorValid(void* state) {
  auto s = static_cast<CompositeValueHolder::IteratorState<P>*>(state);
  return s->index < s->properties.size();
}

template <class P>
PropertyIterator<P> MakeIterator(const Sequence& properties) {
  PropertyIterator<P> it;
  // Copies of the iterator share this state and advance together. The reference member has to be
  // bound to the vector right here, at creation.
  it.state = std::make_shared<CompositeValueHolder::IteratorState<P>>(
      CompositeValueHolder::IteratorState<P>{0, properties});
  it.current = IteratorCurrent<P>;
  it.next = IteratorNext<P>;
  it.valid = IteratorValid<P>;
  return it;
}

}  // namespace

// Releases the properties front to back, in name order; the vector's own destructor promises no
// particular order.
CompositeValueHolder::~CompositeValueHolder() {
  for (auto& property : properties_) property.reset();
}

Construction::Property* CompositeValueHolder::Lookup(const NameKey& name) const {
  // Decoding asks for each name before it appends it, in order: past the last, nothing is found.
  if (properties_.empty() || std::strcmp(properties_.back()->Name().Text(), name.Text()) < 0) {
    return nullptr;
  }
  // The last name is known to be no smaller than the wanted one, so the search cannot reach the
  // end here.
  auto it = LowerBound(properties_, name.Text());
  return Matches(properties_, it, name.Text()) ? it->get() : nullptr;
}

void CompositeValueHolder::ForEach(ItemProcessor<const View::Property>& processor) const {
  Enumerate(properties_, processor);
}

bool CompositeValueHolder::Find(const NameKey& name,
                                ItemProcessor<const View::Property>& processor) const {
  return HandOver(Lookup(name), processor);
}

PropertyIterator<const View::Property> CompositeValueHolder::GetIterator() const {
  return MakeIterator<const View::Property>(properties_);
}

void CompositeValueHolder::ForEach(ItemProcessor<Modification::Property>& processor) {
  Enumerate(properties_, processor);
}

bool CompositeValueHolder::Find(const NameKey& name,
                                ItemProcessor<Modification::Property>& processor) {
  return HandOver(Lookup(name), processor);
}

void CompositeValueHolder::ForEach(ItemProcessor<Construction::Property>& processor) {
  Enumerate(properties_, processor);
}

bool CompositeValueHolder::Find(const NameKey& name,
                                ItemProcessor<Construction::Property>& processor) {
  return HandOver(Lookup(name), processor);
}

// Takes ownership and either appends, replaces or inserts. Null is raised before anything changes.
// Given a, c, d, setting b searches and lands before c, while setting d again fails the strict
// comparison with the last name, is found by the search and replaces the old d, which is
// destroyed.
void CompositeValueHolder::Set(std::unique_ptr<Construction::Property> property) {
  if (!property) {
    Detail::RaiseModuleError(ErrorCodes::NullUnit, Common::Msg::PorNullUnit,
                             Common::MakeLineTag(kSource, "Set", 104));
  }
  // Composites mostly get all their properties one after the other: one allocation for the
  // first few instead of one per doubling.
  if (properties_.capacity() == 0) properties_.reserve(kFirstCapacity);
  // Borrowed from the property, so it may be read only as long as that property exists.
  const char* name = property->Name().Text();
  // Properties mostly arrive in name order: they go at the end without a search.
  if (properties_.empty() || std::strcmp(properties_.back()->Name().Text(), name) < 0) {
    properties_.push_back(std::move(property));
    return;
  }
  // LowerBound returns a const iterator, but replacing assigns through the position; the distance
  // from the start turns it into a mutable one.
  auto position = properties_.begin() + (LowerBound(properties_, name) - properties_.cbegin());
  if (Matches(properties_, position, name)) {
    *position = std::move(property);
  } else {
    properties_.insert(position, std::move(property));
  }
}

// An absent name changes nothing. Erasing destroys the property and moves later ones down a place,
// which keeps the order but shifts what live iterators point at.
void CompositeValueHolder::Remove(const NameKey& name) {
  auto position =
      properties_.begin() + (LowerBound(properties_, name.Text()) - properties_.cbegin());
  if (Matches(properties_, position, name.Text())) properties_.erase(position);
}

PropertyIterator<Construction::Property> CompositeValueHolder::GetIterator() {
  return MakeIterator<Construction::Property>(properties_);
}

}  // namespace Por
