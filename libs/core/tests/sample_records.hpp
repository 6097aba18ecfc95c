// Small records of every shape the layer supports, shared by the reader
// tests, the fuzz target and the benchmark.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_record.hpp"

namespace sample {

// Plain structs, an enum and two variants come first; the template specialisations after them map
// each to JSON at compile time. Record ties member pointers to JSON keys, UnitEnum names the
// enumerators, and Tagged and External name the alternatives of a variant. Names are tied to
// enumerators and alternatives by position alone, so reordering an enum or a variant means
// reordering its array too.
struct Mount {
  std::string source;
  std::string target;
  bool read_only = false;
};

enum class Protocol { Tcp, Udp };

struct Port {
  std::uint16_t host_port = 0;
  std::optional<std::string> host_ip;
  Protocol protocol = Protocol::Tcp;
};

struct Lenient {
  // Reaches 2^64 - 1, past the 2^53 up to which a double holds every integer exactly, so a detour
  // through double would lose digits.
  std::uint64_t revision = 0;
  std::optional<std::int64_t> when;
};

struct Hello {
  std::uint32_t ipc_major = 0;
  std::uint32_t task = 0;
};
struct Poll {
  std::uint64_t stream_id = 0;
};
struct Shutdown {};
using Frame = std::variant<Hello, Poll, Shutdown>;

struct Snapshot {
  std::string id;
};
struct Failure {
  std::string code;
  std::string message;
};
using Outcome = std::variant<Snapshot, Failure>;

}  // namespace sample

template <>
struct core::json::Record<sample::Mount> {
  static constexpr std::string_view expecting = "struct Mount";
  // Mount is the only record here that names Reject. Lenient and the three frames name Skip; Port,
  // Snapshot and Failure leave the choice out.
  static constexpr core::json::Unknown unknown = core::json::Unknown::Reject;
  static constexpr auto fields = std::make_tuple(core::json::field<&sample::Mount::source>("source"), core::json::field<&sample::Mount::target>("target"),
                                                 core::json::field<&sample::Mount::read_only>("readOnly").defaulted());
};

template <>
struct core::json::UnitEnum<sample::Protocol> {
  // In enumerator order: Tcp is 0 and "tcp" stands first, Udp is 1 and "udp" second.
  static constexpr std::array<std::string_view, 2> names{"tcp", "udp"};
};

template <>
struct core::json::Record<sample::Port> {
  static constexpr std::string_view expecting = "struct Port";
  // The predicate holds for Tcp alone, which is also the member's initial value, so a port without
  // the key still means Tcp while Udp has to be written. Changing the initial value means changing
  // the predicate with it.
  static constexpr auto fields =
      std::make_tuple(core::json::field<&sample::Port::host_port>("hostPort"), core::json::field<&sample::Port::host_ip>("hostIp"),
                      core::json::field<&sample::Port::protocol>("protocol").defaulted().omit_when(
                          [](const sample::Protocol& p) { return p == sample::Protocol::Tcp; }));
};

template <>
struct core::json::Record<sample::Lenient> {
  static constexpr std::string_view expecting = "struct Lenient";
  static constexpr core::json::Unknown unknown = core::json::Unknown::Skip;
  static constexpr auto fields = std::make_tuple(core::json::field<&sample::Lenient::revision>("revision"), core::json::field<&sample::Lenient::when>("when"));
};

template <>
struct core::json::Record<sample::Hello> {
  static constexpr std::string_view expecting = "struct variant Frame::Hello";
  static constexpr core::json::Unknown unknown = core::json::Unknown::Skip;
  // The key taskProtocol fills the member task; a key need not resemble its member's name.
  static constexpr auto fields =
      std::make_tuple(core::json::field<&sample::Hello::ipc_major>("ipcMajor"), core::json::field<&sample::Hello::task>("taskProtocol").defaulted());
};
template <>
struct core::json::Record<sample::Poll> {
  static constexpr std::string_view expecting = "struct variant Frame::Poll";
  static constexpr core::json::Unknown unknown = core::json::Unknown::Skip;
  static constexpr auto fields = std::make_tuple(core::json::field<&sample::Poll::stream_id>("streamId"));
};
template <>
struct core::json::Record<sample::Shutdown> {
  static constexpr std::string_view expecting = "unit variant Frame::Shutdown";
  static constexpr core::json::Unknown unknown = core::json::Unknown::Skip;
  // Shutdown has no members, so its tag alone carries the message.
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct core::json::Tagged<sample::Frame> {
  static constexpr std::string_view tag = "type";
  // In the order of Frame's alternatives: index 0 is Hello, 1 is Poll (written "streamPoll"), 2 is
  // Shutdown.
  static constexpr std::array<std::string_view, 3> names{"hello", "streamPoll", "shutdown"};
};

template <>
struct core::json::Record<sample::Snapshot> {
  static constexpr std::string_view expecting = "struct Snapshot";
  static constexpr auto fields = std::make_tuple(core::json::field<&sample::Snapshot::id>("id"));
};
template <>
struct core::json::Record<sample::Failure> {
  static constexpr std::string_view expecting = "struct Failure";
  static constexpr auto fields =
      std::make_tuple(core::json::field<&sample::Failure::code>("code"), core::json::field<&sample::Failure::message>("message"));
};
template <>
struct core::json::External<sample::Outcome> {
  static constexpr std::string_view expecting = "enum Outcome";
  // Index 0, "Ok", is Snapshot and index 1, "Err", is Failure. No tag key is named here, unlike in
  // Tagged.
  static constexpr std::array<std::string_view, 2> names{"Ok", "Err"};
};

