// instance.save: the refusals in their order, the merge of cpuCores and
// networkMode, creation and update, and what a refusal leaves on disk.
#include "vantreel/instances/save.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "fixture.hpp"
#include "ombrel_testing/runtime.hpp"
#include "sorvane/leases.hpp"
#include "vantreel_testing/leases.hpp"

namespace vantreel::instances {
namespace {

using ombrel::testing::run_async;
using testing::LedgerFixture;

// Exercises save_instance_locked on a ledger file: which refusal wins when several apply, how a
// request merges with the stored definition, and what creation and update write. Most tests seed
// the ledger, run one save to its end, then compare the reply and the ledger read back; for
// refusals the ledger text must stay the same byte for byte. Further tests put a maintenance lease
// or a held operations lock in the way. The last one goes through run_instance_save, which picks
// the plain or the Minecraft path from the two expected IDs.
const core::Uuid kStored = *core::Uuid::parse("6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f");
const core::Uuid kOther = *core::Uuid::parse("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b");
// A default-built Uuid is all zeros: a createId that is present but must be refused, unlike an
// absent one.
const core::Uuid kNil{};

// Sets the image only, so cpu_cores and network_mode count as omitted and an update takes them
// from the stored instance. An empty image gives the invalid configuration used below.
Config plain_config(std::string image = "img:1") {
  Config c;
  c.image = std::move(image);
  return c;
}

// Leaves instance_id unset, which makes the request a creation. Without a create_id the save picks
// a random id.
Save creation(std::optional<core::Uuid> create_id, std::string name = "n", Config config = plain_config()) {
  Save s;
  s.create_id = create_id;
  s.name = std::move(name);
  s.config = std::move(config);
  return s;
}

// Sets instance_id and leaves create_id unset, which makes the request an update of an existing
// instance.
Save update(const core::Uuid& id, std::string name = "n", Config config = plain_config()) {
  Save s;
  s.instance_id = id;
  s.name = std::move(name);
  s.config = std::move(config);
  return s;
}

// A ledger holding kStored, pinned to cores 1 and 2 on the host network.
Data stored_ledger() {
  Data d;
  Entry e;
  e.instance.instance_id = kStored;
  e.instance.name = "stored";
  e.instance.revision = 4;
  e.instance.config = plain_config("stored:1");
  e.instance.config.cpu_cores = std::vector<std::uint16_t>{1, 2};
  e.instance.config.network_mode = NetworkMode::Host;
  d.instances.emplace(kStored, e);
  return d;
}

class InstanceSave : public LedgerFixture {};

// Some rows break one rule, others two at once to fix which is reported. Together they give this
// order: limits, name, retiring, createId, configuration, unknown instance. A change in the order
// of the checks shows up here as a wrong message.
TEST_F(InstanceSave, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Data&)> seed;
    std::function<Save()> save;
    ActionErrorKind kind;
    std::string message;
  };
  const auto retiring = [](Data& d) {
    d = stored_ledger();
    d.retiring = true;
  };
  const auto stored = [](Data& d) { d = stored_ledger(); };
  // The limits are given by position, CPU first and memory second, and an empty pair of braces
  // leaves a limit unset.
  const auto with_limits = [](ResourceLimits l, std::string name = "n") {
    Config c = plain_config();
    c.limits = l;
    return creation(std::nullopt, std::move(name), c);
  };
  // The memory limit 6'291'457 is 1536 * 4096 + 1, one byte past a page boundary, and its row also
  // has an empty name to show that limits are checked first.
  const Case cases[] = {
      {"cpu limit 0", stored, [&] { return with_limits({0, {}, {}}); }, ActionErrorKind::Invalid,
       "CPU 限额必须大于零，省略表示不设置"},
      {"limits before the name", retiring, [&] { return with_limits({{}, 6'291'457, {}}, ""); },
       ActionErrorKind::Invalid, "Docker 内存限额须按 4096 字节的页大小对齐，且不能达到无限制哨兵"},
      {"empty name", stored, [] { return creation(std::nullopt, ""); }, ActionErrorKind::Invalid,
       "实例名称不能为空且不能超过 512 字节"},
      {"name of spaces", stored, [] { return creation(std::nullopt, " \t\n "); }, ActionErrorKind::Invalid,
       "实例名称不能为空且不能超过 512 字节"},
      {"name of ideographic spaces", stored, [] { return creation(std::nullopt, "\u3000\u3000"); },
       ActionErrorKind::Invalid, "实例名称不能为空且不能超过 512 字节"},
      {"name of 513 bytes", stored, [] { return creation(std::nullopt, std::string(513, 'a')); },
       ActionErrorKind::Invalid, "实例名称不能为空且不能超过 512 字节"},
      {"name of 171 three-byte characters", stored,
       [] {
         std::string name;
         // 171 characters of 3 bytes make 513 bytes, one over the limit of 512, so the limit
         // counts bytes and not characters.
         for (int i = 0; i < 171; ++i) name += "名";
         return creation(std::nullopt, name);
       },
       ActionErrorKind::Invalid, "实例名称不能为空且不能超过 512 字节"},
      {"name before retiring", retiring, [] { return creation(std::nullopt, " "); }, ActionErrorKind::Invalid,
       "实例名称不能为空且不能超过 512 字节"},
      {"retiring before the createId", retiring, [] { return creation(kNil); }, ActionErrorKind::Unavailable,
       "Docker 插件正在退役，不能修改实例"},
      {"retiring before the configuration", retiring, [] { return update(kStored, "n", plain_config("")); },
       ActionErrorKind::Unavailable, "Docker 插件正在退役，不能修改实例"},
      {"retiring, unchanged update", retiring,
       [] {
         // Same name and image as stored, with cores and network mode omitted, so the merged
         // definition would not change; a retiring plugin refuses it all the same.
         Config c = plain_config("stored:1");
         return update(kStored, "stored", c);
       },
       ActionErrorKind::Unavailable, "Docker 插件正在退役，不能修改实例"},
      {"nil createId", stored, [] { return creation(kNil); }, ActionErrorKind::Invalid, "createId 不能是全零 UUID"},
      {"createId taken", stored, [] { return creation(kStored, "again"); }, ActionErrorKind::Invalid,
       "createId 对应的实例已存在，未修改定义；请查询原实例"},
      {"createId taken, configuration invalid", stored, [] { return creation(kStored, "again", plain_config("")); },
       ActionErrorKind::Invalid, "createId 对应的实例已存在，未修改定义；请查询原实例"},
      {"configuration invalid", stored, [] { return creation(std::nullopt, "n", plain_config("")); },
       ActionErrorKind::Invalid, "镜像不能为空，镜像和参数不能包含空字符"},
      {"ports on the stored host network", stored,
       [] {
         // The request names no network mode. Host comes from the stored instance, so the port
         // check has to run on the merged configuration.
         Config c = plain_config();
         c.ports.push_back(Port{8080, 80, std::nullopt, PortProtocol::Tcp});
         return update(kStored, "n", c);
       },
       ActionErrorKind::Invalid, "host 网络不支持端口映射，请清空端口映射或改用 bridge 后重试"},
      {"configuration before the unknown instance", stored, [] { return update(kOther, "n", plain_config("")); },
       ActionErrorKind::Invalid, "镜像不能为空，镜像和参数不能包含空字符"},
      {"unknown instance", stored, [] { return update(kOther); }, ActionErrorKind::Missing, "实例不存在"},
      {"revision exhausted",
       [](Data& d) {
         d = stored_ledger();
         // The next revision would wrap round to 0, so the update must be refused and the counter
         // left as it is.
         d.instances.at(kStored).instance.revision = std::numeric_limits<std::uint64_t>::max();
       },
       [] { return update(kStored); }, ActionErrorKind::Internal, "实例配置版本耗尽"},
  };
  for (const auto& c : cases) {
    Data seed;
    c.seed(seed);
    // Written afresh for each row, so no case depends on the one before.
    write_ledger(seed);
    const std::string before = ledger_text();
    auto r = run_async(save_instance_locked(context(), c.save()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(ledger_text(), before) << c.name;
  }
}

TEST_F(InstanceSave, NameOf512BytesIsStoredAsGiven) {
  // 1 + 510 + 1 = 512 bytes, the longest name allowed. The outer spaces count towards the length
  // and are stored, although a name of nothing but spaces is refused.
  const std::string name = " " + std::string(510, 'a') + " ";
  auto r = run_async(save_instance_locked(context(), creation(kOther, name)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["name"], name);
  EXPECT_EQ(ledger().instances.at(kOther).instance.name, name);
}

TEST_F(InstanceSave, MergesWithTheStoredDefinition) {
  using Cores = std::optional<std::vector<std::uint16_t>>;
  struct Case {
    const char* name;
    // Here nullopt means the request omits the field, while an empty list asks for the pinning to
    // be cleared.
    Cores cores;
    std::optional<NetworkMode> mode;
    // What the ledger must hold afterwards, where nullopt means that no pinning is stored.
    Cores stored_cores;
    std::optional<NetworkMode> stored_mode;
  };
  const Cores kept = std::vector<std::uint16_t>{1, 2};
  const Case cases[] = {
      {"both omitted keeps both", std::nullopt, std::nullopt, kept, NetworkMode::Host},
      {"[] clears the pinning", std::vector<std::uint16_t>{}, std::nullopt, std::nullopt, NetworkMode::Host},
      {"new cores replace", std::vector<std::uint16_t>{3}, std::nullopt, std::vector<std::uint16_t>{3},
       NetworkMode::Host},
      {"bridge is stored absent", std::nullopt, NetworkMode::Bridge, kept, std::nullopt},
      {"host is kept", std::nullopt, NetworkMode::Host, kept, NetworkMode::Host},
  };
  for (const auto& c : cases) {
    // Back to cores 1 and 2 on the host network, since a row that clears or replaces them would
    // change the start of the next.
    write_ledger(stored_ledger());
    Config config = plain_config();
    config.cpu_cores = c.cores;
    config.network_mode = c.mode;
    auto r = run_async(save_instance_locked(context(), update(kStored, "n", config)));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    const Data after = ledger();
    const Config& saved = after.instances.at(kStored).instance.config;
    EXPECT_EQ(saved.cpu_cores, c.stored_cores) << c.name;
    EXPECT_EQ(saved.network_mode, c.stored_mode) << c.name;
    // The reply carries the merged configuration as stored, not the one that was sent.
    EXPECT_EQ((*r)["config"], config_to_json_value(saved)) << c.name;
    EXPECT_EQ((*r)["config"].contains("networkMode"), c.stored_mode.has_value()) << c.name;
  }
}

TEST_F(InstanceSave, NewInstanceStoresNeitherAnEmptyPinningNorBridge) {
  Config config = plain_config();
  config.cpu_cores = std::vector<std::uint16_t>{};
  config.network_mode = NetworkMode::Bridge;
  auto r = run_async(save_instance_locked(context(), creation(kOther, "n", config)));
  ASSERT_TRUE(r) << r.error().message;
  // Searched as text, so that an empty list or a written bridge is found even if reading the
  // ledger back would drop it.
  const std::string text = ledger_text();
  EXPECT_EQ(text.find("cpuCores"), std::string::npos) << text;
  EXPECT_EQ(text.find("networkMode"), std::string::npos) << text;
}

TEST_F(InstanceSave, CreationWithACreateId) {
  auto first = run_async(save_instance_locked(context(), creation(kOther, "first")));
  ASSERT_TRUE(first) << first.error().message;
  // A new instance starts at revision 1 and stopped. The ledger had no content before, so the
  // creation also starts it.
  EXPECT_EQ(*first, Value::parse(R"({"instanceId":")" + kOther.str() +
                                 R"(","name":"first","revision":1,"state":"stopped",)"
                                 R"("config":{"mode":"docker","image":"img:1","args":[],"ports":[],"mounts":[]}})"));
  // Everything around the definition must be at its default: no binding, no history, no event
  // policy and no remembered runs.
  const Entry created = ledger().instances.at(kOther);
  EXPECT_EQ(created.binding, std::nullopt);
  EXPECT_TRUE(created.history.empty());
  EXPECT_EQ(created.events, EventPolicy{});
  EXPECT_EQ(created.event_state, EventRuntimeState{});
  EXPECT_EQ(created.manual_stop_run_id, std::nullopt);
  EXPECT_EQ(created.last_handled_crash_run_id, std::nullopt);

  // The repeated creation changes nothing, even with another definition.
  const std::string before = ledger_text();
  // A creation sent twice must not act as an update, so even a different name and image leave the
  // first definition in place.
  auto again = run_async(save_instance_locked(context(), creation(kOther, "second", plain_config("other:2"))));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "createId 对应的实例已存在，未修改定义；请查询原实例");
  EXPECT_EQ(ledger_text(), before);
  EXPECT_EQ(ledger().instances.at(kOther).instance.name, "first");
}

TEST_F(InstanceSave, CreationsWithoutIdsGetNewRandomIds) {
  write_ledger(stored_ledger());
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = run_async(save_instance_locked(context(), creation(std::nullopt)));
    ASSERT_TRUE(r) << r.error().message;
    const auto id = core::Uuid::parse((*r)["instanceId"].get<std::string>());
    ASSERT_TRUE(id);
    // The high half of byte 6 holds the UUID version, and 4 means random: a byte of 0x4b shifted
    // right by 4 gives 4.
    EXPECT_EQ(id->bytes()[6] >> 4, 4) << id->str();
    ids.insert(id->str());
  }
  EXPECT_EQ(ids.size(), 2u);
  // The stored instance and the two new ones, 1 + 2 = 3, so neither creation replaced an entry.
  EXPECT_EQ(ledger().instances.size(), 3u);
}

TEST_F(InstanceSave, UpdateChangesNameConfigAndRevisionOnly) {
  Data d = stored_ledger();
  // A reference into d, filled with non-default values so that an update which resets one of them
  // is noticed. It is also the base of the expected entry below, so d must outlive that copy.
  Entry& e = d.instances.at(kStored);
  e.instance.state = InstanceState::Running;
  e.instance.error = "e";
  vantreel::Run run;
  run.run_id = kOther;
  run.state = InstanceState::Running;
  run.container_id = std::string(64, 'a');
  run.started_at = "2024-01-01T00:00:00.000000000Z";
  e.instance.run = run;
  e.binding = Binding{kOther, "digest", std::string(64, 'a'), true};
  e.history.emplace(kStored, run);
  e.events.crash_restart.enabled = true;
  e.event_state.crash_retries = 2;
  e.manual_stop_run_id = kOther;
  write_ledger(d);

  auto r = run_async(save_instance_locked(context(), update(kStored, "renamed", plain_config("new:2"))));
  ASSERT_TRUE(r) << r.error().message;
  Entry expected = e;
  expected.instance.name = "renamed";
  // The stored revision 4 plus one.
  expected.instance.revision = 5;
  expected.instance.config = plain_config("new:2");
  // The request omits cores and network mode, so the stored ones survive the new configuration.
  expected.instance.config.cpu_cores = std::vector<std::uint16_t>{1, 2};
  expected.instance.config.network_mode = NetworkMode::Host;
  const Data after = ledger();
  EXPECT_EQ(after.instances.at(kStored), expected);
  // The reply describes the whole instance, including the running state, the error text and the
  // run that the update left alone.
  EXPECT_EQ(*r, instance_to_json_value(expected.instance));
}

// A lease blocks a save in three ways: it overlaps a directory of the stored definition, it
// overlaps one of the new definition, or it names the instance. The same task id is used
// throughout, so one expected message serves all three.
TEST_F(InstanceSave, MaintenanceLeasesOfTheOldOrTheNewDefinitionRefuse) {
  namespace fs = std::filesystem;
  for (const char* d : {"host/games/a", "host/other"}) fs::create_directories(dir_ / d);
  const core::Uuid task = core::Uuid::v4();
  const auto lease = [&](const fs::path& leased, std::optional<core::Uuid> instance = {}) {
    vantreel::testing::write_lease(dir_, task, leased, instance);
  };
  const auto mounting = [&](std::string_view rel) {
    Config c = plain_config();
    c.mounts.push_back(Mount{(dir_ / rel).string(), "/data", false});
    return c;
  };
  Data data = stored_ledger();
  // Replaces the whole stored configuration, which leaves one mount on host/games/a and no pinning
  // or host network.
  data.instances.at(kStored).instance.config = mounting("host/games/a");
  write_ledger(data);
  const std::string before = ledger_text();
  const ActionError refusal =
      ActionError::unavailable("实例或目录与维护任务 " + task.str() + " 重叠；请先核对原任务");

  lease(dir_ / "host/games");
  // The new definition moves elsewhere, but the old one still mounts the leased directory.
  EXPECT_EQ(run_async(save_instance_locked(context(), update(kStored, "n", mounting("host/other")))).error(), refusal);
  // Here the mount is the parent of the leased directory, while the stored mount lies below it;
  // overlap counts in both directions.
  EXPECT_EQ(run_async(save_instance_locked(context(), creation(std::nullopt, "n", mounting("host")))).error(), refusal);
  // Takes the place of the first lease, which is why the creation in host/games/a further down can
  // pass.
  lease(dir_ / "host/other", kStored);
  // Neither the stored mount nor the new definition, which has no mounts, touches host/other. The
  // refusal rests on the instance id in the lease alone.
  EXPECT_EQ(run_async(save_instance_locked(context(), update(kStored, "n", plain_config()))).error(), refusal);
  EXPECT_EQ(ledger_text(), before);

  // A creation that the lease neither names nor covers.
  EXPECT_TRUE(run_async(save_instance_locked(context(), creation(std::nullopt, "n", mounting("host/games/a")))));
  // The temporary stream is closed at the end of this statement, so the cut-off JSON is on disk
  // before the next save. With an unreadable lease file even a creation without mounts is refused,
  // because overlaps can no longer be ruled out.
  std::ofstream(dir_ / "sorvane" / "leases.json") << "{";
  EXPECT_EQ(run_async(save_instance_locked(context(), creation(std::nullopt))).error(),
            ActionError::unavailable(std::string(sorvane::kLeaseFileUnparsable)));
}

TEST_F(InstanceSave, BusyLockIsRefusedAtOnce) {
  // Held for the whole test. The save must come back with an error and not wait, or the test would
  // not end.
  auto held = acquire_operations_lock(context().paths);
  ASSERT_TRUE(held);
  auto r = run_async(save_instance_locked(context(), creation(kOther)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ActionError::unavailable("容器插件正在核对另一项操作，请稍后查询"));
}

// One expected ID alone is an error, both select the Minecraft path, and neither selects the plain
// save.
TEST_F(InstanceSave, ChoiceOfPath) {
  struct Case {
    const char* name;
    std::optional<std::string> engine;
    std::optional<std::string> image;
    ActionError error;
  };
  const std::string image_id = "sha256:" + std::string(64, 'a');
  const Case cases[] = {
      {"engine id alone", "engine", std::nullopt, ActionError::invalid("预期 Engine 和镜像 ID 须成对提交")},
      {"image id alone", std::nullopt, image_id, ActionError::invalid("预期 Engine 和镜像 ID 须成对提交")},
      // Both: a Minecraft deployment creation, which this plain creation is not.
      {"both", "engine", image_id,
       ActionError::invalid("Minecraft 镜像核验仅用于指定 createId、项目镜像和可写 /data 部署挂载的创建请求")},
  };
  for (const auto& c : cases) {
    Save s = creation(kOther);
    s.expected_engine_id = c.engine;
    s.expected_image_id = c.image;
    auto r = run_async(run_instance_save(context(), s));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A refused request must not even start a ledger.
    EXPECT_EQ(ledger_text(), "") << c.name;
  }
  // The same creation without expected IDs is stored, so the refusals above came from the IDs and
  // not from the rest of the request.
  auto plain = run_async(run_instance_save(context(), creation(kOther)));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(ledger().instances.contains(kOther));
}

}  // namespace
}  // namespace vantreel::instances
