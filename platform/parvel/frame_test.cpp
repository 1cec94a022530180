// The frames byte for byte, the header and body checks, and the replay of the frame reader's
// fuzz corpus.
#include "platform/parvel/frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/testing/seed_corpus.h"
#include "core/common/utf.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/settings.h"

// Runs the frame code on bytes in memory. Small callbacks play the stream, header cases spoil one
// byte at a time, and bodies go through an encoder and its parser, whole and cut short. Host texts
// are split here as well. The last test hands each corpus seed to the fuzz entry point declared
// here, so the program must be linked with its definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Plays a stream that ends after `bytes`. A request for more than is left fails and consumes
// nothing. The small default cap lets the tests cross the limit with 65 bytes.
Common::Error ReadFrom(const std::string& bytes, Parvel::Frame& frame, uint32_t maxBody = 64) {
  size_t offset = 0;
  return Parvel::ReadFrame(
      [&](void* buffer, size_t size) {
        if (size > bytes.size() - offset) return false;
        std::memcpy(buffer, bytes.data() + offset, size);
        offset += size;
        return true;
      },
      maxBody, frame);
}

TEST(FrameTest, HeaderLayoutIsLittleEndianAfterMagicVersionAndType) {
  const std::string bytes = Parvel::EncodeFrame(Parvel::FrameType::kPing, 0x01020304, "ab");
  // The length is given because the text holds zero bytes. The literal is split before "ab" since
  // a and b are hex digits and would otherwise be read as part of the last \x00.
  const std::string expected(
      "PRVL\x01\x0a\x00\x00\x04\x03\x02\x01\x02\x00\x00\x00"
      "ab",
      18);
  EXPECT_EQ(bytes, expected);
  Parvel::Frame frame;
  ASSERT_EQ(ReadFrom(bytes, frame).GetCode(), 0u);
  EXPECT_EQ(frame.type, Parvel::FrameType::kPing);
  EXPECT_EQ(frame.callId, 0x01020304u);
  EXPECT_EQ(frame.body, "ab");
}

TEST(FrameTest, HeadersThatAreNotOursFailBeforeTheBodyIsRead) {
  // An empty body leaves the four length bytes 0, so setting one of them below gives the whole
  // length.
  const std::string good = Parvel::EncodeFrame(Parvel::FrameType::kReply, 1, "");
  struct Case {
    size_t offset;
    char value;
    unsigned expected;
  };
  // Type 12 is one past kPong. A 1 at offset 15 is the top length byte and announces 1 << 24
  // bytes, which a reader looking at the low bytes alone would take for 0.
  const Case cases[] = {
      {0, 'X', Parvel::kErrorMalformedFrame}, {4, 2, Parvel::kErrorMalformedFrame},
      {5, 0, Parvel::kErrorMalformedFrame},   {5, 12, Parvel::kErrorMalformedFrame},
      {6, 1, Parvel::kErrorMalformedFrame},   {7, 1, Parvel::kErrorMalformedFrame},
      {12, 65, Parvel::kErrorFrameTooLarge},  {15, 1, Parvel::kErrorFrameTooLarge},
      {12, 64, Parvel::kErrorConnectionLost},  // fits the cap, but the body is missing
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes[c.offset] = c.value;
    Parvel::Frame frame;
    EXPECT_EQ(ReadFrom(bytes, frame).GetCode(), c.expected) << c.offset << " " << int(c.value);
  }
  Parvel::Frame frame;
  // One byte short of a header.
  EXPECT_EQ(ReadFrom(good.substr(0, 15), frame).GetCode(), Parvel::kErrorConnectionLost);
  // Checks the order of the message's arguments too: the announced length first, then the limit.
  const Common::Error tooLarge =
      ReadFrom(Parvel::EncodeFrame(Parvel::FrameType::kReply, 1, std::string(65, 'x')), frame);
  ASSERT_NE(tooLarge.GetRecord(), nullptr);
  EXPECT_EQ(Common::Utf16ToUtf8(tooLarge.GetRecord()->Message()),
            "A frame of 65 bytes exceeds the limit of 64 bytes.");
}

// A peer that announces a large body and sends little of it costs what it sent, not what it
// announced; a body that comes whole arrives whole, whatever its size.
TEST(FrameTest, TheBodyGrowsAsItsBytesArrive) {
  const uint32_t announced = Parvel::kDefaultMaxBody;
  struct Case {
    size_t sent;  // of the body, before the stream ends
    unsigned expected;
  };
  // The pieces double the body up to 1 MiB, so in the third case the next request is for another 1
  // MiB with one byte left, and fails. The last case announces exactly the cap, which is allowed.
  const Case cases[] = {
      {0, Parvel::kErrorConnectionLost},
      {100, Parvel::kErrorConnectionLost},
      {(1u << 20) + 1, Parvel::kErrorConnectionLost},
      {announced, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::string header = Parvel::EncodeFrame(Parvel::FrameType::kReply, 1, {});
    // Writes the announced length over the 0 of an empty frame, giving a header that promises a
    // body without one being built.
    for (int i = 0; i < 4; ++i) header[12 + i] = static_cast<char>((announced >> (8 * i)) & 0xFF);
    size_t delivered = 0;
    Parvel::Frame frame;
    const Common::Error error = Parvel::ReadFrame(
        [&](void* buffer, size_t size) {
          // The first request must be for the header alone; a reader that asked for another size
          // would fail here.
          if (delivered < header.size()) {
            if (size != header.size()) return false;
            std::memcpy(buffer, header.data(), size);
            delivered = size;
            return true;
          }
          const size_t body = delivered - header.size();
          if (size > c.sent - body) return false;
          std::memset(buffer, 'b', size);
          delivered += size;
          return true;
        },
        announced, frame);
    EXPECT_EQ(error.GetCode(), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(frame.body.size(), announced);
      EXPECT_EQ(frame.body.find_first_not_of('b'), std::string::npos);
    } else {
      // The string is grown before a piece is read, to at most twice what has arrived, or to 64
      // KiB when nothing has. The last 64 bytes leave room for the string's own rounding.
      EXPECT_LE(frame.body.capacity(), 2 * c.sent + (64u << 10) + 64);
    }
  }
  // The reply frame made in one go is the frame of the reply body.
  const Common::Error failure(0x7E0001, u"failed", Common::MakeLineTag("frame_test", "Test", 1));
  // A success and a failure have blobs of different sizes, so both the blob and the length written
  // in afterwards are compared.
  for (const Common::Error& result : {Common::Error(), failure}) {
    EXPECT_EQ(
        Parvel::EncodeReplyFrame(7, result, "packet"),
        Parvel::EncodeFrame(Parvel::FrameType::kReply, 7, Parvel::EncodeReply(result, "packet")));
  }
}

TEST(FrameTest, BodiesRoundTripAndShortOrLongBodiesAreMalformed) {
  Parvel::HelloBody hello{46, "user", "pw"};
  Parvel::HelloBody read;
  ASSERT_EQ(Parvel::ParseHello(Parvel::EncodeHello(hello), read).GetCode(), 0u);
  EXPECT_EQ(read.service, 46u);
  EXPECT_EQ(read.user, "user");
  EXPECT_EQ(read.password, "pw");
  const std::string encoded = Parvel::EncodeHello(hello);
  // The encoding has 4 + 2 + 4 + 2 + 2 = 14 bytes. Each shorter prefix, from 0 to 13 bytes, must
  // fail, wherever the cut falls in a count or a text.
  for (size_t cut = 0; cut < encoded.size(); ++cut) {
    EXPECT_EQ(Parvel::ParseHello(encoded.substr(0, cut), read).GetCode(),
              Parvel::kErrorMalformedFrame)
        << cut;
  }
  EXPECT_EQ(Parvel::ParseHello(encoded + "!", read).GetCode(), Parvel::kErrorMalformedFrame);
  // At 1025 bytes the user name still fits its 16-bit count and is sent whole, so it is the
  // credential limit that refuses it.
  Parvel::HelloBody longUser{1, std::string(Parvel::kMaxCredentialBytes + 1, 'u'), ""};
  EXPECT_EQ(Parvel::ParseHello(Parvel::EncodeHello(longUser), read).GetCode(),
            Parvel::kErrorMalformedFrame);

  Parvel::VersionReplyBody version;
  ASSERT_EQ(Parvel::ParseVersionReply(Parvel::EncodeVersionReply({true, 2, 9}), version).GetCode(),
            0u);
  EXPECT_TRUE(version.found);
  EXPECT_EQ(version.version, 2u);
  EXPECT_EQ(version.second, 9u);
  EXPECT_EQ(Parvel::ParseVersionReply("12345678901", version).GetCode(),
            Parvel::kErrorMalformedFrame);

  Parvel::CallHeader call;
  std::string_view packet;
  ASSERT_EQ(Parvel::ParseCall(Parvel::EncodeCallHeader({271, 9}) + "pkt", call, packet).GetCode(),
            0u);
  EXPECT_EQ(call.component, 271u);
  EXPECT_EQ(call.method, 9u);
  EXPECT_EQ(packet, "pkt");
  // Seven bytes, one short of the two numbers; with eight the packet would be empty and the body
  // valid.
  EXPECT_EQ(Parvel::ParseCall("1234567", call, packet).GetCode(), Parvel::kErrorMalformedFrame);
}

TEST(FrameTest, ReplyCarriesSuccessOrTheWholeFailureChain) {
  Common::Error result;
  std::string_view packet;
  ASSERT_EQ(
      Parvel::ParseReply(Parvel::EncodeReply(Common::Error(), "data"), result, packet).GetCode(),
      0u);
  EXPECT_EQ(result.GetCode(), 0u);
  EXPECT_EQ(packet, "data");

  Common::Error failure(0x1234, "outer", Common::MakeLineTag("some/file", "Fn", 7));
  // The cause must survive the blob as well, so that the receiver sees the inner code and not just
  // the outer one.
  failure.SetCause(Common::Error(0x5678, "inner", Common::MakeLineTag("other/file", "G", 9)));
  ASSERT_EQ(Parvel::ParseReply(Parvel::EncodeReply(failure, ""), result, packet).GetCode(), 0u);
  EXPECT_EQ(result.GetCode(), 0x1234u);
  ASSERT_NE(result.GetRecord()->cause, nullptr);
  EXPECT_EQ(result.GetRecord()->cause->code, 0x5678u);
  EXPECT_EQ(Common::Utf16ToUtf8(result.GetRecord()->Message()), "outer");
  EXPECT_EQ(result.GetRecord()->line, 7u);

  // A blob that does not read back as an error must not become a success.
  std::string bogus("\x03\x00\x00\x00\x02\x00\x00", 7);
  // The size field says 3 and three bytes follow, so the length checks pass and the refusal comes
  // from the blob giving code 0 at a size other than 1.
  EXPECT_EQ(Parvel::ParseReply(bogus, result, packet).GetCode(), Parvel::kErrorMalformedFrame);
  // A body that reads back with code 0 is refused even at one byte, unlike in a reply, where that
  // is a success.
  EXPECT_EQ(Parvel::ParseErrorBody("\x01", result).GetCode(), Parvel::kErrorMalformedFrame);
}

TEST(FrameTest, HostTextsSplitIntoNameAndPort) {
  struct Case {
    const char* text;
    const char* name;
    uint16_t port;
  };
  // Brackets are stripped from the name, and a text without a port gets the default one; `port`
  // starts at 0 below, so the comparison shows that ParseHost set it.
  const Case good[] = {{"example.org", "example.org", Parvel::kDefaultPort},
                       {"example.org:1", "example.org", 1},
                       {"127.0.0.1:65535", "127.0.0.1", 65535},
                       {"[::1]", "::1", Parvel::kDefaultPort},
                       {"[::1]:80", "::1", 80}};
  for (const Case& c : good) {
    std::string name;
    uint16_t port = 0;
    ASSERT_EQ(Parvel::ParseHost(c.text, name, port).GetCode(), 0u) << c.text;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(port, c.port);
  }
  // Ports 0 and 65536 lie just outside the accepted range of 1 to 65535. An address with colons of
  // its own needs brackets, so "::1" fails where "[::1]" is accepted.
  for (const char* bad : {"", ":80", "a:", "a:0", "a:65536", "a:-1", "a b", "a/b", "[]", "[::1",
                          "[::1]x", "a:1:2", "::1"}) {
    std::string name;
    uint16_t port = 0;
    EXPECT_EQ(Parvel::ParseHost(bad, name, port).GetCode(), Parvel::kErrorBadHost) << bad;
  }
}

TEST(FrameReaderCorpusTest, EverySeedReadsWithoutCrashing) {
  const std::vector<Testing::Seed> seeds =
      Testing::ReadSeedCorpus("platform/parvel/testdata/frame_corpus");
  for (const Testing::Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  }
  // With no seeds the loop would check nothing and the test would pass, so an empty corpus has to
  // fail here.
  EXPECT_GT(seeds.size(), 0u);
}

}  // namespace
