// The format-neutral writer and reader of typed values in nested named elements, their optional
// extensions, container iterators and the scoped guards that pair opening with closing.
//
// Writing:
//   auto out = Serialization::XMLPacketSerializer::Create(2, 0);
//   {
//     Serialization::ScopedTagWriter element(*out, Serialization::Tag("Sample"));
//     out->Write("count", uint32_t{7}).Write("flag", true);
//   }
//   std::vector<uint8_t> packet;
//   out->Finish(packet);
// Reading:
//   auto in = Serialization::XMLPacketDeserializer::Create(packet.data(), packet.size(), 0);
//   in->EnterChild(Serialization::Tag("Sample", true));
//   uint32_t count = 0;
//   in->Read(Serialization::Tag("count", true), count);
//   in->LeaveChild(Serialization::Tag("Sample", true));
#pragma once

#include <boost/shared_array.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/guid.h"
#include "enterprise/serialize/dynamic_caster.h"
#include "enterprise/serialize/tag.h"

namespace Serialization {

// A byte block shared by reference count (released with boost::checked_array_deleter).
struct SharedBlob {
  boost::shared_array<uint8_t> data;
  uint64_t size = 0;
};

using ByteVector = std::vector<uint8_t>;
using Guid = Common::GuidTemplate<Common::LittleEndian>;

// A writer of one result. Every Write creates one complete child element named after its tag
// holding the value; elements nest strictly between BeginTag and EndTag. One thread at a time.
class Serializer : public Common::DynamicCasterImpl {
 public:
  virtual Serializer& Write(const Tag& tag, bool value) = 0;
  virtual Serializer& Write(const Tag& tag, uint8_t value) = 0;
  virtual Serializer& Write(const Tag& tag, const Guid& value) = 0;
  virtual Serializer& Write(const Tag& tag, const Common::Error& value) = 0;
  virtual Serializer& Write(const Tag& tag, const std::u16string& value) = 0;
  virtual Serializer& Write(const Tag& tag, const uint32_t& value) = 0;
  virtual Serializer& Write(const Tag& tag, const double& value) = 0;
  virtual Serializer& Write(const Tag& tag, const uint64_t& value) = 0;
  virtual Serializer& Write(const Tag& tag, const int32_t& value) = 0;
  virtual Serializer& Write(const Tag& tag, const int64_t& value) = 0;
  virtual Serializer& Write(const Tag& tag, const std::string& value) = 0;
  virtual Serializer& Write(const Tag& tag, const int16_t& value) = 0;
  virtual Serializer& Write(const Tag& tag, const uint16_t& value) = 0;
  virtual Serializer& Write(const Tag& tag, const ByteVector& value) = 0;
  virtual Serializer& Write(const Tag& tag, const SharedBlob& value) = 0;
  // A text literal would otherwise pick the bool overload.
  Serializer& Write(const Tag& tag, const char* value) = delete;
  Serializer& Write(const Tag& tag, const char16_t* value) = delete;

  // Take the result once, after the last element is closed.
  virtual void Finish(ByteVector& out) = 0;
  virtual SharedBlob Finish() = 0;

  // A tag carrying only the name of the innermost open element (empty name when none).
  virtual Tag CurrentTag() = 0;
  virtual Serializer& BeginTag(const Tag& tag) = 0;
  virtual Serializer& EndTag(const Tag& tag) = 0;

  // The option word (0 at first): the version context of the element being written.
  virtual void SetOption(uint64_t option) = 0;
  virtual uint64_t GetOption() = 0;
};

// A reader over one result: EnterChild, Read values (each enters, converts and leaves its child
// element), LeaveChild with the same tag. One thread at a time.
class Deserializer : public Common::DynamicCasterImpl {
 public:
  virtual Deserializer& Read(const Tag& tag, bool& value) = 0;
  virtual Deserializer& Read(const Tag& tag, uint8_t& value) = 0;
  virtual Deserializer& Read(const Tag& tag, Guid& value) = 0;
  virtual Deserializer& Read(const Tag& tag, Common::Error& value) = 0;
  virtual Deserializer& Read(const Tag& tag, std::u16string& value) = 0;
  virtual Deserializer& Read(const Tag& tag, uint32_t& value) = 0;
  virtual Deserializer& Read(const Tag& tag, double& value) = 0;
  virtual Deserializer& Read(const Tag& tag, uint64_t& value) = 0;
  virtual Deserializer& Read(const Tag& tag, int32_t& value) = 0;
  virtual Deserializer& Read(const Tag& tag, int64_t& value) = 0;
  virtual Deserializer& Read(const Tag& tag, std::string& value) = 0;
  virtual Deserializer& Read(const Tag& tag, int16_t& value) = 0;
  virtual Deserializer& Read(const Tag& tag, uint16_t& value) = 0;
  virtual Deserializer& Read(const Tag& tag, ByteVector& value) = 0;
  virtual Deserializer& Read(const Tag& tag, SharedBlob& value) = 0;

  // A tag named after the next unread child of the current element (empty name when none);
  // the cursor does not move.
  virtual Tag CurrentTag() = 0;
  virtual Deserializer& EnterChild(const Tag& tag) = 0;
  virtual Deserializer& LeaveChild(const Tag& tag) = 0;
  // The version in force for the current element.
  virtual uint64_t GetSubjectVersion() = 0;
};

// Walks the elements of a container; not copyable.
class ContainerIterator {
 public:
  ContainerIterator() = default;
  ContainerIterator(const ContainerIterator&) = delete;
  ContainerIterator& operator=(const ContainerIterator&) = delete;
  virtual ~ContainerIterator() = default;
  virtual bool HasCurrent() = 0;
  virtual void Advance() = 0;
  // Writes the current element as one child element named "item".
  virtual void WriteCurrent(Serializer& serializer) = 0;
};

// A ContainerIterator over a range of a constant vector (borrowed: the vector outlives it).
// WriteCurrent is defined for each element type that travels in containers.
template <class Value>
class ValueIterator : public ContainerIterator {
 public:
  using Iterator = typename std::vector<Value>::const_iterator;
  ValueIterator(Iterator begin, Iterator end) : current_(begin), end_(end) {}
  bool HasCurrent() override { return current_ != end_; }
  void Advance() override { ++current_; }
  void WriteCurrent(Serializer& serializer) override;

 private:
  Iterator current_;
  Iterator end_;
};

// Extension of writers that take a whole container at once
// (key "PN13Serialization24ContainerAwareSerializerE").
class ContainerAwareSerializer : public Serializer {
 public:
  virtual void WriteContainer(const Tag& tag, ContainerIterator& elements) = 0;
};

inline constexpr char kContainerAwareSerializerKey[] =
    "PN13Serialization24ContainerAwareSerializerE";

// The element names the framework uses itself.
extern const Tag kItemTag;    // "item": one element of a container
extern const Tag kVectorTag;  // "vector": the container element that holds them

// BeginTag now, EndTag with the same tag on destruction. A Common::Error from EndTag is traced
// at level 4 and dropped, also while another error unwinds the stack. Borrows the serializer.
class ScopedTagWriter {
 public:
  ScopedTagWriter(Serializer& serializer, const Tag& tag);
  ~ScopedTagWriter();
  ScopedTagWriter(const ScopedTagWriter&) = delete;
  ScopedTagWriter& operator=(const ScopedTagWriter&) = delete;

 private:
  Serializer& serializer_;
  Tag tag_;
};

// EnterChild now, LeaveChild with the same tag on destruction; a Common::Error from LeaveChild
// is traced at level 4 and dropped. Borrows the deserializer.
class ScopedTagReader {
 public:
  ScopedTagReader(Deserializer& deserializer, const Tag& tag);
  ~ScopedTagReader();
  ScopedTagReader(const ScopedTagReader&) = delete;
  ScopedTagReader& operator=(const ScopedTagReader&) = delete;

 private:
  Deserializer& deserializer_;
  Tag tag_;
};

// Saves the option word; Set changes it only when it differs and tells whether it did; the
// destructor restores the saved word when it was changed. Borrows the serializer.
class ScopedSerializerOption {
 public:
  explicit ScopedSerializerOption(Serializer& serializer)
      : serializer_(serializer), saved_(serializer.GetOption()) {}
  ~ScopedSerializerOption() {
    if (changed_) serializer_.SetOption(saved_);
  }
  ScopedSerializerOption(const ScopedSerializerOption&) = delete;
  ScopedSerializerOption& operator=(const ScopedSerializerOption&) = delete;

  // Sets the word to `option` unless it already holds it; returns Changed().
  bool Set(uint64_t option) {
    if (serializer_.GetOption() != option) {
      serializer_.SetOption(option);
      changed_ = true;
    }
    return changed_;
  }
  bool Changed() const { return changed_; }

 private:
  Serializer& serializer_;
  uint64_t saved_;
  bool changed_ = false;
};

}  // namespace Serialization
