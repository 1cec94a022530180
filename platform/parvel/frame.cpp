// The frames of the transport: header checks and the parsers of the bodies.
#include "platform/parvel/frame.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/ipc_error.h"

namespace Parvel {
namespace {

// Turns frames and their bodies into bytes and back, with integers low byte first. Encoders append
// fields to a string; body parsers mostly take fields off the front through a cursor and turn a
// failed take into a malformed-frame error. Reading goes through the caller's callback: the header
// is read and checked first, and its length then says how much body to read or skip, so on one
// stream the calls must keep that order. Nothing is remembered between calls.
constexpr char kSource[] = "platform/parvel/frame";
// The first piece of a body read at once; a peer must send it before it costs more.
constexpr size_t kBodyPiece = 64u << 10;

// Shifting, rather than copying memory, fixes the order on any host: 0x01020304 goes out as 04 03
// 02 01.
void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PutU16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. The caller must have four bytes at `p`.
uint32_t GetU32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The line comes from the caller, because __LINE__ in here would be the same for each failed
// check.
Common::Error Malformed(const char* function, uint32_t line) {
  return MakeError(kErrorMalformedFrame, Common::Msg::ParvelMalformedFrame,
                   Common::MakeLineTag(kSource, function, line));
}

// Takes bytes off the front of a body; every take checks what is left.
class BodyCursor {
 public:
  explicit BodyCursor(std::string_view body) : rest_(body) {}
  bool TakeU32(uint32_t& value) {
    if (rest_.size() < 4) return false;
    value = GetU32(reinterpret_cast<const unsigned char*>(rest_.data()));
    rest_.remove_prefix(4);
    return true;
  }
  // Takes a 16-bit byte count and that many bytes. On failure neither `text` nor the cursor has
  // moved.
  bool TakeString16(std::string& text, size_t max) {
    if (rest_.size() < 2) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
    const size_t length = size_t{p[0]} | size_t{p[1]} << 8;
    // The check for two bytes above keeps the subtraction from wrapping. With 5 bytes left and a
    // count of 4, 5 - 2 = 3 is less than 4 and the take fails.
    if (length > max || rest_.size() - 2 < length) return false;
    text.assign(rest_.data() + 2, length);
    rest_.remove_prefix(2 + length);
    return true;
  }
  bool TakeBytes(size_t size, std::string_view& bytes) {
    if (rest_.size() < size) return false;
    bytes = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }
  std::string_view Rest() const { return rest_; }
  bool AtEnd() const { return rest_.empty(); }

 private:
  // A view of the caller's bytes, which must outlive the cursor and the views that TakeBytes and
  // Rest hand out.
  std::string_view rest_;
};

// Relies on the frame types being numbered without gaps; a type added after kPong needs the upper
// bound moved.
bool KnownType(uint8_t type) {
  return type >= static_cast<uint8_t>(FrameType::kHello) &&
         type <= static_cast<uint8_t>(FrameType::kPong);
}

}  // namespace

// Magic at 0, version at 4, type at 5, two zero bytes at 6, call id at 8, body length at 12.
// ParseFrameHeader reads these same offsets and EncodeReplyFrame overwrites the length in place,
// so the three must change together.
std::string EncodeFrame(FrameType type, uint32_t callId, std::string_view body) {
  std::string out;
  out.reserve(kFrameHeaderSize + body.size());
  out.append(kFrameMagic, sizeof kFrameMagic);
  out.push_back(static_cast<char>(kFrameVersion));
  out.push_back(static_cast<char>(type));
  PutU16(out, 0);
  PutU32(out, callId);
  PutU32(out, static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

Common::Error ParseFrameHeader(const unsigned char* header, uint32_t maxBody, FrameHeader& out) {
  if (std::memcmp(header, kFrameMagic, sizeof kFrameMagic) != 0 || header[4] != kFrameVersion ||
      !KnownType(header[5]) || header[6] != 0 || header[7] != 0) {
    return Malformed("ReadFrame", __LINE__);
  }
  const uint32_t length = GetU32(header + 12);
  // A length equal to the cap passes: with a cap of 64, 64 is accepted and 65 refused.
  if (length > maxBody) {
    return MakeError(kErrorFrameTooLarge, Common::Msg::ParvelFrameTooLarge,
                     Common::MakeLineTag(kSource, "ReadFrame", __LINE__),
                     {std::to_string(length), std::to_string(maxBody)});
  }
  // Written after the last check, so a refused header leaves `out` as it was.
  out.type = static_cast<FrameType>(header[5]);
  out.callId = GetU32(header + 8);
  out.length = length;
  return Common::Error();
}

Common::Error ReadFrameHeader(const ReadExactly& read, uint32_t maxBody, FrameHeader& header) {
  unsigned char bytes[kFrameHeaderSize];
  if (!read(bytes, sizeof bytes)) {
    return MakeError(kErrorConnectionLost, Common::Msg::ParvelConnectionLost,
                     Common::MakeLineTag(kSource, "ReadFrame", __LINE__));
  }
  return ParseFrameHeader(bytes, maxBody, header);
}

Common::Error ReadFrameBody(const ReadExactly& read, uint32_t length, std::string& body) {
  body.clear();
  // In pieces: 64 KiB first, then as much again as has come, so that a body costs a few copies
  // at most and never much more memory than what arrived.
  size_t piece = std::min<size_t>(length, kBodyPiece);
  // A body of 200 KiB comes as 64, 64 and 72 KiB: the third piece could be 128 but is cut to what
  // is left. A length of 0 succeeds without a read.
  while (body.size() < length) {
    const size_t at = body.size();
    const size_t take = std::min<size_t>(piece, length - at);
    // The string must have its new size before the callback writes into it. After a failed read it
    // keeps that size, so its contents must not be used.
    body.resize(at + take);
    if (!read(body.data() + at, take)) {
      return MakeError(kErrorConnectionLost, Common::Msg::ParvelConnectionLost,
                       Common::MakeLineTag(kSource, "ReadFrame", __LINE__));
    }
    piece = body.size();
  }
  return Common::Error();
}

// Leaves the stream at the next header without holding the body in memory; 10000 bytes go as 4096,
// 4096 and 1808.
Common::Error SkipFrameBody(const ReadExactly& read, uint32_t length) {
  char scratch[4096];
  for (uint32_t left = length; left != 0;) {
    const size_t take = std::min<size_t>(left, sizeof scratch);
    if (!read(scratch, take)) {
      return MakeError(kErrorConnectionLost, Common::Msg::ParvelConnectionLost,
                       Common::MakeLineTag(kSource, "SkipFrameBody", __LINE__));
    }
    left -= static_cast<uint32_t>(take);
  }
  return Common::Error();
}

Common::Error ReadFrame(const ReadExactly& read, uint32_t maxBody, Frame& frame) {
  FrameHeader header;
  if (Common::Error error = ReadFrameHeader(read, maxBody, header); error.GetCode() != 0) {
    return error;
  }
  // Set before the body is read, so a lost connection during the body still leaves the type and
  // call id filled in.
  frame.type = header.type;
  frame.callId = header.callId;
  return ReadFrameBody(read, header.length, frame.body);
}

std::string EncodeHello(const HelloBody& hello) {
  std::string out;
  PutU32(out, hello.service);
  PutU16(out, static_cast<uint16_t>(hello.user.size()));
  out += hello.user;
  PutU16(out, static_cast<uint16_t>(hello.password.size()));
  out += hello.password;
  return out;
}

Common::Error ParseHello(std::string_view body, HelloBody& hello) {
  BodyCursor cursor(body);
  // The fields come off in the order EncodeHello wrote them, and AtEnd refuses trailing bytes. On
  // failure `hello` may already hold the earlier fields.
  if (!cursor.TakeU32(hello.service) || !cursor.TakeString16(hello.user, kMaxCredentialBytes) ||
      !cursor.TakeString16(hello.password, kMaxCredentialBytes) || !cursor.AtEnd()) {
    return Malformed("ParseHello", __LINE__);
  }
  return Common::Error();
}

std::string EncodeU32(uint32_t value) {
  std::string out;
  PutU32(out, value);
  return out;
}

Common::Error ParseU32(std::string_view body, uint32_t& value) {
  BodyCursor cursor(body);
  if (!cursor.TakeU32(value) || !cursor.AtEnd()) return Malformed("ParseU32", __LINE__);
  return Common::Error();
}

std::string EncodeVersionReply(const VersionReplyBody& reply) {
  std::string out;
  PutU32(out, reply.found ? 1 : 0);
  PutU32(out, reply.version);
  PutU32(out, reply.second);
  return out;
}

Common::Error ParseVersionReply(std::string_view body, VersionReplyBody& reply) {
  BodyCursor cursor(body);
  uint32_t found = 0;
  // The flag travels as a full 32-bit number, and values other than 0 and 1 are refused.
  if (!cursor.TakeU32(found) || found > 1 || !cursor.TakeU32(reply.version) ||
      !cursor.TakeU32(reply.second) || !cursor.AtEnd()) {
    return Malformed("ParseVersionReply", __LINE__);
  }
  reply.found = found == 1;
  return Common::Error();
}

std::string EncodeCallHeader(const CallHeader& call) {
  std::string out;
  PutU32(out, call.component);
  PutU32(out, call.method);
  return out;
}

Common::Error ParseCall(std::string_view body, CallHeader& call, std::string_view& packet) {
  BodyCursor cursor(body);
  if (!cursor.TakeU32(call.component) || !cursor.TakeU32(call.method)) {
    return Malformed("ParseCall", __LINE__);
  }
  // Whatever follows the two numbers is the packet, even when empty, so there is no check for the
  // end here.
  packet = cursor.Rest();
  return Common::Error();
}

std::string EncodeReply(const Common::Error& result, std::string_view packet) {
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(Common::Error::ToBlob(result, size));
  std::string out;
  out.reserve(4 + size + packet.size());
  PutU32(out, size);
  out.append(reinterpret_cast<const char*>(blob.get()), size);
  out.append(packet);
  return out;
}

Common::Error ParseReply(std::string_view body, Common::Error& result, std::string_view& packet) {
  BodyCursor cursor(body);
  uint32_t size = 0;
  std::string_view blob;
  // A success has a blob too, of one byte, so a size of 0 is malformed rather than a short way to
  // say success.
  if (!cursor.TakeU32(size) || size == 0 || !cursor.TakeBytes(size, blob)) {
    return Malformed("ParseReply", __LINE__);
  }
  result = Common::Error::FromBlob(reinterpret_cast<const uint8_t*>(blob.data()), size);
  // A failure that does not read back as one must not pass for success.
  if (result.GetCode() == 0 && size != 1) return Malformed("ParseReply", __LINE__);
  packet = cursor.Rest();
  return Common::Error();
}

std::string EncodeReplyFrame(uint32_t callId, const Common::Error& result,
                             std::string_view packet) {
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(Common::Error::ToBlob(result, size));
  // Starts with the header of an empty frame and appends the body behind it, which spares building
  // the body as a string of its own. The length is still 0 until the loop below fills it in.
  std::string out = EncodeFrame(FrameType::kReply, callId, {});
  out.reserve(kFrameHeaderSize + 4 + size + packet.size());
  PutU32(out, size);
  out.append(reinterpret_cast<const char*>(blob.get()), size);
  out.append(packet);
  const size_t body = out.size() - kFrameHeaderSize;
  // For a one-byte blob and a packet of 6 bytes the body is 4 + 1 + 6 = 11, so bytes 12 to 15
  // become 0B 00 00 00.
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<char>((body >> (8 * i)) & 0xFF);
  return out;
}

std::string EncodeErrorBody(const Common::Error& error) {
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(Common::Error::ToBlob(error, size));
  // No size goes in front, as in a reply, because the blob is the whole body and the frame's
  // length bounds it.
  return std::string(reinterpret_cast<const char*>(blob.get()), size);
}

Common::Error ParseErrorBody(std::string_view body, Common::Error& error) {
  error = Common::Error::FromBlob(reinterpret_cast<const uint8_t*>(body.data()),
                                  static_cast<uint32_t>(body.size()));
  // Code 0 means success, which this body cannot carry; `error` has been overwritten by then.
  if (error.GetCode() == 0) return Malformed("ParseErrorBody", __LINE__);
  return Common::Error();
}

}  // namespace Parvel
