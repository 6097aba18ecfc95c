// The frames of the host protocol and the records they carry.
//
// HostFrame: what the node agent sends, read by parse_host_frame with the
// strict rules of the record layer (tag anywhere, array form, unknown members
// dropped). PluginFrame: what the plugin sends, written by
// encode_plugin_frame as compact JSON, "type" first, members in table order,
// omitted members left out entirely.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_record.hpp"
#include "ombrel/error.hpp"

namespace ombrel {

using Value = core::json::Value;  // JSON objects are held ordered by key
using Bytes = std::vector<std::uint8_t>;

// The limit is 4 MiB of encoded JSON, not of payload. Stream payloads travel as arrays of decimal
// numbers, so one byte of 100 or more costs four characters, its three digits and a comma. A
// payload of n such bytes takes 4n + 1 characters with its brackets, so 1,048,576 of them need
// 4,194,305 and are already too long before the other members are counted.
inline constexpr std::size_t kMaxFrameBody = 4'194'304;

// ---- Enumerations --------------------------------------------------------------

enum class StreamMethod { TerminalAttach, FileTransfer, ResourceWatch };
// The end of a bridge stream that a packet belongs to. A handler of an exported contract is the
// provider, and the plugin is the consumer on streams it opens itself with bridgeOpen.
enum class BridgeSide { Consumer, Provider };
// The codes of a failed call. Enumerators are paired with their wire names by position in the
// tables at the end of this header, so adding, removing or reordering one here means the same edit
// there. These codes go out in snake_case, unlike the other enumerations.
enum class ErrorCode { InvalidArgument, NotFound, ResourceExhausted, Internal, Unavailable, OutcomeUnknown, Cancelled };
// Not a subset to cast from ErrorCode: the order differs, for example value 2 is Unavailable here
// and ResourceExhausted there. Convert by name, with a switch.
enum class StreamErrorCode { InvalidArgument, NotFound, Unavailable, ResourceExhausted, Internal };
// OutcomeUnknown is a state of its own, so code that sorts tasks into succeeded and failed needs a
// third branch for it.
enum class TaskState { Queued, Running, Succeeded, Failed, OutcomeUnknown, Cancelled };
// Why a task request was refused. This says nothing about how a task ran; that is in
// TaskSnapshot::state and TaskSnapshot::error.
enum class TaskErrorCode {
  InvalidArgument,
  NotFound,
  Conflict,
  FailedPrecondition,
  ResourceExhausted,
  Unavailable,
  Internal
};

// ---- Records carried in frames ---------------------------------------------------

struct ActionDescriptor {
  std::string name;
  // Both schemas start as empty objects because a default Value need not be one, and the table
  // writes these members through ObjectCodec. The same holds for the other Value members
  // initialised this way.
  Value input_schema = Value::object();
  Value output_schema = Value::object();
};

// Used for both lists in ready: the contracts the plugin wants to call (imports) and those it
// offers (exports).
struct BridgeDescriptor {
  std::string provider_id;
  std::string contract;
  std::uint32_t version = 0;
  std::vector<std::string> operations;
};

// The error of a terminal, file or watch stream. Its code is a closed enumeration, while
// BridgeError carries free text as its code; the two are not interchangeable.
struct StreamError {
  StreamErrorCode code = StreamErrorCode::Internal;
  std::string message;
};

// The code is chosen by the plugins at both ends, so it is a string and not an enumeration. The
// limits for both texts are kMaxBridgeErrorCode and kMaxBridgeErrorMessage in bridge.hpp; the
// struct itself does not enforce them.
struct BridgeError {
  std::string code;
  std::string message;
};

namespace bridge_packet {
struct Data {
  // Held as text, not as bytes. Base64 turns each started group of 3 bytes into 4 characters, so
  // the largest packet of 65,536 bytes has 21,846 groups and 87,384 characters, which is
  // kMaxBridgeDataText. Build it with make_bridge_data_packet and read it with decode_bridge_data,
  // which apply the limits.
  std::string data;  // standard Base64 with padding
};
struct Event {
  Value value = Value::object();
};
// Returns exactly one send credit; there is no count. With a window of 4, four data or event
// packets bring the sender from 4 credits to 0, and the fifth waits until one of these arrives.
struct Credit {};
// Ends one direction only: the sender may send no more data or events but can still receive. It
// needs no credit, so it can be sent with the window used up.
struct Eof {};
// Ends the whole stream, both directions. Without an error it is a normal end, which the receiver
// sees as EndOfStream; with one, receive_bridge_packet yields that error.
struct Close {
  std::optional<BridgeError> error;
};
}  // namespace bridge_packet
using BridgePacket =
    std::variant<bridge_packet::Data, bridge_packet::Event, bridge_packet::Credit, bridge_packet::Eof, bridge_packet::Close>;

// The host's view of one task at one moment. A task that failed still arrives as a snapshot, with
// state Failed, and not as a TaskError.
struct TaskSnapshot {
  std::string task_id;
  std::string plugin_id;
  std::string action;
  std::string request_id;
  // The defaults here only keep a new object well defined. The state is written whatever its
  // value, so a snapshot built by hand must set it or it claims to be queued.
  TaskState state = TaskState::Queued;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::string plugin_version;
  // These four are left out of the JSON when empty, but a value that is present is written even if
  // it is zero or false. An empty cancellation_requested and a false one therefore look different
  // on the wire.
  std::optional<std::uint64_t> generation;
  std::optional<Value> output;
  std::optional<std::string> error;
  std::optional<bool> cancellation_requested;
};

// The request itself failed, so there is no snapshot to return.
struct TaskError {
  TaskErrorCode code = TaskErrorCode::Internal;
  std::string message;
};

// The answer to a task request: "Ok" with the snapshot or "Err" with the error.
using TaskResult = std::variant<TaskSnapshot, TaskError>;

namespace task_request {
// The one request that starts a task; get and cancel name an existing task by its identifier.
struct Submit {
  std::string action;
  std::string request_id;
  // Unlike Call::input this is not limited to an object and has no object default, so the caller
  // must set it.
  Value input;  // any JSON value
};
struct Get {
  std::string task_id;
};
struct Cancel {
  std::string task_id;
};
}  // namespace task_request
using TaskRequest = std::variant<task_request::Submit, task_request::Get, task_request::Cancel>;

// An empty total or rate means that it is unknown and is omitted; a known zero is written as 0. Do
// not use 0 to say unknown.
struct TaskProgress {
  std::string phase;
  std::uint64_t bytes_transferred = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> bytes_per_second;
};

// ---- Host frames ------------------------------------------------------------------

namespace host {
// Each protocol number is what the host offers, and 0 means not offered. Only ipcMajor must be
// present: a host that does not know one of the others leaves it out, and it reads as 0.
struct Hello {
  std::uint32_t ipc_major = 0;
  std::uint32_t task_protocol = 0;
  std::uint32_t stream_protocol = 0;
  std::uint32_t reload_protocol = 0;
  std::uint32_t bridge_protocol = 0;
  std::uint32_t task_progress_protocol = 0;
  std::uint32_t task_cancel_protocol = 0;
};
// The host opens a stream to an exported operation. The frame names neither contract nor version,
// so the handler can be chosen by operation alone. Later packets refer to the stream by stream_id.
struct BridgeIncoming {
  std::uint64_t stream_id = 0;
  std::string operation;
  Value params = Value::object();
};
struct BridgePacketFrame {
  std::uint64_t stream_id = 0;
  BridgeSide side = BridgeSide::Consumer;
  // A default BridgePacket is its first alternative, a data packet with empty text, which is below
  // the minimum of 1 byte. Assign the packet before the frame is used.
  BridgePacket packet;
};
// The sequence goes to ReloadLayer::handle_reload_frame and comes back in the reloaded frame that
// answers it.
struct Reload {
  std::uint64_t sequence = 0;
};
// Answered by a result or an error frame that repeats both sequence and request_id.
struct Call {
  std::uint64_t sequence = 0;
  std::string request_id;
  std::string action;
  Value input = Value::object();
  // Both are empty when the host sends neither. The table reads them independently, so the
  // presence of one does not prove the presence of the other; test each before use.
  std::optional<std::string> task_id;
  std::optional<std::uint64_t> task_generation;
};
// Here the task and its generation are both required, so a cancel can be matched against the
// task_generation of the call and not just against the identifier.
struct TaskCancel {
  std::uint64_t sequence = 0;
  std::string task_id;
  std::uint64_t generation = 0;
};
// Answers a taskRequest frame of the plugin; the sequence is the plugin's own number coming back,
// not one from the host's calls.
struct TaskReply {
  std::uint64_t sequence = 0;
  TaskResult result;
};
// The payload is raw bytes in memory and an array of numbers on the wire, in contrast to the
// Base64 text of bridge data packets.
struct StreamOpen {
  std::uint64_t stream_id = 0;
  StreamMethod method = StreamMethod::TerminalAttach;
  Bytes payload;
};
struct StreamInput {
  std::uint64_t stream_id = 0;
  Bytes payload;
};
struct StreamPoll {
  std::uint64_t stream_id = 0;
};
struct StreamCancel {
  std::uint64_t stream_id = 0;
};
// Carries no sequence, so nothing in the protocol tells two of them apart.
struct Shutdown {};
}  // namespace host

using HostFrame = std::variant<host::Hello, host::BridgeIncoming, host::BridgePacketFrame, host::Reload, host::Call,
                               host::TaskCancel, host::TaskReply, host::StreamOpen, host::StreamInput,
                               host::StreamPoll, host::StreamCancel, host::Shutdown>;

// ---- Plugin frames --------------------------------------------------------------------

namespace plugin {
// The plugin's answer to hello, announcing what it can do. Members that are empty, zero or false
// are left out, except the first four: a plugin with nothing to offer sends only type, ipcMajor,
// pluginId, version and an empty actions array.
struct Ready {
  std::uint32_t ipc_major = 1;
  std::string plugin_id;
  std::string version;
  std::vector<ActionDescriptor> actions;
  std::vector<std::string> async_actions;
  std::vector<StreamMethod> streaming_methods;
  // In this and the two other protocol numbers 0 means not used and is omitted. The reader on the
  // other side gets the same 0 back, because the members are also marked as defaulted.
  std::uint32_t reload_protocol = 0;
  bool has_config = false;
  std::uint32_t bridge_protocol = 0;
  std::uint32_t task_progress_protocol = 0;
  std::vector<std::string> cooperative_actions;
  std::vector<BridgeDescriptor> imports;
  std::vector<BridgeDescriptor> exports;
};
// The plugin opens a stream as consumer. Provider, contract and version use the same keys as
// BridgeDescriptor, with one operation in place of the list.
struct BridgeOpen {
  std::uint64_t stream_id = 0;
  std::string provider_id;
  std::string contract;
  std::uint32_t version = 0;
  std::string operation;
  Value params = Value::object();
};
struct BridgePacketFrame {
  std::uint64_t stream_id = 0;
  // The default fits a handler of an exported contract. For a stream that the plugin opened
  // through bridgeOpen, set Consumer explicitly; the side is always written, so a forgotten one
  // goes out as provider.
  BridgeSide side = BridgeSide::Provider;
  BridgePacket packet;
};
struct TaskProgressFrame {
  std::string task_id;
  TaskProgress progress;
};
// The same two values as ReloadReply in config_reload.hpp. An empty error means success and leaves
// the member out.
struct Reloaded {
  std::uint64_t sequence = 0;
  std::optional<std::string> error;
};
struct StreamEvent {
  std::uint64_t stream_id = 0;
  Bytes payload;
};
// An empty error is a normal end of the stream.
struct StreamClosed {
  std::uint64_t stream_id = 0;
  std::optional<StreamError> error;
};
struct TaskRequestFrame {
  std::uint64_t sequence = 0;
  TaskRequest request;
};
struct Result {
  std::uint64_t sequence = 0;
  std::string request_id;
  Value output = Value::object();
};
// Named CallError in C++, but its wire tag is "error".
struct CallError {
  std::uint64_t sequence = 0;
  std::string request_id;
  ErrorCode code = ErrorCode::Internal;
  std::string message;
};
// The message comes from format_error_text, which cuts at 2,048 characters, not bytes. In UTF-8
// that can be up to 8,192 bytes before JSON escaping.
struct StartupFailed {
  std::string message;
};
struct ShutdownFailed {
  std::string message;
};
}  // namespace plugin

using PluginFrame = std::variant<plugin::Ready, plugin::BridgeOpen, plugin::BridgePacketFrame, plugin::TaskProgressFrame,
                                 plugin::Reloaded, plugin::StreamEvent, plugin::StreamClosed,
                                 plugin::TaskRequestFrame, plugin::Result, plugin::CallError, plugin::StartupFailed,
                                 plugin::ShutdownFailed>;

// ---- Codec operations ------------------------------------------------------------------

// One frame body as a HostFrame, or the reader's fault text.
std::expected<HostFrame, Error> parse_host_frame(std::string_view body);

// The JSON body of one frame, at most kMaxFrameBody bytes, or
// "IPC frame exceeds maximum length".
std::expected<std::string, Error> encode_plugin_frame(const PluginFrame& frame);

// The body of a ready frame whose action list was encoded ahead: `actions`
// is the JSON array text that encoding `ready.actions` would write (for
// example made when the program was built), and takes its place; the
// descriptors in `ready.actions` are not written.
std::expected<std::string, Error> encode_ready_frame(plugin::Ready ready, std::string_view actions);

// A plugin frame read back from its body (the test host uses this).
std::expected<PluginFrame, Error> parse_plugin_frame(std::string_view body);

std::string_view error_code_name(ErrorCode c);
std::string_view stream_method_name(StreamMethod m);

}  // namespace ombrel

// ---- Record tables ---------------------------------------------------------------------

namespace core::json {

// Specialises UnitEnum for one enumeration, with the names given in enumerator order. Nothing here
// compares the number of names with the number of enumerators, so a missing name compiles. Each
// use supplies the closing semicolon.
#define OMBREL_UNIT_ENUM(Type, ...)                                           \
  template <>                                                                 \
  struct UnitEnum<Type> {                                                     \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
    static constexpr bool empty_object_value = true;                          \
  }

OMBREL_UNIT_ENUM(ombrel::StreamMethod, "terminalAttach", "fileTransfer", "resourceWatch");
OMBREL_UNIT_ENUM(ombrel::BridgeSide, "consumer", "provider");
// Snake case, while the lists below use camel case: the same condition is "not_found" in a call
// error and "notFound" in a stream or task error.
OMBREL_UNIT_ENUM(ombrel::ErrorCode, "invalid_argument", "not_found", "resource_exhausted", "internal", "unavailable",
                 "outcome_unknown", "cancelled");
OMBREL_UNIT_ENUM(ombrel::StreamErrorCode, "invalidArgument", "notFound", "unavailable", "resourceExhausted",
                 "internal");
// Position decides the name: OutcomeUnknown is value 4 and takes names[4], "outcomeUnknown".
OMBREL_UNIT_ENUM(ombrel::TaskState, "queued", "running", "succeeded", "failed", "outcomeUnknown", "cancelled");
OMBREL_UNIT_ENUM(ombrel::TaskErrorCode, "invalidArgument", "notFound", "conflict", "failedPrecondition",
                 "resourceExhausted", "unavailable", "internal");
#undef OMBREL_UNIT_ENUM

// Byte strings: arrays of integers from 0 to 255.
using BytesCodec = SequenceCodec<std::uint8_t>;

// The payload tables stand before the frame tables that contain them, because a specialisation
// must be declared before anything instantiates its template for that type. Keep this order when
// adding a record.
template <>
struct Record<ombrel::ActionDescriptor> {
  static constexpr std::string_view expecting = "struct ActionDescriptor";
  // Members not listed in the table are dropped, so the other side can add one without making this
  // reader fail.
  static constexpr Unknown unknown = Unknown::Skip;
  // The order of the fields is part of the format: members are written in this order, and the
  // array form has no keys, so there position alone identifies a member. Add new members at the
  // end.
  static constexpr auto fields = std::make_tuple(field<&ombrel::ActionDescriptor::name>("name"),
                                                 field<&ombrel::ActionDescriptor::input_schema, ObjectCodec>("inputSchema"),
                                                 field<&ombrel::ActionDescriptor::output_schema, ObjectCodec>("outputSchema"));
};

template <>
struct Record<ombrel::BridgeDescriptor> {
  static constexpr std::string_view expecting = "struct BridgeDescriptor";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ombrel::BridgeDescriptor::provider_id>("providerId"),
                                                 field<&ombrel::BridgeDescriptor::contract>("contract"),
                                                 field<&ombrel::BridgeDescriptor::version>("version"),
                                                 field<&ombrel::BridgeDescriptor::operations>("operations"));
};

template <>
struct Record<ombrel::StreamError> {
  static constexpr std::string_view expecting = "struct StreamError";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&ombrel::StreamError::code>("code"), field<&ombrel::StreamError::message>("message"));
};

template <>
struct Record<ombrel::BridgeError> {
  static constexpr std::string_view expecting = "struct BridgeError";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&ombrel::BridgeError::code>("code"), field<&ombrel::BridgeError::message>("message"));
};

template <>
struct Record<ombrel::bridge_packet::Data> {
  static constexpr std::string_view expecting = "struct variant BridgePacket::Data";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ombrel::bridge_packet::Data::data>("data"));
};
template <>
struct Record<ombrel::bridge_packet::Event> {
  static constexpr std::string_view expecting = "struct variant BridgePacket::Event";
  static constexpr Unknown unknown = Unknown::Skip;
  // ObjectCodec limits the event value to a JSON object; with the plain codec of Value any JSON
  // value would fit.
  static constexpr auto fields = std::make_tuple(field<&ombrel::bridge_packet::Event::value, ObjectCodec>("value"));
};
template <>
struct Record<ombrel::bridge_packet::Credit> {
  static constexpr std::string_view expecting = "unit variant BridgePacket::Credit";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct Record<ombrel::bridge_packet::Eof> {
  static constexpr std::string_view expecting = "unit variant BridgePacket::Eof";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct Record<ombrel::bridge_packet::Close> {
  static constexpr std::string_view expecting = "struct variant BridgePacket::Close";
  static constexpr Unknown unknown = Unknown::Skip;
  // Without an error the packet is {"kind":"close"}, with the member left out and not written as
  // null.
  static constexpr auto fields = std::make_tuple(
      field<&ombrel::bridge_packet::Close::error>("error").defaulted().omit_when(is_none<ombrel::BridgeError>));
};
// Each alternative of the variant is paired with the name at the same index: Credit is alternative
// 2 and names[2] is "credit". The tag is "kind", while frames and task requests use "type".
template <>
struct Tagged<ombrel::BridgePacket> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum BridgePacket";
  // The size is written out, so an added alternative needs both a larger size and a name. If only
  // the size is raised, the last name is an empty string, with no compile error.
  static constexpr std::array<std::string_view, 5> names{"data", "event", "credit", "eof", "close"};
};

template <>
struct Record<ombrel::TaskSnapshot> {
  using S = ombrel::TaskSnapshot;
  static constexpr std::string_view expecting = "struct TaskSnapshot";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&S::task_id>("taskId"), field<&S::plugin_id>("pluginId"), field<&S::action>("action"),
      field<&S::request_id>("requestId"), field<&S::state>("state"), field<&S::created_at_ms>("createdAtMs"),
      field<&S::updated_at_ms>("updatedAtMs"), field<&S::plugin_version>("pluginVersion"),
      field<&S::generation>("generation").omit_when(is_none<std::uint64_t>),
      field<&S::output, OptionalOf<ObjectCodec>>("output").omit_when(is_none<ombrel::Value>),
      field<&S::error>("error").omit_when(is_none<std::string>),
      field<&S::cancellation_requested>("cancellationRequested").omit_when(is_none<bool>));
};

template <>
struct Record<ombrel::TaskError> {
  static constexpr std::string_view expecting = "struct TaskError";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&ombrel::TaskError::code>("code"), field<&ombrel::TaskError::message>("message"));
};

// The variant name is the key around the value and not a member inside it. A refused request reads
// as {"Ok":...} replaced by {"Err":{"code":"notFound","message":"..."}}.
template <>
struct External<ombrel::TaskResult> {
  static constexpr std::string_view expecting = "enum TaskResult";
  static constexpr std::array<std::string_view, 2> names{"Ok", "Err"};
};

template <>
struct Record<ombrel::task_request::Submit> {
  using S = ombrel::task_request::Submit;
  static constexpr std::string_view expecting = "struct variant TaskRequest::Submit";
  static constexpr Unknown unknown = Unknown::Skip;
  // The input takes the plain codec of Value, which is what lets a number, an array or null
  // through.
  static constexpr auto fields = std::make_tuple(field<&S::action>("action"), field<&S::request_id>("requestId"),
                                                 field<&S::input>("input"));
};
template <>
struct Record<ombrel::task_request::Get> {
  static constexpr std::string_view expecting = "struct variant TaskRequest::Get";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ombrel::task_request::Get::task_id>("taskId"));
};
template <>
struct Record<ombrel::task_request::Cancel> {
  static constexpr std::string_view expecting = "struct variant TaskRequest::Cancel";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ombrel::task_request::Cancel::task_id>("taskId"));
};
// A request sits inside its frame with a tag of its own, so "type" appears at two levels:
// {"type":"taskRequest","sequence":7,"request":{"type":"get","taskId":"t1"}}.
template <>
struct Tagged<ombrel::TaskRequest> {
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view expecting = "internally tagged enum TaskRequest";
  static constexpr std::array<std::string_view, 3> names{"submit", "get", "cancel"};
};

template <>
struct Record<ombrel::TaskProgress> {
  using S = ombrel::TaskProgress;
  static constexpr std::string_view expecting = "struct TaskProgress";
  static constexpr Unknown unknown = Unknown::Skip;
  // Defaulted covers reading and omit_when covers writing. The two belong together: without the
  // first, a frame written with the member left out would depend on the codec to be read back.
  static constexpr auto fields = std::make_tuple(
      field<&S::phase>("phase"), field<&S::bytes_transferred>("bytesTransferred"),
      field<&S::total_bytes>("totalBytes").defaulted().omit_when(is_none<std::uint64_t>),
      field<&S::bytes_per_second>("bytesPerSecond").defaulted().omit_when(is_none<std::uint64_t>));
};

// Host frames.
template <>
struct Record<ombrel::host::Hello> {
  using S = ombrel::host::Hello;
  static constexpr std::string_view expecting = "struct variant HostFrame::Hello";
  static constexpr Unknown unknown = Unknown::Skip;
  // Only ipcMajor is not defaulted, so a hello without it is refused.
  static constexpr auto fields = std::make_tuple(
      field<&S::ipc_major>("ipcMajor"), field<&S::task_protocol>("taskProtocol").defaulted(),
      field<&S::stream_protocol>("streamProtocol").defaulted(),
      field<&S::reload_protocol>("reloadProtocol").defaulted(),
      field<&S::bridge_protocol>("bridgeProtocol").defaulted(),
      field<&S::task_progress_protocol>("taskProgressProtocol").defaulted(),
      field<&S::task_cancel_protocol>("taskCancelProtocol").defaulted());
};
template <>
struct Record<ombrel::host::BridgeIncoming> {
  using S = ombrel::host::BridgeIncoming;
  static constexpr std::string_view expecting = "struct variant HostFrame::BridgeIncoming";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&S::stream_id>("streamId"), field<&S::operation>("operation"),
                                                 field<&S::params, ObjectCodec>("params"));
};
template <>
struct Record<ombrel::host::BridgePacketFrame> {
  using S = ombrel::host::BridgePacketFrame;
  static constexpr std::string_view expecting = "struct variant HostFrame::BridgePacket";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&S::stream_id>("streamId"), field<&S::side>("side"), field<&S::packet>("packet"));
};
template <>
struct Record<ombrel::host::Reload> {
  static constexpr std::string_view expecting = "struct variant HostFrame::Reload";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ombrel::host::Reload::sequence>("sequence"));
};
template <>
struct Record<ombrel::host::Call> {
  using S = ombrel::host::Call;
  static constexpr std::string_view expecting = "struct variant HostFrame::Call";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&S::sequence>("sequence"), field<&S::request_id>("requestId"), field<&S::action>("action"),
      field<&S::input, ObjectCodec>("input"), field<&S::task_id>("taskId").defaulted(),
      field<&S::task_generation>("taskGeneration").defaulted());
};
template <>
struct Record<ombrel::host::TaskCancel> {
  using S = ombrel::host::TaskCancel;
  static constexpr std::string_view expecting = "struct variant HostFrame::TaskCancel";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&S::sequence>("sequence"), field<&S::task_id>("taskId"),
                                                 field<&S::generation>("generation"));
};
template <>
struct Record<ombrel::host::TaskReply> {
  using S = ombrel::host::TaskReply;
  static constexpr std::string_view expecting = "struct variant HostFrame::TaskReply";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&S::sequence>("sequence"), field<&S::result>("result"));
};
template <>
struct Record<ombrel::host::StreamOpen> {
  using S = ombrel::host::StreamOpen;
  static constexpr std::string_view expecting = "struct variant HostFrame::StreamOpen";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&S::stream_id>("streamId"), field<&S::method>("method"),
                                                 field<&S::payload, BytesCodec>("payload"));
};
template <>
struct Record<ombrel::host::StreamInput> {
  using S = ombrel::host::StreamInput;
  static constexpr std::string_view expecting = "struct variant HostFrame::StreamInput";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&S::stream_id>("streamId"), field<&S::payload, BytesCodec>("payload"));
};
// Same shape as StreamCancel. Only the tag tells a poll from a cancel, so swapped names in the
// HostFrame table would compile and cancel streams that were meant to be polled.
template <>
struct Record<ombrel::host::StreamPoll> {
  static constexpr std::string_view expecting = "struct variant HostFrame::StreamPoll";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ombrel::host::StreamPoll::stream_id>("streamId"));
};
template <>
struct Record<ombrel::host::StreamCancel> {
  static constexpr std::string_view expecting = "struct variant HostFrame::StreamCancel";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ombrel::host::StreamCancel::stream_id>("streamId"));
};
template <>
struct Record<ombrel::host::Shutdown> {
  static constexpr std::string_view expecting = "unit variant HostFrame::Shutdown";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct Tagged<ombrel::HostFrame> {
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view expecting = "internally tagged enum HostFrame";
  // Must follow the order of the HostFrame variant. For example "taskReply" is names[6] and
  // TaskReply is alternative 6; inserting a frame in the middle of one list only would shift every
  // later tag onto the wrong type.
  static constexpr std::array<std::string_view, 12> names{
      "hello",      "bridgeIncoming", "bridgePacket", "reload",      "call",       "taskCancel",
      "taskReply",  "streamOpen",     "streamInput",  "streamPoll",  "streamCancel", "shutdown"};
};

// Plugin frames.
template <>
struct Record<ombrel::plugin::Ready> {
  using S = ombrel::plugin::Ready;
  static constexpr std::string_view expecting = "struct variant PluginFrame::Ready";
  static constexpr Unknown unknown = Unknown::Skip;
  // The actions member has no omit_when, so it is written even when the list is empty.
  // encode_ready_frame relies on its place here, putting the array text encoded ahead where this
  // member's value would go.
  static constexpr auto fields = std::make_tuple(
      field<&S::ipc_major>("ipcMajor"), field<&S::plugin_id>("pluginId"), field<&S::version>("version"),
      field<&S::actions>("actions"),
      field<&S::async_actions>("asyncActions").defaulted().omit_when(is_empty<std::vector<std::string>>),
      field<&S::streaming_methods>("streamingMethods")
          .defaulted()
          .omit_when(is_empty<std::vector<ombrel::StreamMethod>>),
      field<&S::reload_protocol>("reloadProtocol").defaulted().omit_when(is_zero<std::uint32_t>),
      field<&S::has_config>("hasConfig").defaulted().omit_when(is_false),
      field<&S::bridge_protocol>("bridgeProtocol").defaulted().omit_when(is_zero<std::uint32_t>),
      field<&S::task_progress_protocol>("taskProgressProtocol").defaulted().omit_when(is_zero<std::uint32_t>),
      field<&S::cooperative_actions>("cooperativeActions")
          .defaulted()
          .omit_when(is_empty<std::vector<std::string>>),
      field<&S::imports>("imports").defaulted().omit_when(is_empty<std::vector<ombrel::BridgeDescriptor>>),
      field<&S::exports>("exports").defaulted().omit_when(is_empty<std::vector<ombrel::BridgeDescriptor>>));
};
template <>
struct Record<ombrel::plugin::BridgeOpen> {
  using S = ombrel::plugin::BridgeOpen;
  static constexpr std::string_view expecting = "struct variant PluginFrame::BridgeOpen";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&S::stream_id>("streamId"), field<&S::provider_id>("providerId"), field<&S::contract>("contract"),
      field<&S::version>("version"), field<&S::operation>("operation"), field<&S::params, ObjectCodec>("params"));
};
template <>
struct Record<ombrel::plugin::BridgePacketFrame> {
  using S = ombrel::plugin::BridgePacketFrame;
  static constexpr std::string_view expecting = "struct variant PluginFrame::BridgePacket";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&S::stream_id>("streamId"), field<&S::side>("side"), field<&S::packet>("packet"));
};
template <>
struct Record<ombrel::plugin::TaskProgressFrame> {
  using S = ombrel::plugin::TaskProgressFrame;
  static constexpr std::string_view expecting = "struct variant PluginFrame::TaskProgress";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&S::task_id>("taskId"), field<&S::progress>("progress"));
};
template <>
struct Record<ombrel::plugin::Reloaded> {
  using S = ombrel::plugin::Reloaded;
  static constexpr std::string_view expecting = "struct variant PluginFrame::Reloaded";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&S::sequence>("sequence"), field<&S::error>("error").defaulted().omit_when(is_none<std::string>));
};
template <>
struct Record<ombrel::plugin::StreamEvent> {
  using S = ombrel::plugin::StreamEvent;
  static constexpr std::string_view expecting = "struct variant PluginFrame::StreamEvent";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&S::stream_id>("streamId"), field<&S::payload, BytesCodec>("payload"));
};
template <>
struct Record<ombrel::plugin::StreamClosed> {
  using S = ombrel::plugin::StreamClosed;
  static constexpr std::string_view expecting = "struct variant PluginFrame::StreamClosed";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&S::stream_id>("streamId"),
      field<&S::error>("error").defaulted().omit_when(is_none<ombrel::StreamError>));
};
template <>
struct Record<ombrel::plugin::TaskRequestFrame> {
  using S = ombrel::plugin::TaskRequestFrame;
  static constexpr std::string_view expecting = "struct variant PluginFrame::TaskRequest";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&S::sequence>("sequence"), field<&S::request>("request"));
};
template <>
struct Record<ombrel::plugin::Result> {
  using S = ombrel::plugin::Result;
  static constexpr std::string_view expecting = "struct variant PluginFrame::Result";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&S::sequence>("sequence"), field<&S::request_id>("requestId"),
                                                 field<&S::output, ObjectCodec>("output"));
};
template <>
struct Record<ombrel::plugin::CallError> {
  using S = ombrel::plugin::CallError;
  // This text and the tag both say Error, not the C++ name CallError.
  static constexpr std::string_view expecting = "struct variant PluginFrame::Error";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&S::sequence>("sequence"), field<&S::request_id>("requestId"),
                                                 field<&S::code>("code"), field<&S::message>("message"));
};
template <>
struct Record<ombrel::plugin::StartupFailed> {
  static constexpr std::string_view expecting = "struct variant PluginFrame::StartupFailed";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ombrel::plugin::StartupFailed::message>("message"));
};
template <>
struct Record<ombrel::plugin::ShutdownFailed> {
  static constexpr std::string_view expecting = "struct variant PluginFrame::ShutdownFailed";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&ombrel::plugin::ShutdownFailed::message>("message"));
};
template <>
struct Tagged<ombrel::PluginFrame> {
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view expecting = "internally tagged enum PluginFrame";
  // Same order as the PluginFrame variant, with "error" at index 9 for CallError. The tag
  // "bridgePacket" also occurs among the host frames but maps to a different C++ type there, so a
  // body must be read with the parser for its direction.
  static constexpr std::array<std::string_view, 12> names{
      "ready",       "bridgeOpen",   "bridgePacket", "taskProgress", "reloaded",      "streamEvent",
      "streamClosed", "taskRequest", "result",       "error",        "startupFailed", "shutdownFailed"};
};

}  // namespace core::json
