// The reader of the canonical byte encoding: replays bytes as walk events into any walker.
#pragma once

#include <cstdint>

#include "enterprise/common/por/hierarchy_walker.h"

namespace Por::Util {

// How deeply the events delivered so far nest in what a walker builds from them.
class NestingGauge : private Common::NonCopyable {
 public:
  virtual ~NestingGauge() = default;
  virtual uint64_t Depth() const = 0;
};

// Bytes to replay; both borrowed, the bytes must stay unchanged during Follow.
struct BlobWalkingRoute {
  const uint8_t* data = nullptr;
  uint64_t length = 0;

  // Delivers the events the bytes spell out. Array and Composite arrive with an empty value:
  // the elements and properties follow as events of their own. Every count, name and value is
  // checked against the bytes that remain; a byte that is no marker or value tag where one is
  // expected, or an item that runs past the end, raises 0xfa0021 naming the whole input in
  // hexadecimal and the position of the offending byte. Events already delivered stay with the
  // walker; errors of the walker pass through. Caller's thread.
  void Follow(UnitWalker& walker) const;
  // The same, and raises 0xfa0021 at the event after which the gauge reads more than
  // `maxDepth`, so that crafted input cannot nest without bound.
  void Follow(UnitWalker& walker, const NestingGauge& gauge, uint64_t maxDepth) const;
};

}  // namespace Por::Util
