// The terminal stream codec: request decoding and its refusals, the first
// frame checks, and the exact bytes of events.
#include <gtest/gtest.h>

#include <string>

#include "vantreel/terminal/messages.hpp"

namespace vantreel::terminal {
namespace {

using namespace std::string_literals;

// The canonical form, lower case with hyphens, which is also what str() has to give back for the
// braced and urn spellings in the open-frame test.
const std::string kUuid = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kRun = "0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b";

// Builds one length-delimited protobuf field: key byte, length byte, body, so len(0x62, "zz") is
// 62 02 7a 7a. The length is a single byte, which is a whole varint only up to 127; a longer body
// would set the continuation bit and needs another helper.
std::string len(std::uint8_t key, const std::string& body) {
  // The first operand has to be a std::string: adding the two chars first would be integer
  // arithmetic, not concatenation.
  return std::string(1, static_cast<char>(key)) + static_cast<char>(body.size()) + body;
}

TEST(TerminalRequestCodec, DecodesAndRefusesAsTheWireSays) {
  const std::string invalid(kTerminalFrameInvalid);
  struct Case {
    const char* name;
    std::string payload;
    // Rows with a value must decode to exactly it.
    std::optional<TerminalRequest> want;  // none: refused
    std::string_view message = kTerminalFrameInvalid;
  };
  // Key 0x12 is field 2 with wire type 2; inside, 08 01 is control id 1 and 12 02 starts two bytes
  // of data. The s suffix keeps the zero bytes that some of these literals contain, where a plain
  // C string would end.
  const std::string input = len(0x12, "\x08\x01\x12\x02hi"s);
  // 08 05 is control id 5, 10 50 is 80 columns and 18 18 is 24 rows.
  const std::string resize = len(0x1a, "\x08\x05\x10\x50\x18\x18"s);
  // A repeated member merges with its earlier copy, while a different member replaces it. In the
  // uint32 row, d0 80 80 80 10 is 0x50 + (0x10 << 28) = 2^32 + 80, which is cut to 80, and the
  // absent rows field reads as 0. In the unknown-fields row, keys 4d, 51, 58, 62 and the pair
  // 6b/6c are fields 9 to 13 as fixed32, fixed64, varint, length and group.
  const Case cases[] = {
      {"empty: no member", "", std::nullopt},
      {"input", input, TerminalInput{1, "hi"}},
      {"input then resize: the last member wins", input + resize, TerminalResize{5, 80, 24}},
      {"subscription merged with its repetition",
       len(0x0a, len(0x0a, len(0x0a, "vantreel:x"))) + len(0x0a, len(0x0a, len(0x12, "r")) + "\x10\x07"s),
       TerminalSubscription{RunRef{"vantreel:x", "r"}, 7}},
      {"unknown fields of every wire type are skipped",
       "\x4d\x00\x00\x00\x00"s + "\x51\x01\x02\x03\x04\x05\x06\x07\x08"s + "\x58\x01"s + len(0x62, "zz") +
           "\x6b\x08\x01\x6c"s + resize,
       TerminalResize{5, 80, 24}},
      {"uint32 keeps the low 32 bits", len(0x1a, "\x08\x01\x10\xd0\x80\x80\x80\x10"s), TerminalResize{1, 80, 0}},
      {"known member with the varint wire type", "\x08\x01"s, std::nullopt},
      {"known nested field with the wrong wire type", len(0x0a, "\x12\x01x"s), std::nullopt},
      {"input id as a length", len(0x12, "\x0a\x01x"s), std::nullopt},
      {"field number 0", "\x02\x00"s, std::nullopt},
      {"wire type 6", "\x0e"s, std::nullopt},
      {"wire type 7 in an unknown field", "\x4f"s, std::nullopt},
      {"key above 2^32-1", "\x80\x80\x80\x80\x10\x00"s, std::nullopt},
      {"length past the data", "\x12\x05\x08\x01"s, std::nullopt},
      {"truncated varint", "\x12\x02\x08\xff"s, std::nullopt},
      {"over-long varint", len(0x12, "\x08"s + std::string(10, '\xff') + "\x01"s), std::nullopt},
      {"end of a group never opened", "\x4c"s, std::nullopt},
      {"unterminated group", "\x4b\x08\x01"s, std::nullopt},
      {"string not utf-8", len(0x0a, len(0x0a, "\x12\x01\xff"s)), std::nullopt},
      {"an empty subscription", "\x0a\x00"s, TerminalSubscription{}},
  };
  for (const auto& c : cases) {
    auto got = decode_terminal_request(c.payload);
    if (c.want) {
      // ASSERT leaves the test before *got is read from a refusal, so the rows after a failing one
      // don't run.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().code, ombrel::StreamErrorCode::InvalidArgument) << c.name;
      EXPECT_EQ(got.error().message, c.message) << c.name;
    }
  }
}

TEST(TerminalRequestCodec, SizeLimitIsSixtyFourKiB) {
  // 65,526 fills the limit exactly: the control id takes 2 bytes, the data field's key and 3-byte
  // length 4, and the outer key and 3-byte length 4 more, giving 65,536.
  TerminalInput big{1, std::string(65'526, 'x')};
  std::string payload = encode_terminal_request(big);
  // Pins the payload to the boundary; if the encoding changed size, the checks below would no
  // longer test the limit.
  ASSERT_EQ(payload.size(), 65'536u);
  auto got = decode_terminal_request(payload);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(std::get<TerminalInput>(*got).data.size(), 65'526u);
  payload.push_back('\0');  // one byte more is refused before decoding
  auto over = decode_terminal_request(payload);
  ASSERT_FALSE(over);
  // The added zero byte would also fail decoding, as a key with field number 0, so the message is
  // what tells the size check from the decoder's refusal.
  EXPECT_EQ(over.error().message, kTerminalFrameTooLarge);
}

TEST(TerminalOpenFrame, ChecksTheFirstRequest) {
  // Leaving out `after` leaves the field out of the frame, which is a different payload from an
  // explicit 0.
  auto sub = [](std::string instance, std::string run, std::optional<std::uint64_t> after = std::nullopt) {
    return encode_terminal_request(TerminalSubscription{RunRef{std::move(instance), std::move(run)}, after});
  };
  struct Case {
    const char* name;
    std::string payload;
    std::string_view message;  // empty: accepted
    // Expected resume position; an absent after_seq has to come out as 0, just like an explicit
    // one.
    std::uint64_t after = 0;
  };
  // An empty subscription decodes without error, so it is this check that refuses it for lacking a
  // run. The part before the colon must be exactly the provider id, or the run is foreign; only
  // behind a matching prefix do malformed or nil ids give the not-a-UUID message.
  const Case cases[] = {
      {"input first", encode_terminal_request(TerminalInput{1, "x"}), kTerminalFirstNotOpen},
      {"resize first", encode_terminal_request(TerminalResize{1, 2, 3}), kTerminalFirstNotOpen},
      {"undecodable", "\x0e", kTerminalFrameInvalid},
      {"no run", encode_terminal_request(TerminalSubscription{}), kTerminalRunMissing},
      {"nil instance", sub("vantreel:00000000-0000-0000-0000-000000000000", kRun), kTerminalRunNotUuid},
      {"run of 35 digits", sub("vantreel:" + kUuid, std::string(35, 'a')), kTerminalRunNotUuid},
      {"nil run", sub("vantreel:" + kUuid, "00000000000000000000000000000000"), kTerminalRunNotUuid},
      {"provider id with an extra character", sub("vantreelx:" + kUuid, kRun), kTerminalRunForeign},
      {"another provider", sub("docker:" + kUuid, kRun), kTerminalRunForeign},
      {"no colon", sub("vantreel" + kUuid, kRun), kTerminalRunForeign},
      {"empty instance id", sub("", kRun), kTerminalRunForeign},
      {"after_seq absent", sub("vantreel:" + kUuid, kRun), ""},
      {"after_seq 0", sub("vantreel:" + kUuid, kRun, 0), ""},
      {"after_seq 41", sub("vantreel:" + kUuid, kRun, 41), "", 41},
      {"braced and urn forms, upper case",
       sub("vantreel:{6F1C2D3E-4B5A-4C7D-8E9F-0A1B2C3D4E5F}", "urn:uuid:0B8F6C3E-7D4A-4C1E-9F2B-5A6D7E8F9A0B"), ""},
  };
  for (const auto& c : cases) {
    auto got = check_terminal_open_frame(c.payload);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      // The provider prefix is gone from the result, and the id is compared in canonical form
      // whatever spelling came in.
      EXPECT_EQ(got->instance_id.str(), kUuid) << c.name;
      EXPECT_EQ(got->run_id.str(), kRun) << c.name;
      EXPECT_EQ(got->after_seq, c.after) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().code, ombrel::StreamErrorCode::InvalidArgument) << c.name;
      EXPECT_EQ(got.error().message, c.message) << c.name;
    }
  }
}

// Checks both directions against fixed bytes, so a change to field numbers, field order or the
// omission of zero values shows up here.
TEST(TerminalEventCodec, EncodesCanonically) {
  struct Case {
    const char* name;
    TerminalEvent event;
    std::string bytes;
  };
  // Plain zero fields are left out, as in the failed resize, but the chosen member and a present
  // exit code are written even at 0. 300 is ac 02, that is 44 + 2 * 128. An exit code of -1 is
  // sign-extended to 64 bits and takes ten varint bytes, so with its key the length is 0x0b.
  // "\x01" "a" is split because a hex escape would swallow the following a as another digit.
  const Case cases[] = {
      {"opened", TerminalOpened{RunRef{"a", "b"}}, "\x0a\x06\x0a\x01" "a\x12\x01" "b"s},
      {"output", TerminalOutput{3, "hi"}, "\x12\x06\x08\x03\x12\x02hi"s},
      {"written 0 is still written", TerminalWritten{0}, "\x18\x00"s},
      {"written 300", TerminalWritten{300}, "\x18\xac\x02"s},
      {"resize ok", ControlResult{7, true, 80, 24, ""}, "\x22\x08\x08\x07\x10\x01\x18\x50\x20\x18"s},
      {"resize failed", ControlResult{7, false, 0, 0, "no"}, "\x22\x06\x08\x07\x2a\x02no"s},
      {"gap 0 keeps its empty message", TerminalGap{0}, "\x2a\x00"s},
      {"gap 9", TerminalGap{9}, "\x2a\x02\x08\x09"s},
      {"ended without code", TerminalEnded{}, "\x32\x00"s},
      {"ended with 0", TerminalEnded{0}, "\x32\x02\x08\x00"s},
      {"ended with -1: ten bytes", TerminalEnded{-1}, "\x32\x0b\x08"s + std::string(9, '\xff') + "\x01"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_terminal_event(c.event), c.bytes) << c.name;
    // Decodes the expected bytes, not the encoder's output, so matching mistakes in encoder and
    // decoder can't hide each other.
    auto back = decode_terminal_event(c.bytes);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.event) << c.name;
  }
}

}  // namespace
}  // namespace vantreel::terminal
