// Image references and digests, and the create bodies byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/image_reference.hpp"

namespace vantreel::engine {
namespace {

TEST(ImageReferenceTest, Parse) {
  // The expectations have three levels. A null repository means the text is refused, an empty one
  // means it is accepted but its parts are not compared, and a null tag beside a real repository
  // leaves only the tag unchecked.
  struct Case {
    std::string text;
    const char* repository;  // nullptr: refused
    const char* tag;
  } cases[] = {
      {"nginx", nullptr, nullptr},
      {"localhost:5000/app", nullptr, nullptr},
      {"nginx:1.25", "nginx", "1.25"},
      {"localhost:5000/team/app:2", "localhost:5000/team/app", "2"},
      {"a:b:c", nullptr, nullptr},
      {"localhost:0/app:1", nullptr, nullptr},
      {"localhost:65536/app:1", nullptr, nullptr},
      {"localhost:-80/app:1", nullptr, nullptr},
      {"localhost:/app:1", nullptr, nullptr},
      {"localhost:+/app:1", nullptr, nullptr},
      {"localhost:+5000/app:1", "localhost:+5000/app", "1"},
      // The port is judged by its value: leading zeros do not count.
      {"localhost:0000005000/app:1", "localhost:0000005000/app", "1"},
      {"localhost:+0000065535/app:1", "localhost:+0000065535/app", "1"},
      {"localhost:000000/app:1", nullptr, nullptr},
      {"localhost:00065536/app:1", nullptr, nullptr},
      {"team//app:1", nullptr, nullptr},
      {"team/app/:1", nullptr, nullptr},
      {"team/../app:1", nullptr, nullptr},
      {"./app:1", nullptr, nullptr},
      {"Team/app:1", nullptr, nullptr},
      {"team/a.b-c_d:1", "team/a.b-c_d", "1"},
      {"app:" + std::string(128, 't'), "app", nullptr},
      {"app:" + std::string(129, 't'), nullptr, nullptr},
      {"app:_x", "app", "_x"},
      {"app:X.1-rc", "app", "X.1-rc"},
      {"app:.x", nullptr, nullptr},
      {"app:-x", nullptr, nullptr},
      {std::string(255, 'r') + ":1", "", "1"},
      {std::string(256, 'r') + ":1", nullptr, nullptr},
      {"nginx@sha256:" + std::string(64, 'a'), nullptr, nullptr},
      {":1", nullptr, nullptr},
  };
  // The table pins the edges in pairs: 128 against 129 tag characters, 255 against 256 repository
  // characters, port 65535 against 65536. "localhost:5000/app" is refused because a colon before
  // the last slash belongs to the port, which leaves the reference without a tag.
  for (const auto& c : cases) {
    auto r = parse_image_reference(c.text);
    // Only the first 40 characters are printed, as some inputs run to hundreds of repeated
    // letters.
    EXPECT_EQ(r.has_value(), c.repository != nullptr) << c.text.substr(0, 40);
    if (r && c.repository != nullptr && *c.repository != '\0') {
      EXPECT_EQ(r->repository, c.repository);
      if (c.tag != nullptr) {
        EXPECT_EQ(r->tag, c.tag);
      }
    }
  }
}

TEST(ImageReferenceTest, FullAndShortForms) {
  // The first component counts as a registry when it is localhost, has a port or contains a dot;
  // otherwise docker.io is put in front. A name with a single component on docker.io also gains
  // library/, so "nginx:1.25" becomes "docker.io/library/nginx:1.25". The index.docker.io spelling
  // folds into docker.io.
  const std::pair<const char*, const char*> full[] = {
      {"nginx:1.25", "docker.io/library/nginx:1.25"},
      {"team/app:1", "docker.io/team/app:1"},
      {"localhost/app:1", "localhost/app:1"},
      {"localhost:5000/app:1", "localhost:5000/app:1"},
      {"index.docker.io/nginx:1", "docker.io/library/nginx:1"},
      {"index.docker.io/team/app:1", "docker.io/team/app:1"},
      {"docker.io/team/app:1", "docker.io/team/app:1"},
      {"docker.io/nginx:1", "docker.io/library/nginx:1"},
      {"registry.example/app:1", "registry.example/app:1"},
  };
  for (auto [in, out] : full) EXPECT_EQ(normalize_image_reference(in), out) << in;
  // The short form removes only the default registry and keeps library/, so the three spellings of
  // nginx all meet at "library/nginx:1.25". References to other registries pass through unchanged.
  const std::pair<const char*, const char*> short_forms[] = {
      {"nginx:1.25", "library/nginx:1.25"},
      {"docker.io/library/nginx:1.25", "library/nginx:1.25"},
      {"index.docker.io/library/nginx:1.25", "library/nginx:1.25"},
      {"team/app:1", "team/app:1"},
      {"localhost/app:1", "localhost/app:1"},
  };
  for (auto [in, out] : short_forms) EXPECT_EQ(strip_default_registry(in), out) << in;
}

TEST(ImageReferenceTest, DigestsAndTokens) {
  const std::string hex(64, 'a');
  // A digest is the lower-case prefix followed by exactly 64 lower-case hexadecimal digits. The
  // refusals below try 63 digits, 65 digits, a capital digit, a capital prefix and no prefix at
  // all.
  EXPECT_TRUE(is_sha256_digest("sha256:" + hex));
  EXPECT_FALSE(is_sha256_digest("sha256:" + hex.substr(1)));
  EXPECT_FALSE(is_sha256_digest("sha256:" + hex + "a"));
  EXPECT_FALSE(is_sha256_digest("sha256:A" + hex.substr(1)));
  EXPECT_FALSE(is_sha256_digest("SHA256:" + hex));
  EXPECT_FALSE(is_sha256_digest(hex));

  EXPECT_TRUE(is_plain_token(std::string(256, 'a')));
  // Besides the empty and the overlong token, blanks and control characters are refused, including
  // those outside ASCII: the no-break space, the ideographic space and the C1 control U+0085,
  // given as UTF-8 bytes. The literals are split before "b" because a hexadecimal escape would
  // otherwise take that letter as another digit.
  for (std::string bad : {std::string(), std::string(257, 'a'), std::string("a b"), std::string("a\tb"),
                          std::string("a\xC2\xA0" "b"), std::string("a\xE3\x80\x80" "b"), std::string("a\xC2\x85"),
                          std::string("a\x01")}) {
    EXPECT_FALSE(is_plain_token(bad)) << bad;
  }

  // Everything before the matching entry has to be skipped without an error: a digest of 63
  // digits, a number, and a valid digest of another repository. The trailing "app" has no digest
  // and could not match either.
  auto digests = core::json::parse_value(R"(["app@sha256:)" + hex.substr(1) + R"(", 5, "other/app@sha256:)" + hex +
                                         R"(", "library/app@sha256:)" + hex + R"(", "app"])")
                     .value();
  // "app" and "library/app" name the same repository, and the entry is returned in the spelling
  // the list used.
  EXPECT_EQ(same_image_reference(digests, "app"), "library/app@sha256:" + hex);
  EXPECT_FALSE(same_image_reference(digests, "third"));
}

TEST(ImageReferenceTest, VerifyImageInspect) {
  const std::string id = "sha256:" + std::string(64, 'b');
  const std::string digest = "sha256:" + std::string(64, 'c');
  // The inspect text must be valid JSON, since value() throws otherwise. The errors checked below
  // therefore come from the content and not from parsing.
  auto verify = [](const char* reference, const std::string& inspect) {
    return verify_image_inspect(reference, core::json::parse_value(inspect).value());
  };
  // The tag is listed in its long form and still has to match "app:1". Of the three digests, the
  // one for x/app belongs to another repository and is dropped, while the other two keep their own
  // spelling in the result.
  auto ok = verify("app:1", R"({"Id":")" + id + R"(","RepoTags":["docker.io/library/app:1"],"Os":"linux",)"
                             R"("Architecture":"amd64","RepoDigests":["app@)" + digest + R"(","x/app@)" + digest +
                             R"(","docker.io/library/app@)" + digest + R"("]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(core::json::dump_compact(*ok), R"({"digests":["app@)" + digest + R"(","docker.io/library/app@)" + digest +
                                               R"("],"id":")" + id +
                                               R"(","platform":"linux/amd64","reference":"app:1"})");
  // Each input is valid only up to the check it aims at, which fixes the order: this one has no
  // tags and the next no platform, yet they report the ID and the tag. Moving the platform check
  // forward would change both messages.
  EXPECT_EQ(verify("app:1", R"({"Id":"sha256:x"})").error(), "Engine 未返回完整镜像 ID");
  EXPECT_EQ(verify("app:1", R"({"Id":")" + id + R"(","RepoTags":["app:2"]})").error(),
            "本地镜像不包含所请求的准确标签，请刷新列表");
  EXPECT_EQ(verify("app:1", R"({"Id":")" + id + R"(","RepoTags":["app:1"],"Os":"linux","Architecture":"arm64"})")
                .error(),
            "镜像平台不是 linux/amd64，未确认为可用");
  // The listed tag equals the reference letter for letter, but a reference without a tag is
  // refused all the same.
  EXPECT_EQ(verify("app", R"({"Id":")" + id + R"(","RepoTags":["app"],"Os":"linux","Architecture":"amd64"})").error(),
            "镜像引用缺少标签");
}

// Throws on malformed text, so a mistyped constant fails the test instead of yielding some other
// identifier.
core::Uuid uuid(const char* text) { return core::Uuid::parse(text).value(); }

TEST(CreateBodyTest, InstanceBodyBytes) {
  CreateBody body;
  body.image = "img:1";
  body.tty = true;
  body.open_stdin = true;
  // The arguments are node, instance, create nonce and configuration digest. Their last digits 1,
  // 2 and 3 differ so that a swap would show in the output, where the labels are sorted by key and
  // not by argument order.
  body.labels = build_owner_labels(uuid("00000000-0000-4000-8000-000000000001"),
                                   uuid("00000000-0000-4000-8000-000000000002"),
                                   uuid("00000000-0000-4000-8000-000000000003"), "dg");
  // Unset parts are treated in two ways. Cmd, ExposedPorts, PortBindings and Mounts are written
  // even when empty, while Env, WorkingDir, CpusetCpus and the resource limits are left out.
  EXPECT_EQ(write_create_body(body).value(),
            R"({"Image":"img:1","Cmd":[],"Tty":true,"OpenStdin":true,"StdinOnce":false,"Labels":{)"
            R"("io.zelk.config":"dg","io.zelk.create":"00000000-0000-4000-8000-000000000003",)"
            R"("io.zelk.instance":"00000000-0000-4000-8000-000000000002",)"
            R"("io.zelk.node":"00000000-0000-4000-8000-000000000001","io.zelk.provider":"vantreel"},)"
            R"("ExposedPorts":{},"HostConfig":{"AutoRemove":false,"NetworkMode":"bridge","PortBindings":{},)"
            R"("Mounts":[]}})");

  // The same body is filled in further, so the image and the terminal flags set above carry over
  // into the second expected text.
  body.labels = {{"k", "v"}};
  body.cmd = {"a", "b"};
  body.env = {"A=1"};
  body.working_dir = "/w";
  // The ports are given with udp first and come out with tcp first, so the bytes do not depend on
  // the order in which they were added.
  body.exposed_ports = {"25565/udp", "25565/tcp"};
  body.host_config.host_network = true;
  body.host_config.cpuset_cpus = "0-1";
  // An empty host address is written as an empty string and not dropped, and the port number
  // becomes a JSON string.
  body.host_config.port_bindings["25565/udp"] = {{"", 25565}};
  body.host_config.port_bindings["25565/tcp"] = {{"127.0.0.1", 8080}};
  // The size 64 << 20 is written as 67108864. The mode is octal 0700, which appears as decimal 448
  // because JSON has no octal numbers.
  body.host_config.mounts = {BindMount{"/data/x", "/srv", true}, TmpfsMount{"/tmp", {64u << 20, 0700}}};
  body.host_config.nano_cpus = 1500000000;
  body.host_config.memory = 1 << 30;
  body.host_config.pids_limit = 512;
  EXPECT_EQ(write_create_body(body).value(),
            R"({"Image":"img:1","Cmd":["a","b"],"Env":["A=1"],"WorkingDir":"/w","Tty":true,"OpenStdin":true,)"
            R"("StdinOnce":false,"Labels":{"k":"v"},"ExposedPorts":{"25565/tcp":{},"25565/udp":{}},)"
            R"("HostConfig":{"AutoRemove":false,"NetworkMode":"host","CpusetCpus":"0-1","PortBindings":{)"
            R"("25565/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}],"25565/udp":[{"HostIp":"","HostPort":"25565"}]},)"
            R"("Mounts":[{"Type":"bind","Source":"/data/x","Target":"/srv","ReadOnly":true},)"
            R"({"Type":"tmpfs","Target":"/tmp","TmpfsOptions":{"SizeBytes":67108864,"Mode":448}}],)"
            R"("NanoCpus":1500000000,"Memory":1073741824,"PidsLimit":512}})");

  // This value alone is as long as the whole body may be, so the quotes and the other fields push
  // the result over the limit. The writer reports an error and returns no shortened body.
  body.env = {std::string(kMaxRequestBody, 'e')};
  auto over = write_create_body(body);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), DockerError::invalid("Engine JSON 请求无法编码：Docker create 请求体超过上限"));
}

TEST(CreateBodyTest, HelperBodyBytes) {
  // The helper has its own body type with a different shape: the single entrypoint string becomes
  // a one-element array, a user and a log configuration are written, and there are no
  // ExposedPorts, NetworkMode or PortBindings. The terminal flags are not set here and appear as
  // false.
  HelperCreateBody body;
  body.image = "steam:1";
  body.entrypoint = "/bin/sh";
  body.cmd = {"-c", "x"};
  body.user = "1000:1000";
  body.env = {"A=1", "B=2", "C=3"};
  body.working_dir = "/w";
  body.labels = {{"io.zelk.steam.task", "t"}};
  body.host_config.auto_remove = true;
  body.host_config.log_config.type = "none";
  // The mount type is a plain string here, and the output has no ReadOnly member, unlike the bind
  // mount of an instance body.
  body.host_config.mounts = {{"bind", "/data/s", "/s"}};
  EXPECT_EQ(write_helper_create_body(body).value(),
            R"({"Image":"steam:1","Entrypoint":["/bin/sh"],"Cmd":["-c","x"],"User":"1000:1000",)"
            R"("Env":["A=1","B=2","C=3"],"WorkingDir":"/w","Tty":false,"OpenStdin":false,"StdinOnce":false,)"
            R"("Labels":{"io.zelk.steam.task":"t"},"HostConfig":{"AutoRemove":true,"LogConfig":{"Type":"none"},)"
            R"("Mounts":[{"Type":"bind","Source":"/data/s","Target":"/s"}]}})");
}

TEST(CreateBodyTest, Ownership) {
  const auto node = core::Uuid::v4();
  const auto instance = core::Uuid::v4();
  const auto nonce = core::Uuid::v4();
  InspectedContainer c;
  c.labels = build_owner_labels(node, instance, nonce, "dg");
  // Extra labels do not disturb the check; only the owner labels have to agree with the record.
  c.labels["foreign"] = "x";
  c.tty = true;
  c.open_stdin = true;
  EXPECT_TRUE(check_container_ownership(node, instance, nonce, "dg", c));
  // All mismatches share this one error, so the caller learns that the container is not the
  // recorded one but not which property differed.
  const ActionError mismatch = ActionError::unknown("目标容器的所有权或 TTY 配置与原记录不匹配");
  EXPECT_EQ(check_container_ownership(node, instance, nonce, "other", c).error(), mismatch);
  EXPECT_EQ(check_container_ownership(node, core::Uuid::v4(), nonce, "dg", c).error(), mismatch);
  // Each variant starts from the accepted container and changes a single flag, so the refusal can
  // only come from that flag. Any new property added to the check needs a variant of its own.
  auto once = c;
  once.stdin_once = true;
  EXPECT_EQ(check_container_ownership(node, instance, nonce, "dg", once).error(), mismatch);
  auto removed = c;
  removed.auto_remove = true;
  EXPECT_EQ(check_container_ownership(node, instance, nonce, "dg", removed).error(), mismatch);
  auto closed = c;
  closed.open_stdin = false;
  EXPECT_EQ(check_container_ownership(node, instance, nonce, "dg", closed).error(), mismatch);
}

}  // namespace
}  // namespace vantreel::engine
