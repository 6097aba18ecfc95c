// The Docker Engine's JSON replies as records, read with the Engine's own
// key names. Keys a record does not name are passed over (but must be well
// formed); a named key may stand only once; records are JSON objects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel::engine {

using Labels = std::map<std::string, std::string>;

// ---- container inspect, list and create -------------------------------------

struct InspectConfig {
  // None stays apart from an empty text: summarize_inspect_reply passes the optional on unchanged.
  std::optional<std::string> user;
  Labels labels;  // null reads as empty
  bool tty = false;
  bool open_stdin = false;
  bool stdin_once = false;
};

// The container's limits; their keys stand in the HostConfig object itself.
struct HostLimits {
  // Each limit is optional so that a reported 0 differs from no value at all. The defaulted
  // comparison keeps that difference: an empty optional is not equal to 0.
  std::optional<std::int64_t> nano_cpus;
  std::optional<std::int64_t> memory;
  std::optional<std::int64_t> pids_limit;
  bool operator==(const HostLimits&) const = default;
};

// Holds what summarize_inspect_reply folds into its `restricted` flag. `privileged` and
// `readonly_rootfs` are optional because a container whose reply does not state them must not
// count as restricted.
struct InspectHostConfig {
  bool auto_remove = false;
  std::optional<bool> privileged;
  std::optional<bool> readonly_rootfs;
  std::optional<std::vector<std::string>> cap_add;
  std::optional<std::vector<std::string>> cap_drop;
  std::optional<std::vector<std::string>> security_opt;
  std::string cpuset_cpus;   // absent reads as empty
  std::string network_mode;  // absent reads as empty
  // Not named in Record<InspectHostConfig>::fields. HostConfigCodec fills it in a second pass over
  // the same object, so reading this struct without that codec leaves the limits empty.
  HostLimits limits;
};

// Compared as a whole, so two states differ as soon as one member does, for instance only
// `finished_at`. The times stay as the Engine's text, which makes their comparison one of
// characters and not of instants.
struct ContainerState {
  std::string status;
  bool running = false;
  bool restarting = false;
  bool paused = false;
  bool dead = false;
  bool oom_killed = false;
  std::string started_at;
  std::string finished_at;
  std::string error;
  std::int64_t exit_code = 0;
  bool operator==(const ContainerState&) const = default;
};

// Equality covers the optional members too: a mount that reports `rw` as false is not equal to one
// that does not report it.
struct InspectMount {
  std::string type;
  std::optional<std::string> source;
  std::string destination;
  std::optional<std::string> propagation;
  std::optional<bool> rw;
  bool operator==(const InspectMount&) const = default;
};

// Decoding checks the shape only. Whether `id` is a full container id, or the one asked for, is
// left to the inspect functions that call the reader.
struct InspectReply {
  std::string id;
  std::string image;
  InspectConfig config;
  InspectHostConfig host_config;
  std::optional<std::vector<InspectMount>> mounts;  // absent and null: none
  ContainerState state;
};

// Carries the labels beside the id so that select_labelled_ids can test the Engine's filter result
// again on this side.
struct ContainerListEntry {
  std::string id;
  Labels labels;  // null reads as empty
};

// The id is taken as it came; create_container checks its form after decoding.
struct Created {
  std::string id;
  // Absent and null: none (not the same as an empty list).
  std::optional<std::vector<std::string>> warnings;
};

// ---- Engine, image, event and error records -----------------------------------

struct ResourceCapabilities {
  // These five are marked defaulted() in their Record, so a capability the reply leaves out reads
  // as false and counts as not supported.
  bool memory_limit = false;
  bool cpu_cfs_period = false;
  bool cpu_cfs_quota = false;
  bool cpuset = false;
  bool pids_limit = false;
  bool operator==(const ResourceCapabilities&) const = default;
};

// GET /info; the capability keys stand at the top level.
struct InfoReply {
  std::string id;
  std::string os_type;
  std::string server_version;
  // Filled by the second pass of InfoReplyCodec, since the reply has no key for the group itself.
  ResourceCapabilities capabilities;
};

// Both API versions stay text here. parse_api_version is what turns such a text, say "1.43", into
// two numbers and refuses other forms.
struct VersionReply {
  std::string version;
  std::string api_version;
  std::string min_api_version;
  std::string os;
};

struct ImageSummary {
  std::string id;
  std::vector<std::string> repo_tags;  // required; null reads as empty
};

struct ImageInspect {
  std::string id;
  std::string os;
  std::string architecture;
};

struct Actor {
  std::string id;
};

struct Message {
  std::string type;
  Actor actor;
  std::string action;
  std::uint64_t time_nano = 0;
};

struct ErrorBody {
  std::string message;
};

// ---- codecs ---------------------------------------------------------------------

// A record that must be a JSON object.
template <class T>
struct ObjectOnly {
  static constexpr std::string_view expecting = core::json::Record<T>::expecting;
  // value() shows the next event without consuming it, so read_record still finds the BeginObject
  // that was tested here. Null, arrays and scalars are turned away before it with an error that
  // names the expected record.
  static bool read(core::json::Reader& r, T& out) {
    const core::json::Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind != core::json::EventKind::BeginObject) return r.invalid_type(*e, expecting);
    return core::json::read_record(r, out);
  }
  static void write(core::json::Emitter& w, const T& v) { core::json::write_record(w, v); }
};

// JSON null reads as the empty value; an optional member becomes engaged.
template <class Inner>
struct NullAsEmpty {
  static constexpr std::string_view expecting = Inner::expecting;
  template <class T>
  static bool read(core::json::Reader& r, T& out) {
    const core::json::Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind == core::json::EventKind::Null) {
      // value() only looked at the null, so it has to be consumed here. Otherwise it would still
      // be the next event for whatever is read afterwards.
      r.advance();
      out = T{};
      // T{} is a disengaged optional, which would mean "none". With emplace(), null read into an
      // optional list gives an engaged list of size 0.
      if constexpr (core::json::detail::IsOptional<T>::value) out.emplace();
      return true;
    }
    if constexpr (core::json::detail::IsOptional<T>::value) {
      // Reads into a local first, so `out` is replaced only after the inner read has succeeded.
      typename T::value_type inner{};
      if (!Inner::read(r, inner)) return false;
      out = std::move(inner);
      return true;
    } else {
      return Inner::read(r, out);
    }
  }
  template <class T>
  static void write(core::json::Emitter& w, const T& v) {
    // Writing does not mirror reading: a disengaged optional becomes null, and null reads back as
    // an engaged empty value. An engaged empty value is written in the inner codec's own form.
    if constexpr (core::json::detail::IsOptional<T>::value) {
      if (v) {
        Inner::write(w, *v);
      } else {
        w.null();
      }
    } else {
      Inner::write(w, v);
    }
  }
};

// A record whose object also holds the keys of a group: the record's own
// keys are read first (their faults come first), then the group's from the
// same object.
template <class T, class G, G T::*Group>
struct WithGroup {
  static constexpr std::string_view expecting = core::json::Record<T>::expecting;
  // Reads one object twice. For {"Memory":5,"AutoRemove":true} as HostConfig, the first pass
  // stores AutoRemove and skips Memory; the second stores Memory in `limits` and skips AutoRemove.
  // This works only while both records have Unknown::Skip. When a pass fails, `out` may already be
  // partly filled.
  static bool read(core::json::Reader& r, T& out) {
    const core::json::Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind != core::json::EventKind::BeginObject) return r.invalid_type(*e, expecting);
    // Taken before read_record moves the reader, so it marks the BeginObject and the second pass
    // sees the whole object again.
    const std::size_t start = r.index();
    // Each read skips the other's keys: keep them for the second read.
    core::json::Reader::Keep keep(r);
    if (!core::json::read_record(r, out)) return false;
    // The position behind the object, saved before the rewind and restored after the second pass
    // so that the enclosing record goes on with its next key.
    const std::size_t end = r.index();
    r.seek(start);
    if (!core::json::read_record(r, out.*Group)) return false;
    r.seek(end);
    return true;
  }
  static void write(core::json::Emitter& w, const T& v) { core::json::write_record(w, v); }
};

using LabelsCodec = NullAsEmpty<core::json::MapCodec<std::string>>;
using TextListCodec = core::json::SequenceCodec<std::string>;
using HostConfigCodec = WithGroup<InspectHostConfig, HostLimits, &InspectHostConfig::limits>;
using InfoReplyCodec = WithGroup<InfoReply, ResourceCapabilities, &InfoReply::capabilities>;
// ObjectOnly applies to the elements: a list that holds null or a nested array among its objects
// fails as a whole.
template <class T>
using ListOf = core::json::SequenceCodec<T, ObjectOnly<T>>;

// Readers of whole reply bodies (Protocol "Engine JSON 无法解码：{}").
EngineResult<InspectReply> read_inspect_reply(std::string_view body);
// The ids and labels come back unchecked; select_labelled_ids decides whether they fit the
// request.
EngineResult<std::vector<ContainerListEntry>> read_container_list(std::string_view body);
EngineResult<Created> read_created(std::string_view body);
// For a reply that is already held as a parsed value, where read_created starts from the text of
// the body.
EngineResult<Created> read_created_value(const core::json::Value& value);
// Needs the two-pass codec, because identity and capabilities share the top level of the reply.
EngineResult<InfoReply> read_info_reply(std::string_view body);
EngineResult<VersionReply> read_version_reply(std::string_view body);
EngineResult<std::vector<ImageSummary>> read_image_list(std::string_view body);
EngineResult<ImageInspect> read_image_inspect(std::string_view body);
// An error body's message, or none when it does not read as ErrorBody.
std::optional<std::string> read_error_body(std::string_view body);

}  // namespace vantreel::engine

namespace core::json {

namespace ve = vantreel::engine;

// Labels goes through LabelsCodec because the Engine may send null for a container without labels,
// and the plain map codec expects an object.
template <>
struct Record<ve::InspectConfig> {
  static constexpr std::string_view expecting = "struct InspectConfig";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&ve::InspectConfig::user>("User"), field<&ve::InspectConfig::labels, ve::LabelsCodec>("Labels"),
      field<&ve::InspectConfig::tty>("Tty"), field<&ve::InspectConfig::open_stdin>("OpenStdin"),
      field<&ve::InspectConfig::stdin_once>("StdinOnce"));
};

// Read from the HostConfig object, whose other keys are foreign to this record. Unknown::Skip is
// what lets that pass succeed.
template <>
struct Record<ve::HostLimits> {
  static constexpr std::string_view expecting = "struct HostLimits";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&ve::HostLimits::nano_cpus>("NanoCpus"), field<&ve::HostLimits::memory>("Memory"),
                      field<&ve::HostLimits::pids_limit>("PidsLimit"));
};

// NanoCpus, Memory and PidsLimit are left out on purpose of the codec: this pass skips them and
// the HostLimits pass picks them up. Only the two text fields are defaulted().
template <>
struct Record<ve::InspectHostConfig> {
  static constexpr std::string_view expecting = "struct InspectHostConfig";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&ve::InspectHostConfig::auto_remove>("AutoRemove"), field<&ve::InspectHostConfig::privileged>("Privileged"),
      field<&ve::InspectHostConfig::readonly_rootfs>("ReadonlyRootfs"), field<&ve::InspectHostConfig::cap_add>("CapAdd"),
      field<&ve::InspectHostConfig::cap_drop>("CapDrop"), field<&ve::InspectHostConfig::security_opt>("SecurityOpt"),
      field<&ve::InspectHostConfig::cpuset_cpus>("CpusetCpus").defaulted(),
      field<&ve::InspectHostConfig::network_mode>("NetworkMode").defaulted());
};

// The key is spelled "OOMKilled" with three capitals; the names here must follow the Engine's
// spelling and not the member names.
template <>
struct Record<ve::ContainerState> {
  static constexpr std::string_view expecting = "struct ContainerState";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&ve::ContainerState::status>("Status"), field<&ve::ContainerState::running>("Running"),
      field<&ve::ContainerState::restarting>("Restarting"), field<&ve::ContainerState::paused>("Paused"),
      field<&ve::ContainerState::dead>("Dead"), field<&ve::ContainerState::oom_killed>("OOMKilled"),
      field<&ve::ContainerState::started_at>("StartedAt"), field<&ve::ContainerState::finished_at>("FinishedAt"),
      field<&ve::ContainerState::error>("Error"), field<&ve::ContainerState::exit_code>("ExitCode"));
};

template <>
struct Record<ve::InspectMount> {
  static constexpr std::string_view expecting = "struct InspectMount";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&ve::InspectMount::type>("Type"), field<&ve::InspectMount::source>("Source"),
      field<&ve::InspectMount::destination>("Destination"), field<&ve::InspectMount::propagation>("Propagation"),
      field<&ve::InspectMount::rw>("RW"));
};

// The nested codecs differ in how they treat null. Config, HostConfig and State must be objects,
// so null is an error there, while OptionalOf turns a null Mounts into none. NullAsEmpty would
// give an engaged empty list instead and lose that distinction.
template <>
struct Record<ve::InspectReply> {
  static constexpr std::string_view expecting = "struct InspectReply";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&ve::InspectReply::id>("Id"), field<&ve::InspectReply::image>("Image"),
      field<&ve::InspectReply::config, ve::ObjectOnly<ve::InspectConfig>>("Config"),
      field<&ve::InspectReply::host_config, ve::HostConfigCodec>("HostConfig"),
      field<&ve::InspectReply::mounts, OptionalOf<ve::ListOf<ve::InspectMount>>>("Mounts"),
      field<&ve::InspectReply::state, ve::ObjectOnly<ve::ContainerState>>("State"));
};

template <>
struct Record<ve::ContainerListEntry> {
  static constexpr std::string_view expecting = "struct ContainerListEntry";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ve::ContainerListEntry::id>("Id"),
                                                 field<&ve::ContainerListEntry::labels, ve::LabelsCodec>("Labels"));
};

// Uses OptionalOf and not NullAsEmpty, which keeps a null Warnings apart from an empty list.
template <>
struct Record<ve::Created> {
  static constexpr std::string_view expecting = "struct Created";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&ve::Created::id>("Id"), field<&ve::Created::warnings, OptionalOf<ve::TextListCodec>>("Warnings"));
};

// "PidsLimit" is a boolean here, telling whether the host supports the limit; in HostLimits the
// same key is a number. "CPUSet" is also cased differently from HostConfig's "CpusetCpus".
template <>
struct Record<ve::ResourceCapabilities> {
  static constexpr std::string_view expecting = "struct ResourceCapabilities";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&ve::ResourceCapabilities::memory_limit>("MemoryLimit").defaulted(),
      field<&ve::ResourceCapabilities::cpu_cfs_period>("CpuCfsPeriod").defaulted(),
      field<&ve::ResourceCapabilities::cpu_cfs_quota>("CpuCfsQuota").defaulted(),
      field<&ve::ResourceCapabilities::cpuset>("CPUSet").defaulted(),
      field<&ve::ResourceCapabilities::pids_limit>("PidsLimit").defaulted());
};

// /info spells its key "ID", where inspect and list replies use "Id". The capability keys are
// skipped in this pass and read by the group's.
template <>
struct Record<ve::InfoReply> {
  static constexpr std::string_view expecting = "struct InfoReply";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&ve::InfoReply::id>("ID"), field<&ve::InfoReply::os_type>("OSType"),
                      field<&ve::InfoReply::server_version>("ServerVersion"));
};

// The casing is uneven in the Engine's reply itself: "ApiVersion" but "MinAPIVersion".
template <>
struct Record<ve::VersionReply> {
  static constexpr std::string_view expecting = "struct VersionReply";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&ve::VersionReply::version>("Version"), field<&ve::VersionReply::api_version>("ApiVersion"),
      field<&ve::VersionReply::min_api_version>("MinAPIVersion"), field<&ve::VersionReply::os>("Os"));
};

// There is no defaulted() on RepoTags: null is accepted for an untagged image, but a missing key
// is not treated the same way.
template <>
struct Record<ve::ImageSummary> {
  static constexpr std::string_view expecting = "struct ImageSummary";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&ve::ImageSummary::id>("Id"), field<&ve::ImageSummary::repo_tags, ve::NullAsEmpty<ve::TextListCodec>>("RepoTags"));
};

template <>
struct Record<ve::ImageInspect> {
  static constexpr std::string_view expecting = "struct ImageInspect";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&ve::ImageInspect::id>("Id"), field<&ve::ImageInspect::os>("Os"),
                      field<&ve::ImageInspect::architecture>("Architecture"));
};

template <>
struct Record<ve::Actor> {
  static constexpr std::string_view expecting = "struct Actor";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ve::Actor::id>("ID"));
};

// "timeNano" starts with a small letter, unlike the other keys of an event. It is read as unsigned
// 64-bit, which has room for nanoseconds since 1970.
template <>
struct Record<ve::Message> {
  static constexpr std::string_view expecting = "struct Message";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&ve::Message::type>("Type"), field<&ve::Message::actor, ve::ObjectOnly<ve::Actor>>("Actor"),
      field<&ve::Message::action>("Action"), field<&ve::Message::time_nano>("timeNano"));
};

// Keys beside "message" are skipped, so extra detail in an error body does not keep the message
// from being read.
template <>
struct Record<ve::ErrorBody> {
  static constexpr std::string_view expecting = "struct ErrorBody";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ve::ErrorBody::message>("message"));
};

}  // namespace core::json
