// The frames of the transport: a fixed 16-byte header and a body of at most a set size. The
// layout is described in FRAMING.md beside this file.
//
//   std::string bytes = Parvel::EncodeFrame(Parvel::FrameType::kPing, 0, "");
//   Parvel::Frame frame;
//   Common::Error error = Parvel::ReadFrame(source, Parvel::kDefaultMaxBody, frame);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace Parvel {

inline constexpr char kFrameMagic[4] = {'P', 'R', 'V', 'L'};
inline constexpr uint8_t kFrameVersion = 1;
inline constexpr size_t kFrameHeaderSize = 16;
// The body cap of both ends unless a server is given another.
inline constexpr uint32_t kDefaultMaxBody = 16u << 20;
// User names and passwords in a hello frame.
inline constexpr size_t kMaxCredentialBytes = 1024;

enum class FrameType : uint8_t {
  kHello = 1,         // client: service id, user, password
  kWelcome = 2,       // server: the connection id
  kRefused = 3,       // server: why (an error blob); the server then closes
  kVersionQuery = 4,  // client, call id: component id
  kVersionReply = 5,  // server, call id: found flag, version, second number
  kCall = 6,          // client, call id: component id, method number, packet
  kReply = 7,         // server, call id: error blob, packet
  kCancel = 8,        // client, call id: no body
  kGoodbye = 9,       // either end: no body; the sender closes
  kPing = 10,         // client, call id: any body, echoed
  kPong = 11,         // server, call id: the ping's body
};

// One received frame.
struct Frame {
  FrameType type = FrameType::kGoodbye;
  uint32_t callId = 0;
  std::string body;
};

// The bytes of one frame. The caller keeps the body under the peer's cap.
std::string EncodeFrame(FrameType type, uint32_t callId, std::string_view body);

// Reads exactly `size` bytes into `buffer`; false when the stream ended or failed first.
using ReadExactly = std::function<bool(void* buffer, size_t size)>;

// Reads one frame. A stream that ends before a header gives kErrorConnectionLost; a header that is
// not ours (magic, version, type, flags) gives kErrorMalformedFrame and a body over `maxBody`
// kErrorFrameTooLarge, both before any of the body is read. The body grows as its bytes arrive,
// so a peer that announces more than it sends costs only what it sent.
Common::Error ReadFrame(const ReadExactly& read, uint32_t maxBody, Frame& frame);

// A frame's header, for a reader that looks at it before it takes the body.
struct FrameHeader {
  FrameType type = FrameType::kGoodbye;
  uint32_t callId = 0;
  uint32_t length = 0;  // of the body
};
// Checks the kFrameHeaderSize bytes at `bytes` as ReadFrame does (without reading anything).
Common::Error ParseFrameHeader(const unsigned char* bytes, uint32_t maxBody, FrameHeader& header);
// Reads and checks a header as ReadFrame does.
Common::Error ReadFrameHeader(const ReadExactly& read, uint32_t maxBody, FrameHeader& header);
// Reads a body of `length` bytes into `body`, grown as the bytes arrive; kErrorConnectionLost when
// the stream ends first.
Common::Error ReadFrameBody(const ReadExactly& read, uint32_t length, std::string& body);
// Reads `length` bytes and drops them, a piece at a time.
Common::Error SkipFrameBody(const ReadExactly& read, uint32_t length);

// Bodies. Each parser checks every length against what is left and fails with
// kErrorMalformedFrame; none reads past the body.
struct HelloBody {
  uint32_t service = 0;
  std::string user;      // UTF-8
  std::string password;  // UTF-8; never traced or logged
};
std::string EncodeHello(const HelloBody& hello);
Common::Error ParseHello(std::string_view body, HelloBody& hello);

std::string EncodeU32(uint32_t value);
Common::Error ParseU32(std::string_view body, uint32_t& value);

struct VersionReplyBody {
  bool found = false;
  uint32_t version = 0;
  uint32_t second = 0;
};
std::string EncodeVersionReply(const VersionReplyBody& reply);
Common::Error ParseVersionReply(std::string_view body, VersionReplyBody& reply);

struct CallHeader {
  uint32_t component = 0;
  uint32_t method = 0;
};
inline constexpr size_t kCallHeaderSize = 8;
std::string EncodeCallHeader(const CallHeader& call);
// `packet` is a view into `body`.
Common::Error ParseCall(std::string_view body, CallHeader& call, std::string_view& packet);

// A reply: the call's result as an error blob, then (for a success) the reply packet.
std::string EncodeReply(const Common::Error& result, std::string_view packet);
// The whole reply frame of call `callId`, made with one copy of the packet.
std::string EncodeReplyFrame(uint32_t callId, const Common::Error& result, std::string_view packet);
Common::Error ParseReply(std::string_view body, Common::Error& result, std::string_view& packet);

// An error blob as a whole body (refused frames).
std::string EncodeErrorBody(const Common::Error& error);
Common::Error ParseErrorBody(std::string_view body, Common::Error& error);

}  // namespace Parvel
