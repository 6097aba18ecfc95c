// Error kinds and texts, the client handle, request paths and targets.
#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/engine/transport/request.hpp"

namespace vantreel::engine {
namespace {

using core::is_blank;

// The display text puts a prefix for the kind before the bare message; the debug text names the
// kind and quotes the message. An HTTP error shows its status in both.
TEST(DockerErrorTest, DisplayAndDebugTexts) {
  struct Case {
    DockerError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {DockerError::invalid("x"), "Docker 请求参数无效：x", "Invalid(\"x\")"},
      {DockerError::connect("x"), "Docker 请求未派发：x", "Connect(\"x\")"},
      {DockerError::uncertain("x"), "Docker 请求已尝试派发，结果未知：x", "Uncertain(\"x\")"},
      {DockerError::http(404, "x"), "Docker 返回 HTTP 404：x", "Http { status: 404, message: \"x\" }"},
      {DockerError::protocol("x"), "Docker 协议或响应数据不符：x", "Protocol(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
  // Messages are quoted as the fault texts quote strings.
  EXPECT_EQ(debug_string(DockerError::protocol(std::string("a\0\x7f\x01\"", 5))), R"(Protocol("a\0\u{7f}\u{1}\""))");
}

// For HTTP errors the status decides: 400, 409 and 599 are definite, 304 and 600 are not. A
// protocol error is not definite either, since a reply that cannot be read says nothing sure about
// what the request did.
TEST(DockerErrorTest, OnlyRequestsThatCannotHaveTakenEffectAreDefinite) {
  EXPECT_TRUE(DockerError::invalid("x").is_definite());
  EXPECT_TRUE(DockerError::connect("x").is_definite());
  EXPECT_TRUE(DockerError::http(409, "x").is_definite());
  EXPECT_TRUE(DockerError::http(400, "x").is_definite());
  EXPECT_TRUE(DockerError::http(599, "x").is_definite());
  EXPECT_FALSE(DockerError::http(304, "x").is_definite());
  EXPECT_FALSE(DockerError::http(600, "x").is_definite());
  EXPECT_FALSE(DockerError::uncertain("x").is_definite());
  EXPECT_FALSE(DockerError::protocol("x").is_definite());
}

// The kind does not depend on the cause: a definite connect error and an uncertain one both become
// Unavailable. The message keeps the display text, prefix included, behind "Docker Engine：".
TEST(DockerErrorTest, WrapIsAlwaysUnavailable) {
  auto wrapped = wrap_engine_error(DockerError::connect("未完成本机 Engine 身份探测"));
  EXPECT_EQ(wrapped.kind, ActionErrorKind::Unavailable);
  EXPECT_EQ(wrapped.message, "Docker Engine：Docker 请求未派发：未完成本机 Engine 身份探测");
  EXPECT_EQ(wrap_engine_error(DockerError::uncertain("u")).kind, ActionErrorKind::Unavailable);
}

TEST(DockerErrorTest, CleanEngineText) {
  auto clean = [](std::string_view text, std::size_t budget) {
    std::string out;
    clean_engine_text(text, budget, out);
    return out;
  };
  EXPECT_EQ(clean("a\tb\nc", 1024), "a b c");
  // The literal is split because a hex escape takes in every hex digit that follows, so an unsplit
  // \x85b would be one escape. U+0085 is a control character of two bytes and becomes a single
  // space; U+00A0 in the next check is no control character and stays.
  EXPECT_EQ(clean("a\xC2\x85" "b", 1024), "a b");
  EXPECT_EQ(clean("a\xC2\xA0" "b", 1024), "a\xC2\xA0" "b");
  EXPECT_EQ(clean("\x7F", 1024), " ");
  EXPECT_EQ(clean(std::string(2000, 'x'), 1024), std::string(1024, 'x'));
  std::string chinese;
  // Each character takes three bytes, so the text is 3072 bytes long and still fits a budget of
  // 1024: the budget counts characters, not bytes. One more character is cut off.
  for (int i = 0; i < 1024; ++i) chinese += "错";
  EXPECT_EQ(clean(chinese, 1024), chinese);
  EXPECT_EQ(clean(chinese + "x", 1024), chinese);
  EXPECT_EQ(clean("", 10), "");
}

TEST(EngineClientTest, SocketPathRules) {
  EXPECT_TRUE(new_engine_client("/var/run/docker.sock"));
  // The length 4 keeps the NUL inside the string; without it the text would end at "/a", which is
  // an absolute path.
  for (std::string bad : {std::string("var/run/docker.sock"), std::string(), std::string("/a\0b", 4)}) {
    auto c = new_engine_client(bad);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), DockerError::invalid("Engine 地址必须是本机 Unix socket 的绝对路径"));
  }
}

TEST(EngineClientTest, VersionedPathNeedsTheFrozenIdentityAndClonesShareIt) {
  auto client = new_engine_client("/var/run/docker.sock");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->request_timeout(), std::chrono::seconds(10));
  EXPECT_EQ(versioned_path(*client, "/info").error(), DockerError::connect("未完成本机 Engine 身份探测"));
  // Copied before any identity is frozen, so the versioned path found through the original after
  // the clone froze it shows that both use one shared identity.
  EngineClient clone = *client;
  EngineIdentity first{{1, 44}, "ENGINE-A"};
  EXPECT_EQ(clone.freeze_identity(first), first);
  EXPECT_EQ(versioned_path(*client, "/info").value(), "/v1.44/info");
  // Set once: a second identity does not replace the first.
  EXPECT_EQ(client->freeze_identity({{1, 43}, "ENGINE-B"}), first);
  // A client built anew from the same path starts unprobed.
  auto other = new_engine_client("/var/run/docker.sock");
  EXPECT_FALSE(versioned_path(*other, "/info"));
}

// Each half must fit in 16 bits, so 65535 passes and 65536 does not. A lone zero is allowed but a
// leading zero is not, nor is a sign or a space.
TEST(EngineClientTest, ApiVersionText) {
  const std::pair<const char*, std::optional<ApiVersion>> cases[] = {
      {"1.44", ApiVersion{1, 44}}, {"0.0", ApiVersion{0, 0}}, {"65535.65535", ApiVersion{65535, 65535}},
      {"144", std::nullopt},       {".44", std::nullopt},     {"1.", std::nullopt},
      {"1.044", std::nullopt},     {"01.44", std::nullopt},   {"1.44.0", std::nullopt},
      {"1. 44", std::nullopt},     {"1.4a", std::nullopt},    {"65536.0", std::nullopt},
      {"+1.44", std::nullopt},     {"-1.44", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto v = parse_api_version(text);
    if (expected) {
      ASSERT_TRUE(v) << text;
      EXPECT_EQ(*v, *expected) << text;
      // Since leading zeros are refused, a version has just one accepted text, and formatting
      // gives back what was parsed.
      EXPECT_EQ(format_api_version(*v), text);
    } else {
      ASSERT_FALSE(v) << text;
      EXPECT_EQ(v.error(), DockerError::protocol("Engine API 版本格式无效")) << text;
    }
  }
}

// Encoding works byte by byte, so the two bytes of U+00E9 become %C3%A9. Encoding "=" and "&"
// keeps a value from being read as a further query parameter.
TEST(EngineClientTest, PercentEncodeQuery) {
  EXPECT_EQ(percent_encode_query(" /:{\xC3\xA9"), "%20%2F%3A%7B%C3%A9");
  EXPECT_EQ(percent_encode_query("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_query("a=b&c"), "a%3Db%26c");
}

// The length limit lies between 255 and 256. The CJK name holds the bytes 0x90 and 0x8D, which as
// code points would be control characters, so the rule has to look at decoded characters and not
// at single bytes.
TEST(EngineClientTest, ContainerNameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"zelk-a-b", true},
      {std::string(255, 'n'), true},
      {"", false},
      {std::string(256, 'n'), false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},      // U+0085
      {"\xe5\x90\x8d", true},      // a CJK character
      {"bad\xff", false},          // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_container_name(c.name), c.ok) << c.name;
}

// The limit counts the leading slash: 1 + 8191 = 8192 bytes pass and 8193 do not. Non-ASCII text
// must arrive already percent-encoded.
TEST(TransportTest, RequestTargetRules) {
  const std::pair<std::string, bool> cases[] = {
      {"/", true},
      {"/v1.44/containers/json?all=true", true},
      {"/" + std::string(8191, 'a'), true},
      {"/" + std::string(8192, 'a'), false},
      {"", false},
      {"containers", false},
      {"//x", false},
      {"/a b", false},
      {"/a#b", false},
      {"/a\\b", false},
      {"/a\x7F", false},
      {"/\xC3\xA9", false},
  };
  for (const auto& [target, ok] : cases) {
    auto r = check_request_target(target);
    EXPECT_EQ(r.has_value(), ok) << target.substr(0, 40);
    if (!ok) {
      EXPECT_EQ(r.error(), DockerError::invalid("HTTP 请求目标无效"));
    }
  }
}

// The limit applies to the total in the buffer, not to one write. A full buffer still takes an
// empty write, and a refused write leaves the size as it was.
TEST(TransportTest, BoundedBody) {
  std::string buffer;
  EXPECT_TRUE(write_bounded_body(buffer, ""));
  EXPECT_TRUE(write_bounded_body(buffer, std::string(kMaxRequestBody, 'x')));
  EXPECT_TRUE(write_bounded_body(buffer, ""));
  EXPECT_FALSE(write_bounded_body(buffer, "x"));
  EXPECT_EQ(buffer.size(), kMaxRequestBody);
  EXPECT_TRUE(encode_body_text(std::string(kMaxRequestBody, 'x')));
  auto over = encode_body_text(std::string(kMaxRequestBody + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), DockerErrorKind::Invalid);
  EXPECT_NE(over.error().message().find("Docker create 请求体超过上限"), std::string::npos);
}

// Names and tokens match without regard to case, and list items are trimmed and compared whole, so
// "tc" does not match "TCP". A value with a control byte matches nothing, not even the identical
// token.
TEST(TransportTest, HeaderTokens) {
  const Headers headers = {{"Connection", "keep-alive, upgrade"}, {"Upgrade", "  TCP "}, {"X-Bad", "up\x01grade"}};
  EXPECT_TRUE(header_has_token(headers, "connection", "Upgrade"));
  EXPECT_TRUE(header_has_token(headers, "upgrade", "tcp"));
  EXPECT_FALSE(header_has_token(headers, "upgrade", "tc"));
  EXPECT_FALSE(header_has_token(headers, "content-type", "tcp"));
  EXPECT_FALSE(header_has_token(headers, "x-bad", "up\x01grade"));
  EXPECT_EQ(header_value_text(std::string_view("a\tb")), "a\tb");
  EXPECT_FALSE(header_value_text(std::string_view("\xC3\xA9")));
  EXPECT_FALSE(header_value_text(std::nullopt));
}

TEST(TextTest, LossyUtf8) {
  EXPECT_EQ(core::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A three-byte sequence cut off after two valid bytes counts as one broken unit and gives one
  // replacement, not two.
  EXPECT_EQ(core::utf8_lossy("\xE9\x94"), "\xEF\xBF\xBD");
  EXPECT_EQ(core::utf8_lossy("错"), "错");
  // One replacement for each maximal prefix of a valid sequence: an overlong
  // form, a surrogate or a code point past U+10FFFF stops at its lead byte.
  const std::string r = "\xEF\xBF\xBD";
  // After 0xE0 the next byte must be at least 0xA0, so 0x80 cannot continue the sequence and each
  // of the three bytes is replaced by itself.
  EXPECT_EQ(core::utf8_lossy("\xE0\x80\x80"), r + r + r);
  EXPECT_EQ(core::utf8_lossy("\xED\xA0\x80x"), r + r + r + "x");
  EXPECT_EQ(core::utf8_lossy("\xF4\x90\x80\x80"), r + r + r + r);
  // These three bytes are a valid start of a four-byte sequence, so they share one replacement and
  // the "x" survives.
  EXPECT_EQ(core::utf8_lossy("\xF0\x90\x80x"), r + "x");
  // The last three bytes are U+3000, the ideographic space, which counts as blank like ASCII
  // whitespace.
  EXPECT_TRUE(is_blank(" \n\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" x "));
}

}  // namespace
}  // namespace vantreel::engine
