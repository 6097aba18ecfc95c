// The helper recipe and the failure conversion, without an Engine.
#include <gtest/gtest.h>

#include <string>

#include "core/json_events.hpp"
#include "vantreel/steam/helper_bind.hpp"
#include "vantreel/steam_run/bridge.hpp"
#include "vantreel/steam_run/run.hpp"

namespace vantreel::steam_run {

using steam::kHelperBindRefused;

namespace {

// Checks the container recipe and the failure text as plain values. Bodies are built from made-up
// ids and paths, written as JSON and compared field by field with what the Engine should receive;
// no path is created first, since the builder looks only at the text. This image id has the
// accepted form, and each refusal case departs from a good input in one place.
const std::string kImage = "sha256:" + std::string(64, 'a');

// Parsing the written text checks the writer along with the builder. A body that cannot be written
// has no value to dereference, so callers pass only bodies that were accepted.
core::json::Value body_json(const engine::HelperCreateBody& body) {
  return core::json::Value::parse(*engine::write_helper_create_body(body));
}

TEST(SteamHelperSpec, LoginBodyHasTheScriptUserStdinAndBothMounts) {
  const auto node = *core::Uuid::parse("11111111-1111-4111-8111-111111111111");
  const auto nonce = *core::Uuid::parse("22222222-2222-4222-8222-222222222222");
  const std::vector<std::string> args{"+@ShutdownOnFailedCommand", "1", "+quit"};
  // The user and group ids differ so that swapping them would show up in the User field.
  auto spec = build_steam_helper_create_body(kImage, "/s/home", args, steam_helper_labels(node, nonce),
                                      std::string("/s/claimed"), 1000, 1001, true);
  ASSERT_TRUE(spec.has_value());
  const std::string text = *engine::write_helper_create_body(*spec);
  // Keys in the Engine's create order.
  const std::string expected_prefix = R"({"Image":")" + kImage + R"(","Entrypoint":["/bin/sh"],"Cmd":["-c",)";
  // A parsed object no longer shows the order of its keys, so the order is checked on the raw
  // text.
  EXPECT_TRUE(text.starts_with(expected_prefix)) << text;
  const auto json = core::json::Value::parse(text);
  // The script is followed by its $0 and then by the caller's arguments in their given order.
  EXPECT_EQ(json["Cmd"], core::json::Value({"-c", std::string(kSteamSetupScript), "zelk-steam",
                                            "+@ShutdownOnFailedCommand", "1", "+quit"}));
  EXPECT_EQ(json["User"], "1000:1001");
  EXPECT_EQ(json["Env"], core::json::Value({"HOME=/var/lib/zelk-steam", "USER=zelk-steam", "LANG=C.UTF-8"}));
  EXPECT_EQ(json["WorkingDir"], "/var/lib/zelk-steam");
  EXPECT_EQ(json["Tty"], true);
  EXPECT_EQ(json["OpenStdin"], true);
  EXPECT_EQ(json["StdinOnce"], true);
  EXPECT_EQ(json["Labels"], core::json::Value::parse(R"({"io.zelk.steam.helper":")" + nonce.str() +
                                                      R"(","io.zelk.steam.node":")" + node.str() + R"("})"));
  // The home comes first and the claimed directory second; comparing the whole object also catches
  // an extra or missing host setting.
  EXPECT_EQ(json["HostConfig"], core::json::Value::parse(
                                    R"({"AutoRemove":false,"LogConfig":{"Type":"none"},"Mounts":[)"
                                    R"({"Type":"bind","Source":"/s/home","Target":"/var/lib/zelk-steam"},)"
                                    R"({"Type":"bind","Source":"/s/claimed","Target":"/data"}]})"));
  EXPECT_EQ(steam_helper_name(nonce), "zelk-steam-" + nonce.str());
  // Thirteen lines, no final line feed.
  EXPECT_EQ(std::count(kSteamSetupScript.begin(), kSteamSetupScript.end(), '\n'), 12);
}

// Covers the other side of both switches: no claimed directory leaves one mount, and a helper that
// is not interactive leaves both stdin fields false.
TEST(SteamHelperSpec, ProbeHasOnlyTheHomeAndNoStdin) {
  auto spec = build_steam_helper_create_body(kImage, "/s/home", {"+quit"}, {}, std::nullopt, 0, 0, false);
  ASSERT_TRUE(spec.has_value());
  const auto json = body_json(*spec);
  EXPECT_EQ(json["OpenStdin"], false);
  EXPECT_EQ(json["StdinOnce"], false);
  EXPECT_EQ(json["User"], "0:0");
  EXPECT_EQ(json["HostConfig"]["Mounts"].size(), 1u);
}

// The image cases are an upper-case digest, one of 63 digits and a tag. The bind cases are a
// relative home, a claimed path with a control character and one with a byte that cannot occur in
// UTF-8.
TEST(SteamHelperSpec, RefusesImageIdsAndBindSources) {
  struct Case {
    std::string image, home;
    std::optional<std::string> claimed;
    std::string_view text;
  };
  const Case cases[] = {
      {"sha256:" + std::string(64, 'A'), "/h", std::nullopt, kImageIdRefused},
      {"sha256:" + std::string(63, 'a'), "/h", std::nullopt, kImageIdRefused},
      {"registry.zelk.io/zelk/games:steam-games-latest", "/h", std::nullopt, kImageIdRefused},
      {kImage, "relative/home", std::nullopt, kHelperBindRefused},
      {kImage, "/h", std::string("/with\ttab"), kHelperBindRefused},
      {kImage, "/h", std::string("/bad\xff"), kHelperBindRefused},
  };
  for (const Case& c : cases) {
    auto spec = build_steam_helper_create_body(c.image, c.home, {}, {}, c.claimed, 0, 0, false);
    ASSERT_FALSE(spec.has_value()) << c.image << " " << c.home;
    // The whole error is compared, so a bind refusal cannot pass for an image refusal.
    EXPECT_EQ(spec.error(), engine::DockerError::invalid(std::string(c.text)));
  }
}

TEST(SteamHelperSpec, InstallDirectoryOfEachStage) {
  using namespace steam_helper::stage;
  EXPECT_EQ(steam_install_dir(Probe{}), std::nullopt);
  EXPECT_EQ(steam_install_dir(InspectAppInfo{730}), std::nullopt);
  EXPECT_EQ(steam_install_dir(Login{}), "/var/lib/zelk-steam");
  EXPECT_EQ(steam_install_dir(VerifyLogin{}), "/var/lib/zelk-steam");
  Download download{90, false, false, std::nullopt, false};
  EXPECT_EQ(steam_install_dir(download), "/data/server");
  // The same request is used again with one field changed, so the layout flag alone accounts for
  // the different directory.
  download.root_layout = true;
  EXPECT_EQ(steam_install_dir(download), "/data");
}

// The first half checks that a short failure is joined with a colon and left whole, the second
// that a long one is cut.
TEST(SteamHelperError, CausesJoinedAndCutTo512Characters) {
  const helper_control::HelperFailure short_failure = helper_control::wrap(
      kCreateFailed, helper_control::from_docker(engine::DockerError::invalid("容器名称为空、过长或含控制字符")));
  const auto error = steam_helper_error(short_failure);
  EXPECT_EQ(error.code, "steamHelper");
  EXPECT_EQ(error.message, std::string(kCreateFailed) + ": " +
                               engine::to_string(engine::DockerError::invalid("容器名称为空、过长或含控制字符")));

  // Each of these characters takes three bytes in UTF-8, so the cause has 600 characters but 1800
  // bytes; a cut made by bytes would leave far fewer characters than the limit.
  std::string long_cause;
  for (int i = 0; i < 600; ++i) long_cause += "长";
  const auto cut = steam_helper_error(helper_control::wrap(kStartUnconfirmed, helper_control::fail(long_cause)));
  // Characters, not bytes.
  std::size_t chars = 0;
  // UTF-8 continuation bytes have 10 as their top two bits. Skipping them counts each character
  // once, by its first byte.
  for (unsigned char c : cut.message) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, kSteamHelperMessageChars);
  EXPECT_TRUE(cut.message.starts_with(std::string(kStartUnconfirmed) + ": 长"));
}

}  // namespace
}  // namespace vantreel::steam_run
