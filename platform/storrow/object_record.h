// Turning an object into the row the store keeps of it, and a stored row back into the object.
#pragma once

#include <cstdint>
#include <memory>

#include "enterprise/common/por/unit_factory.h"
#include "enterprise/common/por/view.h"
#include "platform/storrow/object_table.h"

namespace Storrow {

// The largest encoding of one object that the store writes or reads.
inline constexpr uint64_t kMaxObjectBytes = 16 * 1024 * 1024;

// The row of `object`: the id of its key, the String value of its trait "Is" and its canonical
// byte encoding. Raises the DML client's 0xfc000a for an object without a key,
// ERROR_SEVERAL_TYPES and ERROR_OBJECT_TOO_LARGE, and what the encoding raises. Caller's thread.
ObjectRow MakeObjectRow(const Por::View::Unit& object);

// The object of an encoding read from row `row` of the store, checked as DecodeRow checks. Caller's
// thread.
std::unique_ptr<Por::Construction::Unit> DecodeObject(
    const uint8_t* data, size_t size, int64_t row, const StoreDatabase& db,
    const Por::Construction::UnitFactory& factory);
// The object of the cursor's current row, made with `factory`. A row that does not decode, or
// that is larger than kMaxObjectBytes, raises ERROR_OBJECT_DAMAGED naming the row and the store,
// with the decoding error (when there is one) as its cause. Caller's thread.
std::unique_ptr<Por::Construction::Unit> DecodeRow(const ObjectCursor& cursor,
                                                   const StoreDatabase& db,
                                                   const Por::Construction::UnitFactory& factory);

}  // namespace Storrow
