// An object's stored row: key id, type name and canonical encoding, and the way back.
#include "platform/storrow/object_record.h"

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/get_object_key.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/por/binary_data_provider.h"
#include "enterprise/common/por/unit_building_walker.h"
#include "platform/storrow/store_errors.h"

namespace Storrow {
namespace {

// Converts an object to the row that is stored and decodes stored bytes back into an object.
// MakeObjectRow gathers key, type and encoding, and throws rather than return a row that breaks a
// store rule. In the other direction DecodeRow passes the cursor's current bytes to DecodeObject,
// which reports undecodable bytes as a damaged row. Both directions apply kMaxObjectBytes, so a
// row accepted for writing is not refused for its size when read.
constexpr char kSource[] = "platform/storrow/object_record";

std::u16string IdText(const Common::Guid& key) {
  return Common::Utf8ToUtf16(Common::GuidToString(key));
}

}  // namespace

ObjectRow MakeObjectRow(const Por::View::Unit& object) {
  ObjectRow row;
  // The key comes first because both errors below name the object by it.
  row.key = Dml::GetKeyId(Dml::GetObjectKey(object));
  bool several = false;
  std::optional<std::u16string> type = Dml::ObjectTypeName(object, several);
  // One type column per object: an object of two types would be missed by one of them.
  if (several) {
    throw MakeStoreError(ERROR_SEVERAL_TYPES, Common::Msg::StorrowSeveralTypes, {IdText(row.key)},
                         Common::MakeLineTag(kSource, "MakeObjectRow", __LINE__));
  }
  // Without a type name row.type stays empty, and ObjectTable::Bind then stores NULL.
  if (type) row.type = Common::Utf16ToUtf8(*type);
  Por::Util::UnitToBlob(object, row.data);
  // The limit itself is allowed: 16777216 bytes pass, 16777217 throw.
  if (row.data.size() > kMaxObjectBytes) {
    throw MakeStoreError(
        ERROR_OBJECT_TOO_LARGE, Common::Msg::StorrowObjectTooLarge,
        {IdText(row.key), DecimalText(row.data.size()), DecimalText(kMaxObjectBytes)},
        Common::MakeLineTag(kSource, "MakeObjectRow", __LINE__));
  }
  return row;
}

std::unique_ptr<Por::Construction::Unit> DecodeObject(
    const uint8_t* data, size_t size, int64_t row, const StoreDatabase& db,
    const Por::Construction::UnitFactory& factory) {
  // The message is the same for each check below, so the caller's line number in the tag tells
  // which one failed.
  auto damaged = [&](uint32_t line) {
    return MakeStoreError(
        ERROR_OBJECT_DAMAGED, Common::Msg::StorrowObjectDamaged,
        {DecimalText(static_cast<uint64_t>(row)), Common::Utf8ToUtf16(db.Location())},
        Common::MakeLineTag(kSource, "DecodeRow", line));
  };
  if (size > kMaxObjectBytes) throw damaged(__LINE__);
  std::unique_ptr<Por::Construction::Unit> object;
  // Only a Common::Error is taken as damage; another exception, such as std::bad_alloc, passes
  // through unchanged.
  try {
    object = Por::Util::BuildUnitFromBytes(data, size, factory);
  } catch (const Common::Error& cause) {
    Common::Error error = damaged(__LINE__);
    throw error.SetCause(cause);
  }
  // Bytes that never close their root unit decode to nothing.
  if (!object) throw damaged(__LINE__);
  return object;
}

// The cursor must stand on a row, that is, its last Next returned true.
std::unique_ptr<Por::Construction::Unit> DecodeRow(const ObjectCursor& cursor,
                                                   const StoreDatabase& db,
                                                   const Por::Construction::UnitFactory& factory) {
  return DecodeObject(cursor.Data(), cursor.Size(), cursor.RowId(), db, factory);
}

}  // namespace Storrow
