// Benchmark of the XML packet layer: writing and reading a packet of 1,000 units of the demo
// task's shape, against libxml2 (and pugixml) building a DOM of the very same bytes.
//
// Usage: xml_packet_bench [rounds (default 200)]
// Run from anywhere; the demo task is read from TARNWICK_SOURCE_DIR (default: the source tree
// the bench was built from).
#include <libxml/parser.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "core/xml/xml_loader.h"
#include "enterprise/common/por/binary_data_provider.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/parser/data_reader.h"
#include "enterprise/common/por/parser/unit_construction_format.h"
#include "enterprise/serialize/buf_ifile.h"
#include "enterprise/serialize/por_serialization.h"
#include "enterprise/serialize/xml_serializer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kUnits = 1000;

// Parses the task's text, converted from UTF-8 to UTF-16, into one unit. A file that cannot be
// opened ends the process with status 1, so main never goes on to build a packet without its
// input.
std::unique_ptr<Por::Construction::Unit> DemoTask() {
  const char* root = std::getenv("TARNWICK_SOURCE_DIR");
  const std::string path = std::string(root ? root : TARNWICK_BENCH_SOURCE_DIR) +
                           "/platform/storrow/testdata/demo/task-backup-check.txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Utils::InMemoryDataReader reader(Common::Utf8ToUtf16(text));
  Utils::UnitConstructionFormat format(nullptr);
  auto unit = format.Read(reader, Por::Construction::GetInMemoryUnitFactory());
  std::printf("\n");  // the text format ends its trace line without a line feed
  return unit;
}

// Nests Reply, then vector, then one item per unit; ReadPacket enters the same tags in the same
// order, so a change of nesting here must be made there too. The item writer lives for one loop
// pass, and the outer tags are ended innermost first.
std::vector<uint8_t> WritePacket(const std::vector<std::shared_ptr<const Por::View::Unit>>& units) {
  auto out = Serialization::XMLPacketSerializer::Create(2, 0);
  out->BeginTag(Serialization::Tag("Reply"));
  out->BeginTag(Serialization::kVectorTag);
  for (const auto& unit : units) {
    Serialization::ScopedTagWriter item(*out, Serialization::kItemTag);
    Por::Serialization::WriteUnit(*out, unit);
  }
  out->EndTag(Serialization::kVectorTag);
  out->EndTag(Serialization::Tag("Reply"));
  std::vector<uint8_t> packet;
  out->Finish(packet);
  return packet;
}

// Reads every item back; with `decode`, also turns each encoding into a unit.
size_t ReadPacket(const std::vector<uint8_t>& packet, bool decode) {
  auto in = Serialization::XMLPacketDeserializer::Create(packet.data(), packet.size(), 0);
  const Serialization::Tag reply("Reply", true);
  const Serialization::Tag vector("vector", true);
  const Serialization::Tag item("item", true);
  const Serialization::Tag value("value");
  in->EnterChild(reply).EnterChild(vector);
  size_t count = 0;
  // The loop ends at the first tag that is not an item. The guard stops it after 2,000 passes if
  // the reader fails to move on, yet leaves room to count surplus items: 1,001 of them would
  // return 1,001 and fail main's comparison with kUnits.
  for (int guard = 0; in->CurrentTag() == item && guard < 2 * kUnits; ++guard) {
    in->EnterChild(item);
    if (decode) {
      count += Por::Serialization::ReadUnit(*in) != nullptr;
    } else {
      std::vector<uint8_t> bytes;
      in->Read(value, bytes);
      count += !bytes.empty();
    }
    in->LeaveChild(item);
  }
  in->LeaveChild(vector).LeaveChild(reply);
  return count;
}

// The parts that lie outside the packet layer itself: the unit encodings and the document load.
size_t EncodeOnly(const std::vector<std::shared_ptr<const Por::View::Unit>>& units) {
  size_t bytes = 0;
  for (const auto& unit : units) {
    Por::BlobValue blob;
    Por::Util::UnitToBlob(*unit, blob);
    bytes += blob.size();
  }
  return bytes;
}

// Any tree that root owns is freed on return, so its release is part of the measured time, as
// xmlFreeDoc is in Libxml2Dom.
size_t LoadOnly(const std::vector<uint8_t>& packet) {
  buf_ifile<uint8_t> file(packet.data(), packet.size());
  std::unique_ptr<xml_node> root;
  uint32_t line = 0;
  uint32_t column = 0;
  return LoadXmlDocument(root, file, line, column) ? 1 : 0;
}

// Parses, walks the root's direct children and frees the tree. The result counts those children,
// not the units, so main only tests it against zero. XML_PARSE_NONET forbids network access and
// XML_PARSE_HUGE lifts the parser's built-in size limits.
size_t Libxml2Dom(const std::vector<uint8_t>& packet) {
  xmlDocPtr doc =
      xmlReadMemory(reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()),
                    "packet.xml", nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
  if (doc == nullptr) return 0;
  size_t count = 0;
  for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n; n = n->next) ++count;
  xmlFreeDoc(doc);
  return count;
}

// load_buffer parses a private copy of the bytes, so the shared packet stays unchanged from round
// to round.
size_t PugixmlDom(const std::vector<uint8_t>& packet) {
  pugi::xml_document doc;
  if (!doc.load_buffer(packet.data(), packet.size())) return 0;
  return std::distance(doc.first_child().children().begin(), doc.first_child().children().end());
}

// Returns the mean time of one call. Results are summed into sink and tested at the end, which
// keeps the compiler from dropping work whose result nobody uses. The number of rounds must be at
// least 1, as it is the divisor: 200 rounds in 3 s give 0.015 s.
template <class Work>
double SecondsPerRound(int rounds, Work work) {
  size_t sink = 0;
  sink += work();  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) sink += work();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
  if (sink == 0) std::fprintf(stderr, "nothing was done\n");
  return seconds;
}

// Derives all three figures from the time per round, with a megabyte of 10^6 bytes: 0.002 s for
// 1,000,000 bytes prints 500.0 packets/s, 500.0 MB/s and 2.000 ms.
void Line(const char* what, double seconds, size_t bytes) {
  std::printf("%-42s %10.1f packets/s %9.1f MB/s %9.3f ms\n", what, 1 / seconds,
              bytes / seconds / 1e6, seconds * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is no number, and the clamp turns that and negative values into 1,
  // so SecondsPerRound never divides by zero.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  try {
    const std::shared_ptr<const Por::View::Unit> task = DemoTask();
    const std::vector<std::shared_ptr<const Por::View::Unit>> units(kUnits, task);
    const std::vector<uint8_t> packet = WritePacket(units);
    // Checked before any timing, since figures for a packet that does not read back would mean
    // nothing.
    if (ReadPacket(packet, true) != kUnits || Libxml2Dom(packet) == 0) {
      std::fprintf(stderr, "the packet does not read back\n");
      return 1;
    }
    std::printf("packet of %d demo tasks: %zu bytes, %d rounds\n", kUnits, packet.size(), rounds);
    const double write = SecondsPerRound(rounds, [&] { return WritePacket(units).size(); });
    const double read = SecondsPerRound(rounds, [&] { return ReadPacket(packet, false); });
    const double readUnits = SecondsPerRound(rounds, [&] { return ReadPacket(packet, true); });
    const double encode = SecondsPerRound(rounds, [&] { return EncodeOnly(units); });
    const double load = SecondsPerRound(rounds, [&] { return LoadOnly(packet); });
    const double libxml2 = SecondsPerRound(rounds, [&] { return Libxml2Dom(packet); });
    const double pugixml = SecondsPerRound(rounds, [&] { return PugixmlDom(packet); });
    Line("write (units to packet)", write, packet.size());
    Line("read (packet to encodings)", read, packet.size());
    Line("read (packet to units)", readUnits, packet.size());
    // Uses the packet's size, not the sum of the encodings that EncodeOnly returns, so that the
    // MB/s columns compare directly.
    Line("  of which unit encodings (UnitToBlob)", encode, packet.size());
    Line("  of which document load (LoadXmlDocument)", load, packet.size());
    Line("libxml2 xmlReadMemory DOM", libxml2, packet.size());
    Line("pugixml load_buffer DOM", pugixml, packet.size());
    std::printf(
        "read/libxml2 time ratio %.2f (below 1: faster), read+units/libxml2 %.2f, "
        "read/pugixml %.2f\n",
        read / libxml2, readUnits / libxml2, read / pugixml);
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "%s\n", Common::Utf16ToUtf8(Common::GetErrorText(error)).c_str());
    return 1;
  }
  return 0;
}
