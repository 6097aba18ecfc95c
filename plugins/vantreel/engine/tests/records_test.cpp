// The Engine's replies read into records, the event window, the probe's
// judgements and the Engine status object.
#include <gtest/gtest.h>

#include <string>

#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/events.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/engine/records.hpp"

namespace vantreel::engine {
namespace {

// A member of an object and not a document of its own. The exit code of -1 and the empty finish
// time are there to show that such values are read as they stand.
const std::string kState =
    R"("State":{"Status":"exited","Running":false,"Restarting":false,"Paused":false,"Dead":false,)"
    R"("OOMKilled":false,"StartedAt":"0001-01-01T00:00:00Z","FinishedAt":"","Error":"","ExitCode":-1})";
// The label "a" stands twice on purpose: labels form a map in which the later value wins, unlike
// the named fields, where a second one is a fault.
const std::string kConfig = R"("Config":{"Labels":{"a":"1","a":"2"},"Tty":true,"OpenStdin":true,"StdinOnce":false})";

// Puts an inspect reply together from fragments. The host_config argument is a bare object, config
// includes its own key, and extra is appended after the state, so it has to begin with a comma
// unless it is empty.
std::string inspect_with(const std::string& host_config, const std::string& extra = "",
                         const std::string& config = kConfig) {
  return R"({"Id":"x","Image":"sha256:i",)" + config + R"(,"HostConfig":)" + host_config + "," + kState + extra + "}";
}

// Gives an empty string for a reply that was read, else the fault without the common prefix, so
// the cases need only the part that differs.
std::string fault(const EngineResult<InspectReply>& r) {
  if (r) return "";
  const std::string prefix = "Engine JSON 无法解码：";
  EXPECT_EQ(r.error().kind(), DockerErrorKind::Protocol);
  return r.error().message().substr(prefix.size());
}

// Null and missing are not the same. Null labels are read but missing ones are a fault, and a null
// CpusetCpus or NetworkMode is refused. A named key may appear once, an unnamed one more often.
// Unnamed values still have to be valid JSON.
TEST(InspectReplyTest, PresenceAndNullRules) {
  struct Case {
    const char* name;
    std::string body;
    // Only the start is given, since the message goes on after it, for instance with the position.
    const char* fault;  // empty: reads; else the start of the fault text
  } cases[] = {
      {"minimal", inspect_with(R"({"AutoRemove":false})"), ""},
      {"labels null", inspect_with(R"({"AutoRemove":false})", "",
                                   R"("Config":{"Labels":null,"Tty":true,"OpenStdin":true,"StdinOnce":false})"),
       ""},
      {"labels missing", inspect_with(R"({"AutoRemove":false})", "",
                                      R"("Config":{"Tty":true,"OpenStdin":true,"StdinOnce":false})"),
       "missing field `Labels`"},
      {"auto remove missing", inspect_with(R"({})"), "missing field `AutoRemove`"},
      {"cpuset null", inspect_with(R"({"AutoRemove":false,"CpusetCpus":null})"), "invalid type: null"},
      {"network mode null", inspect_with(R"({"AutoRemove":false,"NetworkMode":null})"), "invalid type: null"},
      {"memory twice", inspect_with(R"({"AutoRemove":false,"Memory":1,"Memory":1})"), "duplicate field `Memory`"},
      {"unnamed key twice", inspect_with(R"({"AutoRemove":false,"X":1,"X":[{}]})"), ""},
      {"limits fraction", inspect_with(R"({"AutoRemove":false,"NanoCpus":1.5})"), "invalid type: floating point"},
      {"limits exponent", inspect_with(R"({"AutoRemove":false,"NanoCpus":1e9})"), "invalid type: floating point"},
      {"limits out of range", inspect_with(R"({"AutoRemove":false,"NanoCpus":9223372036854775808})"),
       "invalid value: integer"},
      // The host config's own keys are judged before the limits, wherever they stand.
      {"host config fault first", inspect_with(R"({"Memory":1.5,"AutoRemove":null})"),
       "invalid type: null, expected a boolean"},
      {"mounts null element", inspect_with(R"({"AutoRemove":false})", R"(,"Mounts":[null])"), "invalid type: null"},
      {"exit code null", R"({"Id":"x"})", "missing field `Image`"},
      {"wrong case key", R"({"id":"x"})", "missing field `Id`"},
      {"bad unnamed value", inspect_with(R"({"AutoRemove":false})", R"(,"Junk":[1,)"), "expected value"},
      {"trailing value", inspect_with(R"({"AutoRemove":false})") + " {}", "trailing characters"},
      {"state null", R"({"Id":"x","Image":"i",)" + kConfig + R"(,"HostConfig":{"AutoRemove":false},"State":null})",
       "invalid type: null"},
  };
  for (const auto& c : cases) {
    const std::string f = fault(read_inspect_reply(c.body));
    // A separate branch is needed, because each string starts with the empty one and the check
    // below would then accept a fault.
    if (*c.fault == '\0') {
      EXPECT_EQ(f, "") << c.name;
    } else {
      EXPECT_TRUE(f.starts_with(c.fault)) << c.name << ": " << f;
    }
  }
}

TEST(InspectReplyTest, ValuesAndTheRestrictedFlag) {
  auto r = read_inspect_reply(inspect_with(
      R"({"AutoRemove":false,"NanoCpus":null,"Memory":-1,"PidsLimit":0,"Privileged":false,"ReadonlyRootfs":true,)"
      R"("CapDrop":["ALL"],"SecurityOpt":["no-new-privileges"]})",
      R"(,"Mounts":[{"Type":"tmpfs","Destination":"/t","RW":true}])"));
  ASSERT_TRUE(r) << r.error();
  // The fixture gives "1" and then "2" for this label.
  EXPECT_EQ(r->config.labels.at("a"), "2");
  // A null limit becomes no value, while -1 and 0 are kept as numbers, so "not set" stays distinct
  // from a limit the Engine reported.
  EXPECT_EQ(r->host_config.limits, (HostLimits{std::nullopt, -1, 0}));
  EXPECT_EQ(r->state.exit_code, -1);
  // The Engine's zero time is passed on as text and not turned into "no time".
  EXPECT_EQ(r->state.started_at, "0001-01-01T00:00:00Z");
  ASSERT_TRUE(r->mounts);
  // The tmpfs mount has no Source, and that is no fault.
  EXPECT_FALSE((*r->mounts)[0].source);
  EXPECT_TRUE(summarize_inspect_reply(*r).restricted);

  // Each refused case spoils one setting: Privileged has to be present and false, ALL has to be
  // dropped and nothing added, and no-new-privileges has to be on, with or without "=true". An
  // empty CapAdd is the same as none.
  struct Case {
    const char* name;
    const char* host_config;
    bool restricted;
  } cases[] = {
      {"privileged absent",
       R"({"AutoRemove":false,"ReadonlyRootfs":true,"CapDrop":["ALL"],"SecurityOpt":["no-new-privileges=true"]})",
       false},
      {"with =true", R"({"AutoRemove":false,"Privileged":false,"ReadonlyRootfs":true,"CapDrop":["ALL"],)"
                     R"("SecurityOpt":["no-new-privileges=true"],"CapAdd":[]})",
       true},
      {"only =false", R"({"AutoRemove":false,"Privileged":false,"ReadonlyRootfs":true,"CapDrop":["ALL"],)"
                      R"("SecurityOpt":["no-new-privileges=false"]})",
       false},
      {"single caps dropped", R"({"AutoRemove":false,"Privileged":false,"ReadonlyRootfs":true,"CapDrop":["NET_RAW"],)"
                              R"("SecurityOpt":["no-new-privileges"]})",
       false},
      {"caps added", R"({"AutoRemove":false,"Privileged":false,"ReadonlyRootfs":true,"CapDrop":["ALL"],)"
                     R"("CapAdd":["CHOWN"],"SecurityOpt":["no-new-privileges"]})",
       false},
  };
  for (const auto& c : cases) {
    auto reply = read_inspect_reply(inspect_with(c.host_config));
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(summarize_inspect_reply(*reply).restricted, c.restricted) << c.name;
  }
}

TEST(OtherRecordsTest, ListCreatedInfoVersionImages) {
  // An empty list is a valid answer, but null and an object are not taken for one.
  EXPECT_TRUE(read_container_list("[]").value().empty());
  EXPECT_FALSE(read_container_list("null"));
  EXPECT_FALSE(read_container_list("{}"));
  // One entry without Labels refuses the whole list, so a container is not dropped in silence.
  EXPECT_FALSE(read_container_list(R"([{"Id":"a","Labels":{}},{"Id":"b"}])"));
  EXPECT_TRUE(read_container_list(R"([{"Id":"a","Labels":null}])").value()[0].labels.empty());

  // Null and missing warnings both give no value, while an empty list stays an empty list.
  EXPECT_FALSE(read_created(R"({"Id":"a","Warnings":null})").value().warnings);
  EXPECT_EQ(read_created(R"({"Id":"a","Warnings":[]})").value().warnings, std::vector<std::string>{});
  EXPECT_FALSE(read_created(R"({"Id":"a"})").value().warnings);
  EXPECT_FALSE(read_created(R"({"Id":"a","Warnings":[null]})"));
  EXPECT_FALSE(read_created(R"({"Id":"a","Id":"b"})"));
  // The generic parser keeps the later of two equal keys, so the duplicate is gone before the
  // record is read. Reading the same text directly, as above, refuses it.
  auto value = core::json::parse_value(R"({"Id":"a","Id":"b"})").value();
  EXPECT_EQ(read_created_value(value).value().id, "b");

  auto info = read_info_reply(R"({"ID":"e","OSType":"linux","ServerVersion":"26","MemoryLimit":true,)"
                              R"("PidsLimit":false,"Other":[1,2,{"x":null}]})");
  ASSERT_TRUE(info) << info.error();
  // The memory limit is reported true and the pids limit false; the flags the reply does not
  // mention count as false.
  EXPECT_EQ(info->capabilities, (ResourceCapabilities{true, false, false, false, false}));
  // A flag may be missing but not null.
  EXPECT_FALSE(read_info_reply(R"({"ID":"e","OSType":"linux","ServerVersion":"26","CPUSet":null})"));
  EXPECT_FALSE(read_info_reply(R"({"ID":"e","ID":"f","OSType":"linux","ServerVersion":"26"})"));
  // The fields are not taken by position from an array.
  EXPECT_FALSE(read_info_reply(R"(["e","linux","26"])"));
  // The position is that of the closing brace, the 22nd character, where it is certain that ID
  // will not come.
  EXPECT_EQ(read_info_reply(R"({"ServerVersion":"26"})").error().message(),
            "Engine JSON 无法解码：missing field `ID` at line 1 column 22");
  EXPECT_EQ(read_info_reply(R"({"ID":"e","OSType":"linux","ServerVersion":"26","CPUSet":true,"CPUSet":true})")
                .error()
                .message()
                .starts_with("Engine JSON 无法解码：duplicate field `CPUSet`"),
            true);

  EXPECT_FALSE(read_version_reply(R"({"Version":"1","ApiVersion":"1","MinAPIVersion":"1","Os":"linux","Os":"x"})"));
  // Null tags mean an untagged image and give an empty list; the next line shows that a missing
  // RepoTags is a fault.
  EXPECT_TRUE(read_image_list(R"([{"Id":"i","RepoTags":null}])").value()[0].repo_tags.empty());
  EXPECT_FALSE(read_image_list(R"([{"Id":"i"}])"));
  EXPECT_FALSE(read_image_list(R"([{"Id":"i","RepoTags":["a"]},{"Id":"j","RepoTags":[null]}])"));
  EXPECT_TRUE(read_image_inspect(R"({"Id":"i","Os":"linux","Architecture":"amd64","Size":1})"));

  // Gives the message only if it is a string in a JSON object. Null or plain text gives no value,
  // so that callers can tell this from a reply with a message.
  EXPECT_EQ(read_error_body(R"({"message":"m","other":1})"), "m");
  EXPECT_FALSE(read_error_body(R"({"message":null})"));
  EXPECT_FALSE(read_error_body("oops"));
}

// A container id is the bare 64 hex digits, without the sha256: prefix of an image id.
const std::string kId(64, 'a');

// One event with its newline. The time goes into timeNano, in nanoseconds, and the defaults give
// an event that belongs to the container under test.
std::string event(const char* action, std::uint64_t time, const std::string& id = kId, const char* type = "container") {
  return std::string(R"({"Type":")") + type + R"(","Action":")" + action + R"(","Actor":{"ID":")" + id +
         R"(","Attributes":{"image":"x"}},"timeNano":)" + std::to_string(time) + "}\n";
}

TEST(EventsTest, WindowFilterAndTimes) {
  // Seconds, a point and nine digits for the nanoseconds, padded with zeros: 12,000,000,005 ns is
  // 12 s and 5 ns. Without the padding it would read as half a second.
  EXPECT_EQ(format_event_time(12'000'000'005), "12.000000005");
  EXPECT_EQ(format_event_time(5'000'000'000), "5.000000000");
  // The filter also asks for restart and destroy, which the reader refuses. Such an event then
  // spoils the window, where an absent one would have gone unnoticed.
  EXPECT_EQ(container_event_filter(kId), R"({"container":[")" + kId +
                                             R"("],"event":["attach","start","die","restart","destroy"],)"
                                             R"("type":["container"]})");
  using K = ContainerEventKind;
  // The window leaves out its start and includes its end: with 10 to 20, an event at 10 or 21 is
  // refused and one at 20 is accepted. Times have to rise strictly, so equal ones are refused. No
  // events at all is a valid answer, but a window of no length is not.
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t since, until;
    // No value means that the whole reply is refused, not that the one bad event is skipped.
    std::optional<std::vector<ContainerEvent>> events;
  } cases[] = {
      {"attach start die", event("attach", 11) + event("start", 12) + event("die", 13), 10, 20,
       std::vector<ContainerEvent>{{K::Attach, 11}, {K::Start, 12}, {K::Die, 13}}},
      {"on one line", event("start", 12) + " " + event("die", 20), 10, 20,
       std::vector<ContainerEvent>{{K::Start, 12}, {K::Die, 20}}},
      {"equal times", event("attach", 12) + event("start", 12), 10, 20, std::nullopt},
      {"at since", event("start", 10), 10, 20, std::nullopt},
      {"after until", event("start", 21), 10, 20, std::nullopt},
      {"other container", event("start", 12, std::string(64, 'b')), 10, 20, std::nullopt},
      {"other type", event("start", 12, kId, "image"), 10, 20, std::nullopt},
      {"restart", event("restart", 12), 10, 20, std::nullopt},
      {"destroy", event("destroy", 12), 10, 20, std::nullopt},
      {"four", event("attach", 11) + event("start", 12) + event("die", 13) + event("start", 14), 10, 20, std::nullopt},
      {"empty", "", 10, 20, std::vector<ContainerEvent>{}},
      {"empty window", "", 10, 10, std::nullopt},
      {"bad value", event("start", 12) + "{", 10, 20, std::nullopt},
      {"negative time", R"({"Type":"container","Action":"start","Actor":{"ID":")" + kId + R"("},"timeNano":-1})", 0,
       20, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_container_events(c.body, kId, c.since, c.until);
    if (c.events) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.events) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The same error for each fault, so callers cannot tell from it which rule was broken.
      EXPECT_EQ(r.error(), DockerError::protocol("容器启动事件的身份、顺序或时间不可信")) << c.name;
    }
  }
}

TEST(ProbeTest, PingReply) {
  // The header name is matched without regard to case.
  EXPECT_EQ(check_ping_reply({{{"API-Version", "1.44"}}, "OK"}).value(), "1.44");
  // An empty version is passed on here; the negotiation below is what refuses it.
  EXPECT_EQ(check_ping_reply({{{"api-version", ""}}, "OK"}).value(), "");
  // The body has to be exactly OK: even a newline after it is refused.
  EXPECT_EQ(check_ping_reply({{{"Api-Version", "1.44"}}, "OK\n"}).error(),
            DockerError::protocol("Engine /_ping 未返回 OK"));
  EXPECT_EQ(check_ping_reply({{}, "OK"}).error(), DockerError::protocol("Engine /_ping 缺少有效 API-Version"));
  // The two bytes are a letter outside ASCII, which makes the header as good as missing.
  EXPECT_EQ(check_ping_reply({{{"Api-Version", "1.4\xC3\xA9"}}, "OK"}).error(),
            DockerError::protocol("Engine /_ping 缺少有效 API-Version"));
}

// The client speaks 1.43 and 1.44 and takes the highest version both sides know: 1.44 from an
// Engine that offers up to 1.47, 1.43 from one that stops there. The ping has to name the same
// version as the reply's maximum, and the minimum must not exceed it.
TEST(ProbeTest, Negotiation) {
  struct Case {
    const char* ping;
    const char* max;
    const char* min;
    const char* os;
    const char* version;
    std::optional<ApiVersion> chosen;
    const char* error;
  } cases[] = {
      {"1.44", "1.44", "1.12", "linux", "26", ApiVersion{1, 44}, ""},
      {"1.47", "1.47", "1.24", "linux", "26", ApiVersion{1, 44}, ""},
      {"1.43", "1.43", "1.12", "linux", "26", ApiVersion{1, 43}, ""},
      {"1.42", "1.42", "1.24", "linux", "26", std::nullopt, "Engine API 1.24–1.42 与客户端 1.43–1.44 不兼容"},
      {"1.47", "1.47", "1.45", "linux", "26", std::nullopt, "Engine API 1.45–1.47 与客户端 1.43–1.44 不兼容"},
      {"1.44", "1.45", "1.12", "windows", "26", std::nullopt, "Engine /_ping 和 /version API 版本不一致"},
      {"1.44", "1.44", "1.45", "linux", "26", std::nullopt, "Engine /_ping 和 /version API 版本不一致"},
      {"", "1.44", "1.12", "linux", "26", std::nullopt, "Engine API 版本格式无效"},
      {"1.44", "1.44", "1.12", "linux", "  ", std::nullopt, "Engine /version 未报告有效的 Linux Engine 版本"},
      {"1.44", "1.44", "1.12", "Linux", "26", std::nullopt, "Engine /version 未报告有效的 Linux Engine 版本"},
  };
  for (const auto& c : cases) {
    // The record has the Engine version first and the platform last, unlike the order of the
    // case's fields.
    auto r = negotiate_api_version({c.version, c.max, c.min, c.os}, c.ping);
    if (c.chosen) {
      ASSERT_TRUE(r) << c.ping << ": " << r.error();
      EXPECT_EQ(*r, *c.chosen);
    } else {
      ASSERT_FALSE(r) << c.ping;
      EXPECT_EQ(r.error(), DockerError::protocol(c.error));
    }
  }
}

TEST(ProbeTest, InfoAgainstVersion) {
  // The leading space is deliberate: the two version texts are compared as they are, so "26" in
  // the info reply does not match " 26".
  const VersionReply version{" 26", "1.44", "1.12", "linux"};
  auto info = [](std::string id, std::string os, std::string server) {
    return InfoReply{std::move(id), std::move(os), std::move(server), {}};
  };
  // An ID of 256 characters is the longest accepted; the next check shows that 257 is one too
  // many.
  EXPECT_TRUE(check_info_reply(info(std::string(256, 'a'), "linux", " 26"), version));
  const auto bad_id = DockerError::protocol("Engine /info 未报告有效的 Engine ID");
  const auto mismatch = DockerError::protocol("Engine /version 和 /info 的平台或 Engine 版本不一致");
  EXPECT_EQ(check_info_reply(info(std::string(257, 'a'), "linux", " 26"), version).error(), bad_id);
  EXPECT_EQ(check_info_reply(info("a b", "linux", " 26"), version).error(), bad_id);
  EXPECT_EQ(check_info_reply(info("a\tb", "linux", " 26"), version).error(), bad_id);
  EXPECT_EQ(check_info_reply(info("", "linux", " 26"), version).error(), bad_id);
  // The platform is compared with its case, so "Linux" is a mismatch.
  EXPECT_EQ(check_info_reply(info("a", "Linux", " 26"), version).error(), mismatch);
  EXPECT_EQ(check_info_reply(info("a", "linux", "26"), version).error(), mismatch);
}

TEST(PlatformTest, EngineStatusObject) {
  auto status = [](const char* info) { return engine_status_from_info(core::json::parse_value(info).value(), "E"); };
  auto s = status(R"({"ID":"E","OSType":"linux","Architecture":"x86_64","ServerVersion":"26.1",)"
                  R"("RegistryConfig":{"Mirrors":["https://m/",  "http://q/?x", "HTTPS://C/", "ftp://f/", 5,)"
                  R"( "https://m/", "https://"]}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(core::json::dump_compact(*s),
            R"({"architecture":"x86_64","engineId":"E","linuxAmd64":true,"ready":true,)"
            R"("registryMirrors":["https://m/","https://m/","https://"],"status":"ready","version":"26.1"})");
  // Optional parts fall back and do not fail: an architecture that is no string becomes empty and
  // so is not amd64, null mirrors become an empty list, and a missing version becomes null.
  auto bare = status(R"({"ID":"E","OSType":"linux","Architecture":5,"RegistryConfig":{"Mirrors":null}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["architecture"], "");
  EXPECT_EQ((*bare)["linuxAmd64"], false);
  EXPECT_TRUE((*bare)["version"].is_null());
  EXPECT_TRUE((*bare)["registryMirrors"].empty());
  // The version is handed on whatever its type, here as the number 3.
  EXPECT_EQ((*status(R"({"ID":"E","OSType":"linux","Architecture":"AMD64","ServerVersion":3})"))["version"], 3);
  // Another ID, another spelling of the platform, a missing platform and a reply that is no object
  // all give the same error, so a malformed reply is treated like a different Engine.
  for (const char* changed : {R"({"ID":"F","OSType":"linux"})", R"({"ID":"E","OSType":"Linux"})", R"({"ID":"E"})",
                              R"(["E","linux"])"}) {
    EXPECT_EQ(status(changed).error(), DockerError::protocol("Engine 身份或平台已改变")) << changed;
  }
}

TEST(LabelFilterTest, RulesAndSelection) {
  // The decoded query is {"label":["io.zelk.create=x"]}, encoded in full, down to the braces,
  // quotes and equals sign.
  EXPECT_EQ(label_filter_query("io.zelk.create", "x").value(), "%7B%22label%22%3A%5B%22io.zelk.create%3Dx%22%5D%7D");
  // The value may be empty; an empty key is refused below.
  EXPECT_TRUE(label_filter_query("k", ""));
  EXPECT_TRUE(label_filter_query("k", std::string(2047, 'v')));
  // An equals sign in the key would move the border between key and value. Control characters are
  // refused in both, including 0x7F and U+0085, here in its two UTF-8 bytes. Only the first
  // element names its type, as the list's type is deduced from it.
  for (auto [key, value] : {std::pair<std::string, std::string>{"", "v"}, {"a=b", "v"}, {"a\tb", "v"}, {"k", "v\x7F"},
                            {"k", "v\xC2\x85"}, {"k", std::string(2048, 'v')}}) {
    EXPECT_EQ(label_filter_query(key, value).error(), DockerError::invalid("容器标签筛选参数无效")) << key;
  }
  const std::string id(64, 'f');
  // The same id twice is kept twice; the selection checks the entries but does not merge them.
  EXPECT_EQ(select_labelled_ids({{id, {{"k", "v"}}}, {id, {{"k", "v"}}}}, "k", "v").value().size(), 2u);
  const auto mismatch = DockerError::protocol("Engine 标签筛选返回了非完整 ID 或不匹配标签的容器");
  // One shortened id refuses the whole answer, although the entry before it is fine. The label is
  // checked again on this side, so a wrong value or no label at all is refused in the same way.
  EXPECT_EQ(select_labelled_ids({{id, {{"k", "v"}}}, {id.substr(0, 12), {{"k", "v"}}}}, "k", "v").error(), mismatch);
  EXPECT_EQ(select_labelled_ids({{id, {{"k", "w"}}}}, "k", "v").error(), mismatch);
  EXPECT_EQ(select_labelled_ids({{id, {}}}, "k", "v").error(), mismatch);
}

// The container's grace period is added to the request's own limit, so the client does not give up
// while the Engine is still waiting for the container: 10 s and 109 s give 119 s. With 300 s the
// result is 120 s and not 310 s. Fractions are kept, so 10.5 s and 2 s give 12.5 s.
TEST(ContainerCallsTest, StopTimeout) {
  using namespace std::chrono_literals;
  EXPECT_EQ(stop_timeout(10s, 0), 10s);
  EXPECT_EQ(stop_timeout(10s, 10), 20s);
  EXPECT_EQ(stop_timeout(10s, 109), 119s);
  EXPECT_EQ(stop_timeout(10s, 300), 120s);
  EXPECT_EQ(stop_timeout(10500ms, 2), 12500ms);
}

}  // namespace
}  // namespace vantreel::engine
