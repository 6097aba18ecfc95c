// The file request protocol: frames of a 4-byte big-endian length and one
// JSON body, the request envelope `Call`, the 23 request variants, and the
// reply forms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/error.hpp"

namespace quillet {

constexpr std::uint32_t kMaxFrameBody = 4194304;

struct DirectoryProof {
  std::string identity;
  std::optional<std::string> birth;
  bool operator==(const DirectoryProof&) const = default;
};

struct WriteMode {
  enum class Kind { CreateNew, Replace, IfRevision };
  Kind kind = Kind::CreateNew;
  std::string revision;  // IfRevision only
  bool operator==(const WriteMode&) const = default;
};

struct Request;

namespace req {
struct Generation {};
struct DirectoryBindingVersion {};
struct InstanceVersion {};
struct Instance {
  std::string root;
  DirectoryProof proof;
  std::shared_ptr<const Request> request;  // never null once decoded
};
struct DirectoryProof {
  std::string path;
};
struct CreateBoundDirectory {
  std::string path;
  quillet::DirectoryProof parent;
};
struct RemoveBoundDirectory {
  std::string path;
  quillet::DirectoryProof proof;
};
struct Stat {
  std::string path;
};
struct List {
  std::string path;
  std::optional<std::string> after;
  std::uint64_t limit = 0;
};
struct OpenRead {
  std::string path;
};
struct Read {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
struct BeginWrite {
  std::string path;
  WriteMode mode;
};
struct Write {
  std::vector<std::uint8_t> data;
};
struct Mkdir {
  std::string path;
};
struct Rename {
  std::string from;
  std::string to;
};
struct Delete {
  std::string path;
  bool directory = false;
  std::optional<std::string> expected;
};
struct BeginDirectory {
  std::string path;
};
struct StageMkdir {
  std::string path;
};
struct StageBeginWrite {
  std::string path;
};
struct StagePublishChild {
  std::string path;
};
struct Commit {};
struct CommitBefore {
  std::uint64_t unix_ms = 0;
};
struct Abort {};
}  // namespace req

// The alternatives in wire index order.
using RequestVariant =
    std::variant<req::Generation, req::DirectoryBindingVersion, req::InstanceVersion, req::Instance,
                 req::DirectoryProof, req::CreateBoundDirectory, req::RemoveBoundDirectory, req::Stat, req::List,
                 req::OpenRead, req::Read, req::BeginWrite, req::Write, req::Mkdir, req::Rename, req::Delete,
                 req::BeginDirectory, req::StageMkdir, req::StageBeginWrite, req::StagePublishChild, req::Commit,
                 req::CommitBefore, req::Abort>;

struct Request {
  RequestVariant value;
};

// The request body: a bare request, or one scoped to a generation.
struct Call {
  std::optional<std::string> generation;  // empty for a bare request
  Request request;
};

enum class EntryKind { File, Directory, Other };

struct FileEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;
  std::string revision;
  std::string identity;
};

struct Nothing {};

using ResponseValue =
    std::variant<FileEntry, std::vector<FileEntry>, std::string, DirectoryProof, std::uint64_t,
                 std::vector<std::uint8_t>, Nothing>;

// {"Ok": value} or {"Err": {"kind", "message"}}.
using Response = std::expected<ResponseValue, Error>;

// The body of a request frame decoded; kind InvalidData on any failure.
Result<Call> decode_call(std::string_view body);

// The compact JSON body of a reply.
Result<std::string> encode_response(const Response& response);

// One request frame from a stream socket or pipe, decoded.
Result<Call> read_call_frame(int fd);

// One reply frame, written completely; an oversized body is never sent.
Status write_response_frame(int fd, const Response& response);

// The raw body of one frame (length checked, body not decoded).
Result<std::string> read_frame_body(int fd);

// Writes the length and the body; the body must fit a frame.
Status write_frame_body(int fd, std::string_view body);

// Text forms of identities, revisions and birth times.
std::string identity_text(std::uint64_t dev, std::uint64_t ino);
std::string revision_text(std::uint64_t dev, std::uint64_t ino, std::uint64_t size, std::int64_t mtime_sec,
                          std::int64_t mtime_nsec, std::int64_t ctime_sec, std::int64_t ctime_nsec);
// Empty for negative seconds.
std::optional<std::string> birth_text(std::int64_t sec, std::uint32_t nsec);

}  // namespace quillet
