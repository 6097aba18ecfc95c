// validate_instance_config in its order, the IP address rule, the save merge
// and the socket-path rule.
#include <gtest/gtest.h>

#include <string>

#include "vantreel/records/host_records.hpp"

namespace {

using namespace vantreel;

// A text that fails to read marks the test as failed but does not stop it, so a default record is
// returned to keep the caller running. The message may call c.error() because gtest evaluates the
// streamed part only when the check fails.
Config read(const char* json) {
  auto c = read_config_record(json);
  EXPECT_TRUE(c) << json << ": " << c.error();
  return c ? *c : Config{};
}

// Returns an empty string when the record is accepted, so a table can hold one expected text per
// case. The kind is checked here for every rejection, which leaves the tables to compare the
// message alone.
std::string fault_of(const Config& c) {
  auto r = validate_instance_config(c);
  if (r) return "";
  EXPECT_EQ(r.error().kind, ActionErrorKind::Invalid);
  return r.error().message;
}

// Cases carrying two faults pin the order, since the earlier check must supply the message. An
// empty image with cpuMillicores 0 gives the image text, host mode with the address "nope" gives
// the host text rather than the port text, and zero CPU with zero memory gives the CPU text.
TEST(ValidateInstanceConfig, ChecksInOrder) {
  // Image and arguments share this text, so an argument holding a NUL reports it too. An empty
  // argument passes, while an image made only of spaces, including U+3000 and U+00A0, counts as
  // empty.
  const std::string image = "镜像不能为空，镜像和参数不能包含空字符";
  const std::string host = "host 网络不支持端口映射，请清空端口映射或改用 bridge 后重试";
  // One text covers both a port number out of range and a hostIp that is no address, so it serves
  // the "localhost" case and the zero port at the end of the test.
  const std::string port = "端口必须在 1 到 65535 之间，hostIp 必须是 IP 地址";
  const std::string mount = "挂载源和目标须为绝对 Unix 路径，不能包含空字符";
  // Only the name must be non-empty: "名前" with an empty value passes, while an empty name with the
  // value "v" fails.
  const std::string env = "环境变量名不能为空或含等号，名称和值不能包含空字符";
  // A directory set to "" is a fault, unlike an omitted one, which the plain case shows to be
  // accepted.
  const std::string dir = "容器工作目录必须是绝对 Linux 路径且不能包含空字符";
  struct {
    const char* name;
    const char* json;
    std::string fault;
  } cases[] = {
      {"plain", R"({"mode":"docker","image":"nginx"})", ""},
      {"spaces around image", R"({"mode":"docker","image":" nginx "})", ""},
      {"image of spaces", R"({"mode":"docker","image":"   "})", image},
      {"image of unicode spaces", R"({"mode":"docker","image":"\u3000\u00a0\t"})", image},
      {"image with nul", R"({"mode":"docker","image":"a\u0000"})", image},
      {"empty image before cpu", R"({"mode":"docker","image":"","limits":{"cpuMillicores":0}})", image},
      {"empty argument", R"({"mode":"docker","image":"x","args":[""]})", ""},
      {"argument with nul", R"({"mode":"docker","image":"x","args":["a\u0000b"]})", image},
      {"spaces image and host ports", R"({"mode":"docker","image":"  ","networkMode":"host","ports":[[1,2,null]]})",
       image},
      {"host without ports", R"({"mode":"docker","image":"x","networkMode":"host"})", ""},
      {"host with bad port", R"({"mode":"docker","image":"x","networkMode":"host","ports":[[1,2,"nope"]]})", host},
      {"bridge bad ip", R"({"mode":"docker","image":"x","ports":[[1,2,"localhost"]]})", port},
      {"good ip", R"({"mode":"docker","image":"x","ports":[[1,2,"::1"]]})", ""},
      {"relative mount source", R"({"mode":"docker","image":"x","mounts":[["a","/b"]]})", mount},
      {"empty mount target", R"({"mode":"docker","image":"x","mounts":[["/a",""]]})", mount},
      {"nul in target", R"({"mode":"docker","image":"x","mounts":[["/a","/b\u0000"]]})", mount},
      {"root mount", R"({"mode":"docker","image":"x","mounts":[["/","/"]]})", ""},
      {"empty env name", R"({"mode":"docker","image":"x","env":{"":"v"}})", env},
      {"env name with equals", R"({"mode":"docker","image":"x","env":{"A=B":"v"}})", env},
      {"env value with nul", R"({"mode":"docker","image":"x","env":{"A":"\u0000"}})", env},
      {"empty env value", R"({"mode":"docker","image":"x","env":{"名前":""}})", ""},
      {"empty working dir", R"({"mode":"docker","image":"x","workingDir":""})", dir},
      {"relative working dir", R"({"mode":"docker","image":"x","workingDir":"srv"})", dir},
      {"cpu zero", R"({"mode":"docker","image":"x","limits":{"cpuMillicores":0,"memoryBytes":"0"}})",
       "CPU 限额必须大于零，省略表示不设置"},
      {"memory zero", R"({"mode":"docker","image":"x","limits":{"cpuMillicores":1,"memoryBytes":"0","taskLimit":0}})",
       "内存限额必须大于零，省略表示不设置"},
      {"tasks zero", R"({"mode":"docker","image":"x","limits":{"taskLimit":0}})", "任务数限额必须大于零，省略表示不设置"},
      {"limits set", R"({"mode":"docker","image":"x","limits":{"cpuMillicores":1,"memoryBytes":"1","taskLimit":1}})",
       ""},
  };
  // Each text must also get through read, so these faults, zero limits and relative paths among
  // them, are ones the reader lets pass and only the validation catches.
  for (const auto& c : cases) EXPECT_EQ(fault_of(read(c.json)), c.fault) << c.name;

  // Port numbers of zero cannot come out of the reader, but a record built in
  // code is checked all the same.
  Config zero = read(R"({"mode":"docker","image":"x"})");
  // Host port 0 is the only fault in this entry: container port 80 is in range and no address is
  // set.
  zero.ports.push_back(Port{0, 80, std::nullopt, PortProtocol::Tcp});
  EXPECT_EQ(fault_of(zero), port);
}

// A "::" must stand for at least one group: "1:2:3:4:5:6:7::" leaves one open and passes,
// "1:2:3:4:5:6:7::8" has eight already and fails. A dotted tail counts as two groups, so six may
// precede it but not seven. Brackets, spaces, zones and port suffixes are refused, not stripped.
TEST(ValidateInstanceConfig, IpAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", true}, {"127.0.0.1", true}, {"255.255.255.255", true}, {"::1", true}, {"::", true},
      {"fe80::1:2", true}, {"2001:DB8:0:0:0:0:0:1", true}, {"::ffff:192.168.0.1", true}, {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:6:7::", true}, {"1::", true},
      {"localhost", false}, {"01.2.3.4", false}, {"256.1.1.1", false}, {"1.2.3", false}, {"1.2.3.4.5", false},
      {"[::1]", false}, {" ::1", false}, {"::1 ", false}, {"fe80::1%eth0", false}, {"1.2.3.4:80", false},
      {"1:2:3:4:5:6:7:8:9", false}, {"1::2::3", false}, {":::", false}, {"12345::", false},
      {"1:2:3:4:5:6:7:8::", false}, {"1.2.3.4::", false}, {"1:2:3:4:5:6:7:1.2.3.4", false}, {"", false},
      {"1:2:3:4:5:6:7::8", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(is_ip_address(text), ok) << text;
}

TEST(MergeConfigForSave, KeepsAndClears) {
  // The image differs from the "y" used in the cases, so an image wrongly taken from the previous
  // record would show in the last comparison.
  const Config previous = read(R"({"mode":"docker","image":"x","cpuCores":[2,3],"networkMode":"host"})");
  struct {
    const char* name;
    const char* json;
    bool has_previous;
    std::optional<std::vector<std::uint16_t>> cores;
    std::optional<NetworkMode> network;
  } cases[] = {
      {"omitted keeps both", R"({"mode":"docker","image":"y"})", true, std::vector<std::uint16_t>{2, 3},
       NetworkMode::Host},
      {"empty and bridge clear both", R"({"mode":"docker","image":"y","cpuCores":[],"networkMode":"bridge"})", true,
       std::nullopt, std::nullopt},
      {"new list wins", R"({"mode":"docker","image":"y","cpuCores":[7]})", true, std::vector<std::uint16_t>{7},
       NetworkMode::Host},
      {"new instance empty list", R"({"mode":"docker","image":"y","cpuCores":[]})", false, std::nullopt,
       std::nullopt},
      {"new instance bridge", R"({"mode":"docker","image":"y","networkMode":"bridge"})", false, std::nullopt,
       std::nullopt},
      {"new instance host", R"({"mode":"docker","image":"y","networkMode":"host"})", false, std::nullopt,
       NetworkMode::Host},
  };
  for (const auto& c : cases) {
    Config config = read(c.json);
    // The merge changes config in place, so a copy is needed to compare against afterwards.
    const Config before = config;
    // A null previous record means a new instance: nothing can be inherited, yet an empty list or
    // bridge is still turned into an unset field.
    merge_config_for_save(config, c.has_previous ? &previous : nullptr);
    EXPECT_EQ(config.cpu_cores, c.cores) << c.name;
    EXPECT_EQ(config.network_mode, c.network) << c.name;
    // With the two merged fields put back, comparing whole records covers every other field that
    // takes part in equality.
    config.cpu_cores = before.cpu_cores;
    config.network_mode = before.network_mode;
    EXPECT_EQ(config, before) << c.name << ": nothing else changes";
  }
  // A stored bridge mode or empty list (from an older save) is not carried over as such.
  Config old = read(R"({"mode":"docker","image":"x","cpuCores":[],"networkMode":"bridge"})");
  Config next = read(R"({"mode":"docker","image":"y"})");
  // Omitting both fields asks for the old values, but inheriting [] and bridge must end the same
  // way as sending them.
  merge_config_for_save(next, &old);
  // This tests whether the optionals are set; an inherited empty list would count as set and fail
  // here.
  EXPECT_FALSE(next.cpu_cores || next.network_mode);
}

TEST(SocketPath, Rule) {
  // Trailing slashes and "/." are ignored, then the last part must be a real name: "/var/../."
  // comes down to ".." and fails, while "..b" is an ordinary name. The keys are std::string
  // because the last case holds a NUL: its length of 22 is 20 path characters, the NUL and "x".
  // Without the length the string would end at the NUL and equal an accepted path.
  const std::pair<std::string, bool> cases[] = {
      {"/var/run/docker.sock", true}, {"/var/run/docker.sock/", true}, {"/var/./run/docker.sock", true},
      {"/run/docker.sock/.", true}, {"/a", true}, {"/a/..b", true},
      {"", false}, {"docker.sock", false}, {"./docker.sock", false}, {"/", false}, {"//", false}, {"/.", false},
      {"/..", false}, {"/var/..", false}, {"/var/../", false}, {"/var/../.", false},
      {std::string("/var/run/docker.sock\0x", 22), false},
  };
  for (const auto& [path, ok] : cases) {
    auto r = validate_engine_socket_path(path);
    EXPECT_EQ(r.has_value(), ok) << path;
    if (!r) {
      EXPECT_EQ(r.error(), "Engine socketPath 必须是绝对 Unix 文件路径");
    }
  }
}

}  // namespace
