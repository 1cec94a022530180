// The in-memory array value: owned units in a fixed order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "enterprise/common/por/construction.h"

namespace Por {

// Owns its elements. The Construction operations store the very unit handed in, the
// Modification ones a deep copy made with a factory of their own. Bad indexes, Front and Back of
// an empty array raise 0xfa000f; a null unit raises 0xfa000b. A failed operation leaves the array
// unchanged. Not locked: the owner serializes changes.
class ArrayValueHolder : public Construction::ArrayValue {
 public:
  ArrayValueHolder() = default;
  ~ArrayValueHolder() override;

  // Raises 0xfa000f "POR: Out of range." when index >= limit.
  static void CheckOutOfRange(uint64_t index, uint64_t limit);

  bool IsEmpty() const override { return elements_.empty(); }
  uint64_t Size() const override { return elements_.size(); }
  void Front(ItemProcessor<const View::Unit>& processor) const override;
  void Back(ItemProcessor<const View::Unit>& processor) const override;
  void At(uint64_t index, ItemProcessor<const View::Unit>& processor) const override;
  void ForEach(ItemProcessor<const View::Unit>& processor) const override;

  void Clear() override;
  void Insert(uint64_t index, std::unique_ptr<const View::Unit> unit) override;
  void Erase(uint64_t index) override;
  void Front(ItemProcessor<Modification::Unit>& processor) override;
  void Back(ItemProcessor<Modification::Unit>& processor) override;
  void PushBack(std::unique_ptr<const View::Unit> unit) override;
  void PushFront(std::unique_ptr<const View::Unit> unit) override;
  void PopBack() override;
  void PopFront() override;
  void At(uint64_t index, ItemProcessor<Modification::Unit>& processor) override;
  void ForEach(ItemProcessor<Modification::Unit>& processor) override;

  void Insert(uint64_t index, std::unique_ptr<Construction::Unit> unit) override;
  void Front(ItemProcessor<Construction::Unit>& processor) override;
  void Back(ItemProcessor<Construction::Unit>& processor) override;
  void PushBack(std::unique_ptr<Construction::Unit> unit) override;
  void PushFront(std::unique_ptr<Construction::Unit> unit) override;
  void At(uint64_t index, ItemProcessor<Construction::Unit>& processor) override;
  void ForEach(ItemProcessor<Construction::Unit>& processor) override;

 private:
  using Sequence = std::vector<std::unique_ptr<Construction::Unit>>;

  Construction::Unit& Element(uint64_t index) const;
  Construction::Unit& First() const;
  Construction::Unit& Last() const;
  // Stores `unit` before element[index]; the index is already checked.
  void Place(uint64_t index, std::unique_ptr<Construction::Unit> unit);

  Sequence elements_;
};

}  // namespace Por
