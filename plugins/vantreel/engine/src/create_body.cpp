/*
 * Turns container-create bodies into JSON for the Docker Engine and decides whether an inspected
 * container matches its recorded owner. The Record specialisations pair C++ members with the
 * Engine's key names, and small writer structs step in where a member's C++ type differs from the
 * JSON shape. Encoding starts at one of the two write functions, which pass the body to
 * encode_engine_body. A specialisation has to be declared before anything instantiates it, so
 * contained structs come before the bodies that hold them. Ownership rests on one label builder,
 * whose result is compared with the labels the Engine reports.
 */
#include "vantreel/engine/create_body.hpp"

#include "vantreel/engine/transport/request.hpp"
#include "vantreel/records/provider.hpp"

namespace vantreel::engine {

namespace json = core::json;

namespace {

// Writers for the shapes the Engine wants that plain members do not give.
struct HostPortText {
  // The Engine's API carries host ports as JSON strings, so 8080 becomes "8080" rather than a bare
  // number.
  static void write(json::Emitter& w, std::uint16_t port) { w.string(std::to_string(port)); }
};

// The flag picks between exactly two network modes, so a container that is not on the host network
// is put on the default bridge.
struct NetworkModeText {
  static void write(json::Emitter& w, bool host) { w.string(host ? "host" : "bridge"); }
};

// Writes a set as an object whose values are empty objects: the set {"80/tcp", "90/tcp"} becomes
// {"80/tcp":{},"90/tcp":{}}. An empty set still yields {}, and std::set gives sorted keys, so
// equal sets produce the same text.
struct EmptyObjects {
  static void write(json::Emitter& w, const std::set<std::string>& keys) {
    w.begin_object();
    for (const auto& key : keys) {
      w.key(key);
      w.begin_object();
      w.end_object();
    }
    w.end_object();
  }
};

// Wraps one string in an array, so "/bin/x" is sent as ["/bin/x"]. An empty string would still
// give an array of one element, not an empty array.
struct OneText {
  static void write(json::Emitter& w, const std::string& text) {
    w.begin_array();
    w.string(text);
    w.end_array();
  }
};

// The length is part of the type, so adding or dropping an entry means changing the member's type
// and this writer together.
struct ThreeTexts {
  static void write(json::Emitter& w, const std::array<std::string, 3>& texts) {
    w.begin_array();
    for (const auto& t : texts) w.string(t);
    w.end_array();
  }
};

}  // namespace

}  // namespace vantreel::engine

namespace ve = vantreel::engine;

template <>
struct core::json::Record<ve::PortBinding> {
  static constexpr std::string_view expecting = "struct PortBinding";
  static constexpr auto fields = std::make_tuple(field<&ve::PortBinding::host_ip>("HostIp"),
                                                 field<&ve::PortBinding::host_port, ve::HostPortText>("HostPort"));
};

// These members are also written inline by MountWriter, after its own "Type" key, so a field named
// "Type" here would appear twice in the mount object.
template <>
struct core::json::Record<ve::BindMount> {
  static constexpr std::string_view expecting = "struct BindMount";
  static constexpr auto fields =
      std::make_tuple(field<&ve::BindMount::source>("Source"), field<&ve::BindMount::target>("Target"),
                      field<&ve::BindMount::read_only>("ReadOnly"));
};

template <>
struct core::json::Record<ve::TmpfsOptions> {
  static constexpr std::string_view expecting = "struct TmpfsOptions";
  static constexpr auto fields = std::make_tuple(field<&ve::TmpfsOptions::size_bytes>("SizeBytes"),
                                                 field<&ve::TmpfsOptions::mode>("Mode"));
};

namespace vantreel::engine {
namespace {

// Encodes the mount variant as one object told apart by "Type". A bind mount is flat, as in
// {"Type":"bind","Source":"/a","Target":"/b","ReadOnly":true}, while a tmpfs mount has no source
// and keeps its settings in a nested "TmpfsOptions" object.
struct MountWriter {
  static void write(json::Emitter& w, const CreateMount& mount) {
    w.begin_object();
    w.key("Type");
    if (const auto* bind = std::get_if<BindMount>(&mount)) {
      w.string("bind");
      // Adds the members to the object already open, without opening another; write_record, used
      // for the tmpfs options, gives a nested object instead.
      json::write_record_members(w, *bind);
    } else {
      // Reached for whatever is not a BindMount. If the variant gained a third alternative,
      // std::get would throw here, so a new mount kind needs its own branch above.
      const auto& tmpfs = std::get<TmpfsMount>(mount);
      w.string("tmpfs");
      w.key("Target");
      w.string(tmpfs.target);
      w.key("TmpfsOptions");
      json::write_record(w, tmpfs.options);
    }
    w.end_object();
  }
};

using Bindings = json::MapCodec<std::vector<PortBinding>>;
using Mounts = json::SequenceCodec<CreateMount, MountWriter>;

}  // namespace
}  // namespace vantreel::engine

template <>
struct core::json::Record<ve::CreateHostConfig> {
  static constexpr std::string_view expecting = "struct HostConfig";
  // The optional limits and an empty CPU set are left out altogether, so the Engine applies its
  // own defaults instead of reading a null or an empty value. The other keys are written even when
  // their maps or lists are empty.
  static constexpr auto fields = std::make_tuple(
      field<&ve::CreateHostConfig::auto_remove>("AutoRemove"),
      field<&ve::CreateHostConfig::host_network, ve::NetworkModeText>("NetworkMode"),
      field<&ve::CreateHostConfig::cpuset_cpus>("CpusetCpus").omit_when(is_empty<std::string>),
      field<&ve::CreateHostConfig::port_bindings, ve::Bindings>("PortBindings"),
      field<&ve::CreateHostConfig::mounts, ve::Mounts>("Mounts"),
      field<&ve::CreateHostConfig::nano_cpus>("NanoCpus").omit_when(is_none<std::int64_t>),
      field<&ve::CreateHostConfig::memory>("Memory").omit_when(is_none<std::int64_t>),
      field<&ve::CreateHostConfig::pids_limit>("PidsLimit").omit_when(is_none<std::int64_t>));
};

template <>
struct core::json::Record<ve::CreateBody> {
  static constexpr std::string_view expecting = "struct CreateBody";
  // Env is dropped when empty and WorkingDir when unset, which leaves the image's own settings in
  // force. The labels written here are what check_container_ownership later looks for, and the
  // Tty, OpenStdin and StdinOnce values are compared there too.
  static constexpr auto fields = std::make_tuple(
      field<&ve::CreateBody::image>("Image"), field<&ve::CreateBody::cmd>("Cmd"),
      field<&ve::CreateBody::env>("Env").omit_when(is_empty<std::vector<std::string>>),
      field<&ve::CreateBody::working_dir>("WorkingDir").omit_when(is_none<std::string>),
      field<&ve::CreateBody::tty>("Tty"), field<&ve::CreateBody::open_stdin>("OpenStdin"),
      field<&ve::CreateBody::stdin_once>("StdinOnce"), field<&ve::CreateBody::labels>("Labels"),
      field<&ve::CreateBody::exposed_ports, ve::EmptyObjects>("ExposedPorts"),
      field<&ve::CreateBody::host_config>("HostConfig"));
};

template <>
struct core::json::Record<ve::HelperMount> {
  static constexpr std::string_view expecting = "struct HelperMount";
  static constexpr auto fields =
      std::make_tuple(field<&ve::HelperMount::type>("Type"), field<&ve::HelperMount::source>("Source"),
                      field<&ve::HelperMount::target>("Target"));
};

template <>
struct core::json::Record<ve::HelperLogConfig> {
  static constexpr std::string_view expecting = "struct LogConfig";
  static constexpr auto fields = std::make_tuple(field<&ve::HelperLogConfig::type>("Type"));
};

// Separate from the Record for CreateHostConfig: it carries a log configuration but no network
// mode, ports or resource limits, so a limit added to one host config does not reach the other.
template <>
struct core::json::Record<ve::HelperHostConfig> {
  static constexpr std::string_view expecting = "struct HelperHostConfig";
  static constexpr auto fields = std::make_tuple(field<&ve::HelperHostConfig::auto_remove>("AutoRemove"),
                                                 field<&ve::HelperHostConfig::log_config>("LogConfig"),
                                                 field<&ve::HelperHostConfig::mounts>("Mounts"));
};

template <>
struct core::json::Record<ve::HelperCreateBody> {
  static constexpr std::string_view expecting = "struct HelperCreateBody";
  // Nothing is omitted here, so each key is sent whatever its value; an empty User or WorkingDir
  // goes out as written. Entrypoint is held as one string and Env as exactly three, hence their
  // writers.
  static constexpr auto fields = std::make_tuple(
      field<&ve::HelperCreateBody::image>("Image"),
      field<&ve::HelperCreateBody::entrypoint, ve::OneText>("Entrypoint"), field<&ve::HelperCreateBody::cmd>("Cmd"),
      field<&ve::HelperCreateBody::user>("User"), field<&ve::HelperCreateBody::env, ve::ThreeTexts>("Env"),
      field<&ve::HelperCreateBody::working_dir>("WorkingDir"), field<&ve::HelperCreateBody::tty>("Tty"),
      field<&ve::HelperCreateBody::open_stdin>("OpenStdin"), field<&ve::HelperCreateBody::stdin_once>("StdinOnce"),
      field<&ve::HelperCreateBody::labels>("Labels"), field<&ve::HelperCreateBody::host_config>("HostConfig"));
};

namespace vantreel::engine {

EngineResult<std::string> write_create_body(const CreateBody& body) { return encode_engine_body(body); }

EngineResult<std::string> write_helper_create_body(const HelperCreateBody& body) { return encode_engine_body(body); }

// Builds the full set of labels that ties a container to its provider, node, instance, create
// attempt and configuration. check_container_ownership rebuilds the same set, so changing a key or
// the way a value is formatted makes it refuse containers labelled under the earlier scheme.
Labels build_owner_labels(const core::Uuid& node_id, const core::Uuid& instance_id, const core::Uuid& nonce,
                          std::string_view config_digest) {
  return Labels{
      {std::string(kProviderLabel), std::string(kProviderId)},
      {std::string(kNodeLabel), node_id.str()},
      {std::string(kInstanceLabel), instance_id.str()},
      {std::string(kCreateLabel), nonce.str()},
      {std::string(kConfigLabel), std::string(config_digest)},
  };
}

// Succeeds only if every expected label is present with an equal value and the terminal settings
// agree. Labels beyond the expected five are ignored, since an image may bring its own. A
// container with the right node and instance but another nonce or digest is refused.
ActionResult<void> check_container_ownership(const core::Uuid& node_id, const core::Uuid& instance_id,
                                             const core::Uuid& nonce, std::string_view config_digest,
                                             const InspectedContainer& container) {
  const Labels expected = build_owner_labels(node_id, instance_id, nonce, config_digest);
  bool owned = true;
  for (const auto& [key, value] : expected) {
    auto it = container.labels.find(key);
    if (it == container.labels.end() || it->second != value) owned = false;
  }
  // The container must have a TTY and an open stdin that stays open after the first client
  // detaches, which is why stdin_once has to be false. auto_remove must be off, because the Engine
  // deletes such a container as soon as it exits.
  if (!owned || !container.tty || !container.open_stdin || container.stdin_once || container.auto_remove) {
    return std::unexpected(ActionError::unknown("目标容器的所有权或 TTY 配置与原记录不匹配"));
  }
  return {};
}

}  // namespace vantreel::engine
