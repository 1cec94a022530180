// The in-memory traits: binary search by name, then a scan of the few traits of that name.
#include "enterprise/common/por/traits_holder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/unit_compare.h"
#include "enterprise/common/por/units_equal.h"

namespace Por {
namespace {

constexpr char kSource[] = "enterprise/common/por/traits_holder";

using Sequence =
    std::vector<std::unique_ptr<View::Trait>, Detail::PoolAllocator<std::unique_ptr<View::Trait>>>;

// The traits of that name: names are a strict order, so this range is always exact.
std::pair<Sequence::iterator, Sequence::iterator> NameRange(Sequence& traits, const char* name) {
  auto begin = std::lower_bound(traits.begin(), traits.end(), name,
                                [](const std::unique_ptr<View::Trait>& t, const char* n) {
                                  return std::strcmp(t->Name().Text(), n) < 0;
                                });
  auto end = begin;
  while (end != traits.end() && std::strcmp((*end)->Name().Text(), name) == 0) ++end;
  return {begin, end};
}

}  // namespace

void TraitsHolder::Clear() noexcept {
  single_.reset();
  if (!traits_) return;
  for (auto& trait : traits_->items) trait.reset();
  traits_.reset();
}

void TraitsHolder::ForEach(ItemProcessor<const View::Trait>& processor) const {
  if (single_) {
    processor.Process(*single_);
    return;
  }
  if (!traits_) return;
  for (const auto& trait : traits_->items) {
    if (processor.Process(*trait)) return;
  }
}

void TraitsHolder::Find(const NameKey& name, ItemProcessor<const View::Trait>& processor) const {
  if (single_) {
    if (std::strcmp(single_->Name().Text(), name.Text()) == 0) processor.Process(*single_);
    return;
  }
  if (!traits_) return;
  auto [begin, end] = NameRange(traits_->items, name.Text());
  for (auto it = begin; it != end; ++it) {
    if (processor.Process(**it)) return;
  }
}

// Util::Less is no strict weak order (NaN is greater than everything, itself included), so a
// binary search over values could misplace or drop a trait. Within the name's range the new
// trait goes before the first trait that it is less than, which keeps comparable values sorted
// and leaves everything else in the order of adding.
void TraitsHolder::Add(std::unique_ptr<View::Trait> trait) {
  if (!trait) {
    Detail::RaiseModuleError(ErrorCodes::NullUnit, Common::Msg::PorNullUnit,
                             Common::MakeLineTag(kSource, "Add", 109));
  }
  if (!single_ && !traits_) {
    single_ = std::move(trait);
    return;
  }
  if (single_) {
    if (std::strcmp(single_->Name().Text(), trait->Name().Text()) == 0 &&
        Util::UnitsEqual(single_->Value(), trait->Value())) {
      return;  // the new trait is destroyed
    }
    auto many = std::make_unique<PooledSequence>();
    many->items.reserve(2);
    many->items.push_back(std::move(single_));
    traits_ = std::move(many);
  }
  auto [begin, end] = NameRange(traits_->items, trait->Name().Text());
  for (auto it = begin; it != end; ++it) {
    if (Util::UnitsEqual((*it)->Value(), trait->Value())) return;  // the new trait is destroyed
  }
  auto position = begin;
  while (position != end && !Util::Less(trait->Value(), (*position)->Value())) ++position;
  traits_->items.insert(position, std::move(trait));
}

uint32_t TraitsHolder::Remove(const NameKey& name) {
  if (single_) {
    if (std::strcmp(single_->Name().Text(), name.Text()) != 0) return 0;
    single_.reset();
    return 1;
  }
  if (!traits_) return 0;
  auto [begin, end] = NameRange(traits_->items, name.Text());
  const auto removed = static_cast<uint32_t>(end - begin);
  for (auto it = begin; it != end; ++it) it->reset();
  traits_->items.erase(begin, end);
  return removed;
}

}  // namespace Por
