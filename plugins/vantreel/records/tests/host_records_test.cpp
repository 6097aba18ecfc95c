// Reading and writing the agent's instance records: fault texts from text and
// from parsed values, defaults, and the exact bytes of the compact writers.
#include <gtest/gtest.h>

#include <string>

#include "core/digest.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel_testing/fault_table.hpp"

namespace {

using namespace vantreel;

using vantreel::testing::expect_faults;
using vantreel::testing::fault_text;
using vantreel::testing::FaultCase;

// Readers of a record from JSON text and from a parsed value.
template <class T>
auto text_reader(const std::string& json) {
  // Faults read this way end with a line and column, which value_reader cannot give because the
  // text is gone by then.
  return core::json::read_text<T>(json);
}
// Parses first and reads the record from the resulting value, so fault texts carry no position.
// Input that is not JSON fails the test and yields an error in place of dereferencing an empty
// result.
template <class T>
core::json::ReadResult<T> value_reader(const std::string& json) {
  auto v = core::json::parse_value(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v) return std::unexpected(std::string("unparsable"));
  return core::json::read_value<T>(*v);
}

// The tail shared by the unknown-field faults of Config. The names stand in record order, which is
// also the order of the array form and of the compact writer, not the alphabetical order of the
// value form.
constexpr const char* kConfigKeys =
    "one of `mode`, `image`, `args`, `ports`, `mounts`, `limits`, `env`, `workingDir`, `cpuCores`, `networkMode`";

// Whole numbers written as floats are accepted, so 1e3 reads as 1000 while 80.5 is refused. hostIp
// may be null but protocol may not. In the array form only the protocol can be left off: three
// elements read, two are too few and five too many.
TEST(HostRecords, PortFaults) {
  // Each case is a name, the input and the expected fault; an empty fault means that the input
  // must read.
  const std::vector<FaultCase> cases = {
      {"no protocol", R"({"hostPort":80,"containerPort":81})", ""},
      {"fraction-free float", R"({"hostPort":8080.0,"containerPort":1e3})", ""},
      {"zero", R"({"hostPort":0,"containerPort":81})",
       "invalid value: integer `0`, expected 1 到 65535 之间的整数端口"},
      {"too large", R"({"hostPort":65536,"containerPort":81})",
       "invalid value: integer `65536`, expected 1 到 65535 之间的整数端口"},
      {"negative", R"({"hostPort":-1,"containerPort":81})",
       "invalid value: integer `-1`, expected 1 到 65535 之间的整数端口"},
      {"fraction", R"({"hostPort":80.5,"containerPort":81})",
       "invalid value: floating point `80.5`, expected 1 到 65535 之间的整数端口"},
      {"string", R"({"hostPort":"80","containerPort":81})",
       "invalid type: string \"80\", expected 1 到 65535 之间的整数端口"},
      {"null host ip", R"({"hostPort":80,"containerPort":81,"hostIp":null})", ""},
      {"null protocol", R"({"hostPort":80,"containerPort":81,"protocol":null})",
       "invalid type: null, expected string or map"},
      {"unknown key", R"({"hostPort":80,"containerPort":81,"host":1})",
       "unknown field `host`, expected one of `hostPort`, `containerPort`, `hostIp`, `protocol`"},
      {"missing container port", R"({"hostPort":80})", "missing field `containerPort`"},
      {"array of two", R"([80,81])", "invalid length 2, expected struct Port with 4 elements"},
      {"array with null host", R"([80,81,null])", ""},
      {"array too long", R"([80,81,null,"udp",1])", "invalid length 5, expected fewer elements in array"},
      {"not a record", R"(80)", "invalid type: integer `80`, expected struct Port"},
  };
  expect_faults(value_reader<Port>, cases);
}

// The column is that of the last character read. In the first text the 0 stands at column 13. In
// the second, column 25 is the closing quote of the repeated key, so the duplicate is reported
// before its value 81.
TEST(HostRecords, PortFromTextCarriesPosition) {
  EXPECT_EQ(fault_text(text_reader<Port>(R"({"hostPort":0,"containerPort":81})")),
            "invalid value: integer `0`, expected 1 到 65535 之间的整数端口 at line 1 column 13");
  EXPECT_EQ(fault_text(text_reader<Port>(R"({"hostPort":80,"hostPort":81})")), "duplicate field `hostPort` at line 1 column 25");
  // A protocol may also be written as a map with one key and a null value, so {"udp":null} means
  // the same as "udp".
  auto p = read_port_record(R"({"hostPort":8080.0,"containerPort":27015,"protocol":{"udp":null}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host_port, 8080);
  EXPECT_EQ(p->protocol, PortProtocol::Udp);
}

// Source and target are required, and the first one missing in record order is named. readOnly can
// be left out in both forms, but an explicit null is a fault and does not mean false.
TEST(HostRecords, MountFaults) {
  const std::vector<FaultCase> cases = {
      {"array of two", R"(["/a","/b"])", ""},
      {"array of one", R"(["/a"])", "invalid length 1, expected struct Mount with 3 elements"},
      {"lower-case o", R"({"source":"/a","target":"/b","readonly":true})",
       "unknown field `readonly`, expected one of `source`, `target`, `readOnly`"},
      {"no paths", R"({})", "missing field `source`"},
      {"only source", R"({"source":"/a"})", "missing field `target`"},
      {"null read only", R"({"source":"/a","target":"/b","readOnly":null})", "invalid type: null, expected a boolean"},
  };
  expect_faults(value_reader<Mount>, cases);
}

// All three limits are optional, and null means the same as leaving one out. CPU and task limits
// are JSON numbers up to 4294967295, so 4294967296 is one too many. Memory is a string of 1 to 20
// decimal digits: 21 digits are refused for their form even when the value is 1. Zero reads
// without a fault here; validate_instance_config is what refuses it.
TEST(HostRecords, LimitFaults) {
  const std::vector<FaultCase> cases = {
      {"empty", R"({})", ""},
      {"empty array", R"([])", ""},
      {"all null", R"({"cpuMillicores":null,"memoryBytes":null,"taskLimit":null})", ""},
      {"whole values", R"({"cpuMillicores":4294967295,"taskLimit":5e2,"memoryBytes":"007"})", ""},
      {"zero reads", R"({"cpuMillicores":0})", ""},
      {"fraction", R"({"cpuMillicores":1.5})", "资源限制须为可表示的非负整数"},
      {"negative", R"({"cpuMillicores":-1})", "资源限制须为可表示的非负整数"},
      {"too large", R"({"taskLimit":4294967296})", "资源限制须为可表示的非负整数"},
      {"string number", R"({"cpuMillicores":"500"})", "invalid type: string \"500\", expected f64"},
      {"max memory", R"({"memoryBytes":"18446744073709551615"})", ""},
      {"memory overflow", R"({"memoryBytes":"18446744073709551616"})", "资源字节数或计数超出范围"},
      {"memory empty", R"({"memoryBytes":""})", "资源字节数或计数须为十进制无符号整数字符串"},
      {"memory sign", R"({"memoryBytes":"+1"})", "资源字节数或计数须为十进制无符号整数字符串"},
      {"memory space", R"({"memoryBytes":" 1"})", "资源字节数或计数须为十进制无符号整数字符串"},
      {"memory 21 digits", R"({"memoryBytes":"000000000000000000001"})",
       "资源字节数或计数须为十进制无符号整数字符串"},
      {"memory number", R"({"memoryBytes":1024})", "invalid type: integer `1024`, expected a string"},
      {"unknown key", R"({"cpu":1})", "unknown field `cpu`, expected one of `cpuMillicores`, `memoryBytes`, `taskLimit`"},
      {"null record", R"(null)", "invalid type: null, expected struct ResourceLimits"},
  };
  expect_faults(value_reader<ResourceLimits>, cases);
  // Writing normalises the numbers: "007" comes back as "7" and 5e2 as 500. Memory stays a string,
  // the task limit a plain number.
  auto l = read_resource_limits_record(R"({"memoryBytes":"007","taskLimit":5e2})");
  ASSERT_TRUE(l);
  EXPECT_EQ(serialize_resource_limits(*l), R"({"memoryBytes":"7","taskLimit":500})");
  EXPECT_EQ(serialize_resource_limits(ResourceLimits{}), "{}");
}

TEST(HostRecords, ConfigFaults) {
  // These strings are named so that the c_str() pointers put in the table stay valid until
  // expect_faults has run.
  const std::string unknown = std::string("unknown field `zzz`, expected ") + kConfigKeys;
  const std::string unknown_a = std::string("unknown field `aaa`, expected ") + kConfigKeys;
  // Mode and image are the only required members, hence the two-element minimum of the array form.
  // Null is accepted for workingDir but refused for args, limits, env, cpuCores and networkMode. A
  // network mode given as a map needs exactly one key, whose value is null.
  const std::vector<FaultCase> cases = {
      {"minimal", R"({"mode":"docker","image":"x"})", ""},
      {"array of two", R"(["docker","x"])", ""},
      {"array of eleven", R"(["docker","x",[],[],[],{},{},null,[],"host",1])",
       "invalid length 11, expected fewer elements in array"},
      {"array of one", R"(["docker"])", "invalid length 1, expected struct Config with 10 elements"},
      {"no mode or image", R"({})", "missing field `mode`"},
      {"mode only", R"({"mode":"docker"})", "missing field `image`"},
      {"unknown mode", R"({"mode":"podman","image":"x"})", "unknown variant `podman`, expected `docker`"},
      {"unknown key", R"({"mode":"docker","image":"x","zzz":1})", unknown.c_str()},
      // Parsed values yield members in key order: the first fault in that order wins.
      {"unknown key after bad args", R"({"mode":"docker","image":"x","args":1,"zzz":1})",
       "invalid type: integer `1`, expected a sequence"},
      {"unknown key before bad args", R"({"mode":"docker","image":"x","args":1,"aaa":1})", unknown_a.c_str()},
      {"null args", R"({"mode":"docker","image":"x","args":null})", "invalid type: null, expected a sequence"},
      {"null limits", R"({"mode":"docker","image":"x","limits":null})",
       "invalid type: null, expected struct ResourceLimits"},
      {"null env", R"({"mode":"docker","image":"x","env":null})", "invalid type: null, expected a map"},
      {"env value number", R"({"mode":"docker","image":"x","env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {"null working dir", R"({"mode":"docker","image":"x","workingDir":null})", ""},
      {"cpu sorted", R"({"mode":"docker","image":"x","cpuCores":[3,1,2.0]})", ""},
      {"cpu duplicate", R"({"mode":"docker","image":"x","cpuCores":[1,1]})", "CPU 编号不能重复"},
      {"cpu too large", R"({"mode":"docker","image":"x","cpuCores":[65536]})", "CPU 编号须为 0 至 65535 的整数"},
      {"cpu fraction", R"({"mode":"docker","image":"x","cpuCores":[1.5]})", "CPU 编号须为 0 至 65535 的整数"},
      {"cpu negative", R"({"mode":"docker","image":"x","cpuCores":[-1]})", "CPU 编号须为 0 至 65535 的整数"},
      {"cpu null", R"({"mode":"docker","image":"x","cpuCores":null})", "invalid type: null, expected a sequence"},
      {"cpu empty", R"({"mode":"docker","image":"x","cpuCores":[]})", ""},
      {"network object", R"({"mode":"docker","image":"x","networkMode":{"host":null}})", ""},
      {"network object value", R"({"mode":"docker","image":"x","networkMode":{"host":1}})",
       "invalid type: integer `1`, expected unit variant"},
      {"network empty object", R"({"mode":"docker","image":"x","networkMode":{}})",
       "invalid value: map, expected map with a single key"},
      {"network both", R"({"mode":"docker","image":"x","networkMode":{"bridge":null,"host":null}})",
       "invalid value: map, expected map with a single key"},
      {"network capitals", R"({"mode":"docker","image":"x","networkMode":"HOST"})",
       "unknown variant `HOST`, expected `bridge` or `host`"},
      {"network null", R"({"mode":"docker","image":"x","networkMode":null})",
       "invalid type: null, expected string or map"},
      {"bad port inside", R"({"mode":"docker","image":"x","ports":[{"hostPort":0,"containerPort":1}]})",
       "invalid value: integer `0`, expected 1 到 65535 之间的整数端口"},
  };
  // The value reader makes member order matter: "aaa" comes after the bad args in the text but
  // sorts before it, so the unknown key is reported, whereas with "zzz" the args fault comes
  // first.
  expect_faults(value_reader<Config>, cases);
}

TEST(HostRecords, ConfigDefaultsAndCompactText) {
  auto c = read_config_record(R"({"image":"x","mode":"docker"})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->args.empty() && c->ports.empty() && c->mounts.empty() && c->env.empty());
  // any_set tells whether at least one limit is present. With none set the writer leaves "limits"
  // out, as it does an empty env, while args, ports and mounts are written even when empty.
  EXPECT_FALSE(c->limits.any_set());
  EXPECT_FALSE(c->working_dir || c->cpu_cores || c->network_mode);
  std::string text;
  write_config_json(*c, text);
  EXPECT_EQ(text, R"({"mode":"docker","image":"x","args":[],"ports":[],"mounts":[]})");

  auto cores = read_config_record(R"({"mode":"docker","image":"x","cpuCores":[3,1,2]})");
  ASSERT_TRUE(cores);
  // Core numbers are sorted while reading, so [3,1,2] and [1,2,3] give the same record.
  EXPECT_EQ(*cores->cpu_cores, (std::vector<std::uint16_t>{1, 2, 3}));
  auto empty = read_config_record(R"({"mode":"docker","image":"x","cpuCores":[]})");
  // An empty list is kept apart from an omitted one: the optional is set and holds no elements.
  // The writer keeps the difference too, giving "cpuCores":[] here and no such member in the
  // default record above. merge_config_for_save relies on it to tell clearing from keeping.
  ASSERT_TRUE(empty && empty->cpu_cores);
  EXPECT_TRUE(empty->cpu_cores->empty());
  text.clear();
  write_config_json(*empty, text);
  EXPECT_EQ(text, R"({"mode":"docker","image":"x","args":[],"ports":[],"mounts":[],"cpuCores":[]})");

  // Column 45 is the closing bracket of the list, so the duplicate is reported at the end of the
  // list and not at the second 1, which stands at column 44.
  EXPECT_EQ(fault_text(text_reader<Config>(R"({"mode":"docker","image":"x","cpuCores":[1,1]})")),
            "CPU 编号不能重复 at line 1 column 45");
}

TEST(HostRecords, FullConfigTextAndValueForms) {
  // The members are shuffled on purpose, inside the mount and the first port as well, so that the
  // writer's own order shows in the result. The adjacent literals join into one JSON text.
  const char* input =
      R"({"networkMode":"host","cpuCores":[2,0],"workingDir":"/srv","env":{"B":"2","A":"1","é":"3"},)"
      R"("limits":{"taskLimit":64,"cpuMillicores":1500,"memoryBytes":"1073741824"},)"
      R"("mounts":[{"readOnly":true,"target":"/data","source":"/srv/a"}],)"
      R"("ports":[{"protocol":"udp","containerPort":27015,"hostPort":27015,"hostIp":"0.0.0.0"},)"
      R"({"hostPort":80,"containerPort":8080,"protocol":"tcp"}],"args":["-x",""],"image":" img ","mode":"docker"})";
  auto c = read_config_record(input);
  ASSERT_TRUE(c) << c.error();
  std::string text;
  write_config_json(*c, text);
  // Members come out in record order. The first port keeps "udp", while the second loses its "tcp"
  // because the default protocol is not written; an unset hostIp is dropped as well. Environment
  // names are sorted, cores [2,0] become [0,2], and the spaces around the image name are kept.
  EXPECT_EQ(text,
            R"({"mode":"docker","image":" img ","args":["-x",""],)"
            R"("ports":[{"hostPort":27015,"containerPort":27015,"hostIp":"0.0.0.0","protocol":"udp"},)"
            R"({"hostPort":80,"containerPort":8080}],"mounts":[{"source":"/srv/a","target":"/data","readOnly":true}],)"
            R"("limits":{"cpuMillicores":1500,"memoryBytes":"1073741824","taskLimit":64},)"
            R"("env":{"A":"1","B":"2","é":"3"},"workingDir":"/srv","cpuCores":[0,2],"networkMode":"host"})");
  // The value form has the same members, ordered by key.
  EXPECT_EQ(core::json::dump_compact(config_to_json_value(*c)),
            R"({"args":["-x",""],"cpuCores":[0,2],"env":{"A":"1","B":"2","é":"3"},"image":" img ",)"
            R"("limits":{"cpuMillicores":1500,"memoryBytes":"1073741824","taskLimit":64},"mode":"docker",)"
            R"("mounts":[{"readOnly":true,"source":"/srv/a","target":"/data"}],"networkMode":"host",)"
            R"("ports":[{"containerPort":27015,"hostIp":"0.0.0.0","hostPort":27015,"protocol":"udp"},)"
            R"({"containerPort":8080,"hostPort":80}],"workingDir":"/srv"})");
  // Equal records give equal bytes, whatever order their members were read in.
  auto again = read_config_record(text);
  ASSERT_TRUE(again);
  std::string text2;
  write_config_json(*again, text2);
  // The writer's output, read and written again, must not change by a byte.
  EXPECT_EQ(text2, text);
  // Equal bytes give equal digests, so a digest of the compact text does not depend on how the
  // input was ordered.
  EXPECT_EQ(core::sha256_hex(text2), core::sha256_hex(text));
}

TEST(HostRecords, CompactTextEscapes) {
  Config c;
  // The string is built in pieces because a hex escape inside a literal would swallow following
  // hex digits, and a literal appended with a NUL in it would be cut off there.
  c.image = std::string("a\"b\\c\b\t\n\f\r") + '\x01' + '\x1f' + '\x7f' + "/é" + std::string(1, '\0');
  std::string text;
  // Only the image was set, so this also shows that a default Config has the docker mode and
  // writes without a working directory, cores or network mode.
  write_config_json(c, text);
  EXPECT_EQ(text, std::string(R"({"mode":"docker","image":"a\"b\\c\b\t\n\f\r\u0001\u001f)") + '\x7f' +
                      R"(/é\u0000","args":[],"ports":[],"mounts":[]})");
}

// The form in which ids are written: lower case with hyphens. The inputs below spell the same id
// in braces and capitals, with a urn:uuid: prefix, or as 32 bare digits.
const char* kRunId = "0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b";

TEST(HostRecords, RunAndInstance) {
  // Unlike Config, a run record skips members it does not know, so "extra" with its nested values
  // is no fault.
  const std::string run_text = std::string(R"({"runId":"{0B8F6C3E-7D4A-4C1E-9F2B-5A6D7E8F9A0B}","mode":"docker",)") +
                               R"("state":"running","containerId":"c","startedAt":"t","extra":[1,{"x":2}]})";
  auto run = read_run_record(run_text);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->run_id.str(), kRunId);
  EXPECT_FALSE(run->oom_killed);
  std::string text;
  write_run_json(*run, text);
  // Missing times, exit code and error are written as explicit nulls. oomKilled is left out while
  // false, so a reader has to take its absence as false.
  EXPECT_EQ(text, std::string(R"({"runId":")") + kRunId +
                      R"(","mode":"docker","state":"running","containerId":"c","startedAt":"t",)"
                      R"("startedAtMs":null,"exitedAtMs":null,"exitCode":null,"error":null})");
  run->oom_killed = true;
  // The exit code is signed, so a negative one must come through unchanged.
  run->exit_code = -9;
  text.clear();
  write_run_json(*run, text);
  // Only the end of the text is compared: oomKilled appears once true and stands last, after
  // error.
  EXPECT_NE(text.find(R"("exitCode":-9,"error":null,"oomKilled":true})"), std::string::npos) << text;

  // The revision is the largest unsigned 64-bit number. A double cannot hold it exactly, so a
  // reader or writer that went through floating point would change its digits.
  const std::string instance_text =
      std::string(R"({"instanceId":"urn:uuid:)") + kRunId +
      R"(","name":"n","revision":18446744073709551615,"state":"stopped","config":{"mode":"docker","image":"x"},)"
      R"("run":null,"unknown":true})";
  auto inst = read_instance_record(instance_text);
  ASSERT_TRUE(inst) << inst.error();
  text.clear();
  write_instance_json(*inst, text);
  // An instance omits an unset error and run entirely, where a run record writes null for its
  // unset members. The null run and the unknown member of the input both disappear.
  EXPECT_EQ(text, std::string(R"({"instanceId":")") + kRunId +
                      R"(","name":"n","revision":18446744073709551615,"state":"stopped",)"
                      R"("config":{"mode":"docker","image":"x","args":[],"ports":[],"mounts":[]}})");
  // Error and run are set so that the value form shows all seven members; both would be missing
  // otherwise.
  inst->error = "e";
  inst->run = *run;
  auto value = instance_to_json_value(*inst);
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "error", "instanceId", "name", "revision", "run", "state"}));
  // A missing run still has a value form, namely null, so the function can be called without
  // testing the optional first.
  EXPECT_TRUE(run_to_json_value(std::nullopt).is_null());

  // The view already holds one member. write_instance_fields adds the seven of the instance beside
  // it and must not clear the object, hence 1 + 7 = 8.
  core::json::Value view = core::json::Value::object();
  view["stopMode"] = "forced";
  write_instance_fields(*inst, view);
  EXPECT_EQ(view.size(), 8u);
}

// Revision is stricter than a port number: 1.0 is refused although it is whole. Repeating an
// unknown key is allowed because its value is skipped, whereas repeating a known field is a fault
// in the records that test it. A missing field is placed at the closing brace, column 91 here,
// since only there is it certain to be absent.
TEST(HostRecords, RunAndInstanceFaults) {
  const std::vector<FaultCase> cases = {
      {"revision negative",
       R"({"instanceId":"0b8f6c3e7d4a4c1e9f2b5a6d7e8f9a0b","name":"n","revision":-1,"state":"stopped","config":{"mode":"docker","image":"x"}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 73"},
      {"revision fraction",
       R"({"instanceId":"0b8f6c3e7d4a4c1e9f2b5a6d7e8f9a0b","name":"n","revision":1.0,"state":"stopped","config":{"mode":"docker","image":"x"}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 74"},
      {"bad uuid", R"({"instanceId":"xyz"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 19"},
      {"uuid number", R"({"instanceId":5})", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 15"},
      {"unknown state",
       R"({"instanceId":"0b8f6c3e7d4a4c1e9f2b5a6d7e8f9a0b","name":"n","revision":1,"state":"paused","config":{"mode":"docker","image":"x"}})",
       "unknown variant `paused`, expected one of `stopped`, `starting`, `running`, `stopping`, `exited`, `unknown` at line 1 column 89"},
      {"missing config", R"({"instanceId":"0b8f6c3e7d4a4c1e9f2b5a6d7e8f9a0b","name":"n","revision":1,"state":"stopped"})",
       "missing field `config` at line 1 column 91"},
      {"duplicate skipped key is fine",
       R"({"x":1,"x":2,"instanceId":"0b8f6c3e7d4a4c1e9f2b5a6d7e8f9a0b","name":"n","revision":1,"state":"stopped","config":{"mode":"docker","image":"x"}})",
       ""},
      {"trailing", R"({"instanceId":"0b8f6c3e7d4a4c1e9f2b5a6d7e8f9a0b","name":"n","revision":1,"state":"stopped","config":{"mode":"docker","image":"x"}} x)",
       "trailing characters at line 1 column 132"},
  };
  expect_faults(text_reader<Instance>, cases);
  // 2147483648 is one above the largest signed 32-bit number. oomKilled may be left out but not be
  // null, unlike exitCode and the times.
  const std::vector<FaultCase> runs = {
      {"exit code too large",
       R"({"runId":"0b8f6c3e7d4a4c1e9f2b5a6d7e8f9a0b","mode":"docker","state":"exited","containerId":"c","startedAt":"t","startedAtMs":null,"exitedAtMs":null,"exitCode":2147483648,"error":null})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 169"},
      {"oom null",
       R"({"runId":"0b8f6c3e7d4a4c1e9f2b5a6d7e8f9a0b","mode":"docker","state":"exited","containerId":"c","startedAt":"t","oomKilled":null})",
       "invalid type: null, expected a boolean at line 1 column 127"},
  };
  // The name is qualified because a TEST body belongs to a class derived from testing::Test, which
  // has a member function Run that would hide the record type.
  expect_faults(text_reader<vantreel::Run>, runs);
}

TEST(HostRecords, ResourceQueryAndSettings) {
  // The ids are plain text in this record: "a" and "b" read without a fault, though neither is a
  // UUID.
  const std::vector<FaultCase> queries = {
      {"texts", R"({"instanceId":"a","runId":"b"})", ""},
      {"unknown", R"({"instanceId":"a","runId":"b","x":1})", "unknown field `x`, expected `instanceId` or `runId`"},
      {"missing run", R"({"instanceId":"a"})", "missing field `runId`"},
      {"array", R"(["a"])", "invalid length 1, expected struct ResourceQuery with 2 elements"},
  };
  expect_faults(value_reader<ResourceQuery>, queries);
  const std::vector<FaultCase> settings = {
      {"path", R"({"socketPath":"/run/docker.sock"})", ""},
      {"empty", "{\n}", "missing field `socketPath` at line 2 column 1"},
      {"extra", R"({"socketPath":"/x","y":1})", "unknown field `y`, expected `socketPath` at line 1 column 22"},
      {"twice", R"({"socketPath":"/x","socketPath":"/y"})", "duplicate field `socketPath` at line 1 column 31"},
      {"number", R"({"socketPath":1})", "invalid type: integer `1`, expected path string at line 1 column 15"},
      {"not an object", R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
  };
  expect_faults(text_reader<Settings>, settings);
  EXPECT_EQ(write_engine_settings(Settings{"/var/run/docker.sock"}), R"({"socketPath":"/var/run/docker.sock"})");
}

// These readers take a single field's value, with the same rules and fault texts as inside a whole
// record.
TEST(HostRecords, FieldReadersOnValues) {
  auto cores = read_cpu_cores(core::json::Value::parse("[5,0,3]"));
  ASSERT_TRUE(cores);
  EXPECT_EQ(*cores, (std::vector<std::uint16_t>{0, 3, 5}));
  EXPECT_EQ(read_cpu_cores(core::json::Value()).error(), "invalid type: null, expected a sequence");
  // The result has two layers: the outer one tells whether reading succeeded, the inner optional
  // whether a limit was given. Null succeeds with no limit, so the outer result is dereferenced
  // before has_value is asked.
  EXPECT_FALSE(read_limit_count_value(core::json::Value())->has_value());
  EXPECT_EQ(read_limit_count_value(core::json::Value("12"))->value(), 12u);
  // The largest 64-bit value passes and the next number faults as out of range, as do twenty
  // nines. A letter or a sign gives the form fault instead, so the two texts tell a number too
  // large from text that is no number.
  const std::pair<const char*, const char*> counts[] = {
      {"0", ""}, {"18446744073709551615", ""}, {"18446744073709551616", "资源字节数或计数超出范围"},
      {"99999999999999999999", "资源字节数或计数超出范围"}, {"1a", "资源字节数或计数须为十进制无符号整数字符串"},
      {"-1", "资源字节数或计数须为十进制无符号整数字符串"},
  };
  for (auto [text, fault] : counts) {
    auto r = parse_decimal_count(text);
    EXPECT_EQ(r ? std::string() : r.error(), fault) << text;
  }
}

TEST(Faults, CodesAndText) {
  std::string text;
  // The message goes through the same escaping as the records, so its newline is written as \n.
  write_fault_json(ActionError::unavailable("m\n"), text);
  EXPECT_EQ(text, R"({"code":"Unavailable","message":"m\n"})");
  // The members arrive in the opposite order to the one written, which the reader accepts.
  auto f = core::json::read_text<ActionError>(R"({"message":"x","code":"Unknown"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, ActionError::unknown("x"));
  // The reading texts of the stored form.
  EXPECT_EQ(core::json::read_value<ActionError>(*core::json::parse_value(R"(["Invalid"])")).error(),
            "invalid length 1, expected struct Fault with 2 elements");
  EXPECT_EQ(core::json::read_value<ActionError>(core::json::Value(5)).error(),
            "invalid type: integer `5`, expected struct Fault");
  // These codes are a second set of names, separate from the capitalised ones in the stored form:
  // Missing becomes "not_found" and Unknown "outcome_unknown". The two sets must not be mixed,
  // since the stored form is read back by its own names.
  EXPECT_EQ(error_code_of(ActionErrorKind::Invalid), "invalid_argument");
  EXPECT_EQ(error_code_of(ActionErrorKind::Missing), "not_found");
  EXPECT_EQ(error_code_of(ActionErrorKind::Unavailable), "unavailable");
  EXPECT_EQ(error_code_of(ActionErrorKind::Unknown), "outcome_unknown");
  EXPECT_EQ(error_code_of(ActionErrorKind::Internal), "internal");
}

}  // namespace
