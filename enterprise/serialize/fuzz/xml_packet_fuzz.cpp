// Fuzz target of the packet reader: arbitrary bytes must load or fail cleanly, every walk over
// what loaded must end in values or Common::Error, and every text the reader hands out must come
// back unchanged through the writer and the reader again, as must the input bytes taken as text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "enterprise/serialize/por_serialization.h"
#include "enterprise/serialize/xml_serializer.h"

namespace {

using Serialization::Deserializer;
using Serialization::Tag;

// Writing `value` and reading it back must give `value`.
template <class Text>
void CheckRoundTrip(const Text& value) {
  auto out = Serialization::XMLPacketSerializer::Create(2, 0);
  out->Write("t", value);
  std::vector<uint8_t> packet;
  out->Finish(packet);
  auto in = Serialization::XMLPacketDeserializer::Create(packet.data(), packet.size(), 0);
  Text back;
  in->Read(Tag("t", true), back);
  if (back != value) std::abort();
}

// Reads the child `tag` as one of the value kinds, or as a unit, chosen by `how`.
void ReadOne(Deserializer& in, const Tag& tag, unsigned how) {
  switch (how % 17) {
    case 0: {
      bool v;
      in.Read(tag, v);
      break;
    }
    case 1: {
      uint8_t v;
      in.Read(tag, v);
      break;
    }
    case 2: {
      Serialization::Guid v{};
      in.Read(tag, v);
      break;
    }
    case 3: {
      Common::Error v;
      in.Read(tag, v);
      break;
    }
    case 4: {
      std::u16string v;
      in.Read(tag, v);
      CheckRoundTrip(v);
      break;
    }
    case 5: {
      uint32_t v;
      in.Read(tag, v);
      break;
    }
    case 6: {
      double v = 0;
      in.Read(tag, v);
      break;
    }
    case 7: {
      uint64_t v;
      in.Read(tag, v);
      break;
    }
    case 8: {
      int32_t v;
      in.Read(tag, v);
      break;
    }
    case 9: {
      int64_t v;
      in.Read(tag, v);
      break;
    }
    case 10: {
      std::string v;
      in.Read(tag, v);
      CheckRoundTrip(v);
      break;
    }
    case 11: {
      int16_t v;
      in.Read(tag, v);
      break;
    }
    case 12: {
      uint16_t v;
      in.Read(tag, v);
      break;
    }
    case 13: {
      std::vector<uint8_t> v;
      in.Read(tag, v);
      break;
    }
    case 14: {
      Serialization::SharedBlob v;
      in.Read(tag, v);
      break;
    }
    default: {
      Serialization::ScopedTagReader element(in, tag);
      Por::Serialization::ReadUnit(in);
    }
  }
}

// Walks the children of the current element; `budget` bounds the whole walk.
void Walk(Deserializer& in, unsigned depth, int& budget) {
  for (unsigned i = 0; budget > 0; ++i) {
    --budget;
    const Tag next = in.CurrentTag();
    if (next.name.empty()) return;
    const unsigned how = static_cast<unsigned>(next.name.size() + i + depth);
    try {
      if (how % 3 == 0 && depth < 64) {
        in.EnterChild(Tag(next.name, true));
        in.GetSubjectVersion();
        Walk(in, depth + 1, budget);
        in.LeaveChild(Tag(next.name, true));
      } else {
        // Half of the lookups by name, which may search the element again.
        ReadOne(in, Tag(next.name, how % 2 == 0), how);
      }
    } catch (const Common::Error&) {
      return;  // a refused packet is the expected outcome for most inputs
    }
  }
}

}  // namespace

// No input may reach an assertion: make any report abort, so that the fuzzer sees it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KORVATH_SAFE_ASSERT", "abort", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = Serialization::XMLPacketDeserializer::Create(data, size, 1);
  int budget = 4096;
  Walk(*in, 0, budget);
  try {
    Common::Error result;
    in->Read(Tag("result"), result);
  } catch (const Common::Error&) {
  }
  // The same bytes as texts for the writer: as 8-bit text and as UTF-16 code units.
  CheckRoundTrip(std::string(reinterpret_cast<const char*>(data), size));
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  CheckRoundTrip(units);
  return 0;
}
