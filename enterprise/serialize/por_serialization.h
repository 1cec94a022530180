// Units inside serialized elements: a flag telling whether there is a unit and, when there is,
// its canonical byte encoding; and the extensions of writers and readers that carry units
// themselves.
#pragma once

#include <memory>

#include "enterprise/common/por/construction.h"
#include "enterprise/common/por/view.h"
#include "enterprise/serialize/serializer.h"

namespace Por::Serialization {

// Extension of writers that carry units in a form of their own
// (key "PN3Por13Serialization18PorAwareSerializerE"). Null for no unit.
class PorAwareSerializer : public ::Serialization::Serializer {
 public:
  virtual ::Serialization::Serializer& Write(const ::Serialization::Tag& tag,
                                             const View::Unit* unit) = 0;
  using ::Serialization::Serializer::Write;
};

// Extension of readers that carry units in a form of their own
// (key "PN3Por13Serialization20PorAwareDeserializerE").
class PorAwareDeserializer : public ::Serialization::Deserializer {
 public:
  virtual ::Serialization::Deserializer& Read(const ::Serialization::Tag& tag,
                                              std::unique_ptr<Construction::Unit>& unit) = 0;
  using ::Serialization::Deserializer::Read;
};

inline constexpr char kPorAwareSerializerKey[] = "PN3Por13Serialization18PorAwareSerializerE";
inline constexpr char kPorAwareDeserializerKey[] = "PN3Por13Serialization20PorAwareDeserializerE";

// The children "is_empty" and "value" of the element a unit lies in.
extern const ::Serialization::Tag kIsEmptyTag;
extern const ::Serialization::Tag kValueTag;

// Writes the unit (borrowed; null for none) into the current element: through the writer's
// extension when it offers one, else as "is_empty" and, for a unit, "value" with its encoding.
::Serialization::Serializer& WriteUnit(::Serialization::Serializer& serializer,
                                       const View::Unit* unit);
::Serialization::Serializer& WriteUnit(::Serialization::Serializer& serializer,
                                       const std::shared_ptr<const View::Unit>& unit);

// Reads the unit of the current element, built with the process-wide in-memory factory; empty
// when the element holds none. The reader's errors and the unit decoding error (0xfa0021) reach
// the caller. The second form replaces `unit`, releasing what it held.
std::unique_ptr<Construction::Unit> ReadUnit(::Serialization::Deserializer& deserializer);
void ReadUnit(::Serialization::Deserializer& deserializer,
              std::shared_ptr<Construction::Unit>& unit);

}  // namespace Por::Serialization

namespace Serialization {
// Writes one unit of a container as an "item" element.
template <>
void ValueIterator<std::shared_ptr<const Por::View::Unit>>::WriteCurrent(Serializer& serializer);
}  // namespace Serialization
