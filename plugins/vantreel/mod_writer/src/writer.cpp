// The writer container body, the check of its actual mounts, the commit
// exchange and the end of a publication.
#include <sys/stat.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "vantreel/mod_writer/writer.hpp"

namespace vantreel::mod_writer {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

FileResult<struct stat> fstat_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(FileError{last_os_text(), std::nullopt});
  return st;
}

// NonRecursive leaves out file systems mounted below the source. The type and propagation set here
// are what check_mod_writer_mounts later demands of the created container.
Value bind_mount(const std::string& source, std::string_view target, bool read_only) {
  return Value{{"Type", "bind"},
               {"Source", source},
               {"Target", target},
               {"ReadOnly", read_only},
               {"BindOptions", {{"NonRecursive", true}, {"Propagation", "rprivate"}}}};
}

// Shared by the create body and the mount check, so both use the same source path.
std::string candidate_source(const PublicationContext& publication) {
  return (publication.staging / kCandidateName).string();
}

}  // namespace

// Mount sources can only be given as paths, while the device and inode numbers passed to the
// program come from the pinned descriptors. The arguments thus describe the objects that were
// checked, whatever the paths name when the container starts.
FileResult<Value> build_mod_writer_create_body(const PublicationContext& publication, std::string_view image_id,
                                               const engine::Labels& labels) {
  auto folder = fstat_of(publication.folder.get());
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto candidate = fstat_of(publication.candidate.get());
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  // Mount sources travel as JSON strings.
  if (!core::is_valid_utf8(publication.folder_scope.path) || !core::is_valid_utf8(candidate_source(publication))) {
    return std::unexpected(FileError{"path contains invalid UTF-8 characters", std::nullopt});
  }

  // The "--" ends Perl's own options, so a file name starting with a dash is still passed on as
  // data. The five values after it are positional, and their order has to fit the program text.
  Value cmd = Value::array({"-f", "-e", mod_writer_program_text(), "--"});
  // The owner already contains a colon, so this has four fields like the next one: device 2049,
  // inode 131 and owner "1000:1000" give "2049:131:1000:1000".
  cmd.push_back(fmt::format("{}:{}:{}", folder->st_dev, folder->st_ino, publication.folder_owner));
  cmd.push_back(fmt::format("{}:{}:{}:{}", candidate->st_dev, candidate->st_ino, candidate->st_uid, candidate->st_gid));
  cmd.push_back(std::to_string(publication.candidate_size));
  cmd.push_back(publication.candidate_sha256);
  cmd.push_back(publication.candidate_name);

  Value label_object = Value::object();
  for (const auto& entry : labels) label_object[entry.first] = entry.second;

  // With AutoRemove off, the container remains after it exits and its final state can still be
  // read.
  Value host_config = {{"AutoRemove", false},
                       {"LogConfig", {{"Type", "none"}}},
                       {"ReadonlyRootfs", true},
                       {"NetworkMode", "none"},
                       {"CapDrop", Value::array({"ALL"})},
                       {"SecurityOpt", Value::array({"no-new-privileges"})},
                       {"Mounts", Value::array({bind_mount(publication.folder_scope.path, kWriterDataTarget, false),
                                                bind_mount(candidate_source(publication), kWriterJarTarget, true)})}};
  // Docker appends Cmd to Entrypoint, so the process is env -i perl with the arguments built
  // above. env itself is loaded before -i clears the environment, which is why Env blanks the
  // dynamic loader's variables that an image might set. With Tty on, line ends normally arrive as
  // "\r\n", hence the stripping in parse_ready_line.
  return Value{{"Image", image_id},
               {"Labels", std::move(label_object)},
               {"User", publication.folder_owner},
               {"WorkingDir", "/"},
               {"Env", Value::array({"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="})},
               {"Entrypoint", Value::array({"/usr/bin/env", "-i", "/usr/bin/perl"})},
               {"Cmd", std::move(cmd)},
               {"Tty", true},
               {"OpenStdin", true},
               {"StdinOnce", true},
               {"Healthcheck", {{"Test", Value::array({"NONE"})}}},
               {"HostConfig", std::move(host_config)}};
}

// Judges the container as the engine reports it, not the body that was sent. Every deviation gives
// the same kMountsRefused error.
FileResult<void> check_mod_writer_mounts(const PublicationContext& publication,
                                         const engine::InspectedContainer& container) {
  const FileError refused{std::string(kMountsRefused), std::nullopt};
  if (!container.restricted || container.user != publication.folder_owner || container.network_mode != "none") {
    return std::unexpected(refused);
  }
  // Requiring exactly two mounts refuses an additional one. As the expected destinations differ,
  // each must be met by a mount of its own.
  if (!container.mounts || container.mounts->size() != 2) return std::unexpected(refused);
  struct Expected {
    std::string source;
    std::string_view destination;
    bool rw;
  };
  const std::array<Expected, 2> expected{Expected{publication.folder_scope.path, kWriterDataTarget, true},
                                         Expected{candidate_source(publication), kWriterJarTarget, false}};
  for (const Expected& want : expected) {
    bool matched = false;
    for (const engine::InspectMount& mount : *container.mounts) {
      // Propagation and rw are compared as optionals, so a value the engine did not report is a
      // mismatch.
      if (mount.type == "bind" && mount.destination == want.destination && mount.source &&
          core::path_components(*mount.source) == core::path_components(want.source) &&
          mount.propagation == std::optional<std::string>("rprivate") && mount.rw == std::optional<bool>(want.rw)) {
        matched = true;
        break;
      }
    }
    if (!matched) return std::unexpected(refused);
  }
  return {};
}

ombrel::Async<std::expected<std::size_t, std::error_code>> AttachedWriterStream::read_some(std::span<char> buffer) {
  co_return co_await stream_.read_some(buffer);
}

ombrel::Async<std::expected<void, std::error_code>> AttachedWriterStream::write_all(std::string_view bytes) {
  co_return co_await stream_.write_all(bytes);
}

// Accepts "ready:" followed by a decimal number that fits 64 bits: "ready:1234\r" gives 1234 and
// "ready:+7" gives 7. "ready:" and "ready:+" are refused with different messages.
std::expected<std::uint64_t, FileError> parse_ready_line(std::string line) {
  for (std::size_t i = 0; i < line.size();) {
    auto scalar = core::decode_utf8(line, i);
    if (scalar) {
      i += scalar->length;
      continue;
    }
    const std::size_t bad = core::utf8_ill_formed_length(line, i);
    const unsigned char lead = static_cast<unsigned char>(line[i]);
    // Bytes count as incomplete only if they reach the end of the line and the first can start a
    // longer sequence. "ready:" followed by 0xE2 0x82 is incomplete from index 6; the same bytes
    // followed by "x" are invalid.
    const std::string text = i + bad == line.size() && lead >= 0xC2 && lead <= 0xF4
                                 ? fmt::format("incomplete utf-8 byte sequence from index {}", i)
                                 : fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    return std::unexpected(FileError{text, std::nullopt});
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  constexpr std::string_view prefix = "ready:";
  if (!line.starts_with(prefix)) return std::unexpected(FileError{std::string(kNoAnonymousFile), std::nullopt});
  std::string_view digits = std::string_view(line).substr(prefix.size());
  if (digits.empty()) return std::unexpected(FileError{"cannot parse integer from empty string", std::nullopt});
  if (digits.front() == '+') digits.remove_prefix(1);
  const FileError invalid{"invalid digit found in string", std::nullopt};
  if (digits.empty()) return std::unexpected(invalid);
  std::uint64_t value = 0;
  // All characters are checked before any arithmetic, so an overlong number that ends in a letter
  // is reported as an invalid digit and not as too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(invalid);
  }
  for (char c : digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(FileError{"number too large to fit in target type", std::nullopt});
    }
    value = value * 10 + digit;
  }
  return value;
}

// Waits for the ready line, checks the instance again, stores "committing" and only then sends the
// commit line. That order must hold: a record still saying "prepared" is later taken as proof that
// nothing was sent. A failure before the record is stored leaves the previous one in place,
// whereas a failed send leaves "committing" behind.
ombrel::Async<CommitOutcome> mod_commit_exchange(WriterStream& stream, const PublicationContext& publication,
                                                 const PublishRequest& request, const InstanceCheck& check) {
  CommitOutcome outcome;
  std::string line;
  bool complete = false;
  while (line.size() < kReadyLineLimit) {
    // Reading one byte at a time means that nothing after the newline is taken from the stream.
    std::array<char, 1> byte{};
    auto got = co_await stream.read_some(byte);
    if (!got) {
      outcome.kind = CommitOutcome::Kind::Failed;
      outcome.error = FileError{got.error().message(), std::nullopt};
      co_return outcome;
    }
    if (*got == 0) break;
    if (byte[0] == '\n') {
      complete = true;
      break;
    }
    line += byte[0];
  }
  // Only an end before the limit returns the outcome untouched. A line that reaches the limit
  // without a newline goes on to the parser like a complete one.
  if (!complete && line.size() < kReadyLineLimit) co_return outcome;  // ended

  auto inode = parse_ready_line(std::move(line));
  if (!inode) {
    outcome.kind = CommitOutcome::Kind::Failed;
    outcome.error = std::move(inode.error());
    co_return outcome;
  }
  // Waiting for the writer takes time, so the check made in publish_mod_jar is repeated just
  // before the commit.
  auto verified = co_await verify_instance_before_commit(publication, request, check);
  if (!verified) {
    outcome.kind = CommitOutcome::Kind::Failed;
    outcome.error = std::move(verified.error());
    co_return outcome;
  }
  auto recorded = write_publication_record(publication.staging, request, PublicationStatus::Committing, std::nullopt);
  if (!recorded) {
    outcome.kind = CommitOutcome::Kind::Failed;
    outcome.error = std::move(recorded.error());
    co_return outcome;
  }
  auto sent = co_await stream.write_all("commit\n");
  if (!sent) {
    outcome.kind = CommitOutcome::Kind::Failed;
    outcome.error = FileError{sent.error().message(), std::nullopt};
    co_return outcome;
  }
  outcome.kind = CommitOutcome::Kind::Committed;
  outcome.inode = *inode;
  co_return outcome;
}

// A refused link is stored as "rejected". An exit code that is neither refused nor linked returns
// success without touching the record, so whatever status it had remains. Only a linked result is
// verified and stored as "published".
FileResult<void> finish_mod_publication(const PublicationContext& publication, const PublishRequest& request,
                                        std::uint64_t inode, std::int64_t exit_code) {
  if (exit_code == kWriterLinkRefused) {
    return write_publication_record(publication.staging, request, PublicationStatus::Rejected, std::nullopt);
  }
  if (exit_code != kWriterLinked) return {};
  // Opened below the pinned folder without following symbolic links, so the file examined is the
  // one under the candidate's name in that folder.
  auto file = pin_publish_object(publication.folder.get(), publication.candidate_name, false);
  if (!file) return std::unexpected(std::move(file.error()));
  auto file_st = fstat_of(file->get());
  if (!file_st) return std::unexpected(std::move(file_st.error()));
  auto folder_st = fstat_of(publication.folder.get());
  if (!folder_st) return std::unexpected(std::move(folder_st.error()));
  // The inode is the number the writer announced before the commit. Inode numbers are unique only
  // within one file system, so the device is compared with the folder's as well.
  if (file_st->st_ino != inode || !S_ISREG(file_st->st_mode) || file_st->st_dev != folder_st->st_dev ||
      static_cast<std::uint64_t>(file_st->st_size) != publication.candidate_size) {
    return std::unexpected(FileError{std::string(kIdentityChangedAfterCommit), std::nullopt});
  }
  auto identity = descriptor_identity(file->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Written last, so a "published" record from here carries the identity of a file that passed the
  // checks above.
  return write_publication_record(publication.staging, request, PublicationStatus::Published, *identity);
}

}  // namespace vantreel::mod_writer
