// Preparation of a mod publication: everything is proven and pinned before
// any container exists, and "prepared" is written last.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "core/digest.hpp"
#include "core/json_codecs.hpp"
#include "core/json_read.hpp"
#include "core/paths.hpp"
#include "json_members.hpp"
#include "vantreel/mod_writer/publication.hpp"

namespace vantreel::mod_writer {

namespace fs = std::filesystem;
using core::json::Value;
using detail::error_of;
using detail::is_false;
using detail::is_text;
using detail::is_uuid;
using detail::member;

namespace {

template <class T>
using Result = FileResult<T>;

FileError reader_error(std::string text) { return FileError{std::move(text), std::nullopt}; }
FileError sorvane_error(const sorvane::Error& e) { return FileError{e.message, e.cause}; }

bool same_components(std::string_view a, std::string_view b) {
  return core::path_components(a) == core::path_components(b);
}

// The size test must come first, because this form of std::equal reads as many elements from p as
// q has. Whole components are compared, so "/srv/ab" does not start with "/srv/a".
bool starts_with_components(std::string_view path, std::string_view prefix) {
  auto p = core::path_components(path);
  auto q = core::path_components(prefix);
  return p.size() >= q.size() && std::equal(q.begin(), q.end(), p.begin());
}

// Given a null buffer, realpath allocates the result itself, so it is copied and then freed here.
// Resolution needs every component to exist; a missing one is returned as the operating system's
// error text.
Result<std::string> canonical_text(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(FileError{last_os_text(), std::nullopt});
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Lower-case hexadecimal only: the writer compares the digest with what
// sha256sum prints, which is lower case.
bool is_lower_hex_digest(const Value& value) {
  // The type test comes before get_ref, which may only be used on a value that holds a string. An
  // absent member arrives as null and is refused here.
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The result decides both the folder path that prepare expects and the name it opens below the
// root. Any other value, an absent one included, gives nullopt, which prepare reports as
// kUnknownLoader.
std::optional<std::string_view> loader_folder(const Value& core_value) {
  if (is_text(core_value, "fabric") || is_text(core_value, "forge")) return "mods";
  if (is_text(core_value, "paper")) return "plugins";
  return std::nullopt;
}

// Absent members read as null, so the two null tests accept a missing "proof" or "tempId" as well
// as an explicit null. The is_false tests are stricter: a missing "alreadyInstalled" or "review"
// fails, because only a real false passes.
bool install_matches_request(const Value& install, const PublishRequest& request) {
  return is_uuid(member(install, {"taskId"}), request.task_id) && member(install, {"proof"}).is_null() &&
         is_false(member(install, {"alreadyInstalled"})) && member(install, {"tempId"}).is_null() &&
         is_uuid(member(install, {"writer", "nonce"}), request.nonce) &&
         is_false(member(install, {"writer", "review"})) &&
         is_uuid(member(install, {"writer", "candidate", "taskId"}), request.task_id) &&
         is_text(member(install, {"target", "mode"}), "docker") &&
         is_text(member(install, {"target", "directory"}), request.directory);
}

// Ties the deployment record to the install record by task ID and four target strings, and to the
// request by Java version and image.
bool deployment_matches(const Value& deployment, const Value& install, const PublishRequest& request) {
  const Value& task = member(deployment, {"taskId"});
  // The string test is what makes the comparison meaningful: two absent members would both be null
  // and compare equal. The loop below repeats it for the same reason.
  if (!task.is_string() || task != member(install, {"target", "deploymentTaskId"})) return false;
  if (!is_text(member(deployment, {"status"}), "deployed")) return false;
  if (!is_text(member(deployment, {"eula"}), "accepted")) return false;
  for (std::string_view key : {"directory", "minecraftVersion", "core", "build"}) {
    const Value& mine = member(deployment, {key});
    if (!mine.is_string() || mine != member(install, {"target", key})) return false;
  }
  const Value& java = member(deployment, {"javaMajor"});
  // The JSON type has to be an unsigned integer, so for a request of 21 neither "21" nor 21.0
  // matches.
  if (!java.is_number_unsigned() || java.get<std::uint64_t>() != request.java_major) return false;
  // The runtime is compared as a whole object, so an additional member in the record is a mismatch
  // here, although elsewhere unnamed members are ignored.
  const Value runtime = {{"kind", "image"},
                         {"engineId", request.engine_id},
                         {"expectedImageId", request.expected_image_id}};
  return member(deployment, {"runtime"}) == runtime;
}

// The candidate as the agent must have staged it.
bool candidate_acceptable(const struct stat& st, const Value& install, const std::string& identity) {
  // A link count of one means that no second name refers to this inode through which its content
  // or mode could be changed.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) return false;
  // The mask keeps the set-ID and sticky bits in the comparison: 0644 fails, and so does 04444.
  if ((st.st_mode & 07777) != 0444) return false;
  // The lower bound is tested on the signed size, so the cast that follows cannot turn a negative
  // number into a huge one.
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxCandidateSize) return false;
  const Value& size = member(install, {"writer", "size"});
  if (!size.is_number_unsigned() || size.get<std::uint64_t>() != static_cast<std::uint64_t>(st.st_size)) return false;
  return is_text(member(install, {"writer", "candidate", "identity"}), identity);
}

// Carries the finished context together with the root descriptor, which the context has no field
// for. publish_mod_jar moves only the context out, so the root stays open until after the record
// is written.
struct Prepared {
  PublicationContext context;
  core::UniqueFd root;  // closed when the preparation ends
};

// Reads, compares and opens, but writes nothing; the caller writes the record. The steps go from
// the claim to the two records, then to the directories and the candidate, and the first failure
// returns. Descriptors stay in locals until the end, so an early return gives up the claim lock
// and the pins, while success moves claim, folder and candidate into the context and so keeps the
// lock held.
Result<Prepared> prepare(const fs::path& state_dir, const std::string& engine_socket, const PublishRequest& request) {
  const fs::path data = deployment_data_dir(state_dir);
  const fs::path staging = minecraft_helper::staging_dir(state_dir, request.task_id);
  const fs::path claim_path = staging / kPublicationClaimName;

  // 1-3: the claim, locked and still named by its path.
  auto claim = open_private_file(claim_path, false);
  if (!claim) return std::unexpected(FileError{claim.error().description_with_code(), std::nullopt});
  // The lock does not wait: a second publication of the same task gets kClaimBusy at once.
  if (::flock(claim->get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(FileError{std::string(kClaimBusy), last_os_text()});
  }
  {
    // The file could have been replaced between the open and the lock, which would leave the lock
    // on a file that the path no longer names. Comparing the descriptor with the path after
    // locking rules that out.
    auto opened = descriptor_identity(claim->get());
    auto named = sorvane::stat_maintenance_object(claim_path);
    if (!opened || !named || *opened != *named) return std::unexpected(error_of(kClaimRevoked));
    // If resolving the staging path yields the same components, no symbolic link was followed on
    // the way to the claim.
    auto canonical = canonical_text(staging);
    if (!canonical || !same_components(*canonical, staging.native())) return std::unexpected(error_of(kClaimRevoked));
  }

  // 4-5: the install record of the task.
  auto install_file = load_private_json_value(data / "mods" / ("task-" + request.task_id.str() + ".json"),
                                              kAgentRecordLimit);
  if (!install_file) return std::unexpected(std::move(install_file.error()));
  if (!*install_file) return std::unexpected(error_of(kInstallRecordMissing));
  // The references taken from this value further down, such as name and sha, point into it, so it
  // has to live until the context has copied them.
  const Value install = std::move(**install_file);
  if (!install_matches_request(install, request)) return std::unexpected(error_of(kRequestMismatch));

  // 6-8: scopes, loader folder, instance.
  auto root_scope = sorvane::read_scope_value(member(install, {"root"}));
  if (!root_scope) return std::unexpected(reader_error(std::move(root_scope.error())));
  auto folder_scope = sorvane::read_scope_value(member(install, {"folder"}));
  if (!folder_scope) return std::unexpected(reader_error(std::move(folder_scope.error())));
  auto folder_name = loader_folder(member(install, {"target", "core"}));
  if (!folder_name) return std::unexpected(error_of(kUnknownLoader));
  auto instance_id = core::json::read_value<core::Uuid>(member(install, {"target", "instanceId"}));
  if (!instance_id) return std::unexpected(reader_error(std::move(instance_id.error())));

  // 9-11: the deployment record of the directory.
  auto deployment_file =
      load_private_json_value(data / "deployments" / (core::sha256_hex(request.directory) + ".json"), kAgentRecordLimit);
  // The file name is the SHA-256 of the directory text as given, so "/srv/mc" and "/srv/mc/" look
  // up different records.
  if (!deployment_file) return std::unexpected(std::move(deployment_file.error()));
  if (!*deployment_file) return std::unexpected(error_of(kDeploymentMissing));
  const Value deployment = std::move(**deployment_file);
  if (!deployment_matches(deployment, install, request)) return std::unexpected(error_of(kDeploymentMismatch));
  auto launch =
      core::json::read_value<std::vector<std::string>>(member(deployment, {"template", "input", "config", "args"}));
  if (!launch) return std::unexpected(reader_error(std::move(launch.error())));
  // At least one element is needed, because the context takes the first as the program and copies
  // from the second onwards.
  if (launch->empty()) return std::unexpected(error_of(kNoLaunchCommand));
  auto revision = core::json::read_value<std::string>(member(install, {"target", "revision"}));
  if (!revision) return std::unexpected(reader_error(std::move(revision.error())));

  // 12: the directory is the deployment's and exposes nothing of the node.
  auto socket = canonical_text(engine_socket);
  // The socket path is resolved first, since the prefix comparison below would miss a socket
  // reached through a symbolic link.
  if (!socket) return std::unexpected(std::move(socket.error()));
  // For directory "/srv/mc" and core "paper", the recorded scopes must be "/srv/mc" and
  // "/srv/mc/plugins".
  if (!same_components(root_scope->path, request.directory) ||
      !same_components(folder_scope->path, request.directory + "/" + std::string(*folder_name))) {
    return std::unexpected(error_of(kDirectoryExposed));
  }
  auto state_scope = sorvane::resolve_maintenance_scope(state_dir.native());
  if (!state_scope) return std::unexpected(sorvane_error(state_scope.error()));
  // Root "/srv" with the socket at "/srv/run/engine.sock" is refused, as is a root that overlaps
  // the state directory.
  if (sorvane::scopes_overlap(*root_scope, *state_scope) || starts_with_components(*socket, root_scope->path)) {
    return std::unexpected(error_of(kDirectoryExposed));
  }

  // 13-15: pins of the root and the folder, the folder not writable by us.
  auto root = pin_publish_object(std::nullopt, root_scope->path, true);
  if (!root) return std::unexpected(std::move(root.error()));
  auto folder = pin_publish_object(root->get(), *folder_name, true);
  if (!folder) return std::unexpected(std::move(folder.error()));
  {
    auto root_identity = descriptor_identity(root->get());
    if (!root_identity) return std::unexpected(std::move(root_identity.error()));
    auto folder_identity = descriptor_identity(folder->get());
    if (!folder_identity) return std::unexpected(std::move(folder_identity.error()));
    // The scopes carry the identities noted in the install record. A directory that was since
    // replaced by another of the same name has a different identity and stops here.
    if (root_scope->leaf != *root_identity || folder_scope->leaf != *folder_identity) {
      return std::unexpected(error_of(kLeafMismatch));
    }
  }
  struct stat folder_st{};
  if (::fstat(folder->get(), &folder_st) != 0) return std::unexpected(FileError{last_os_text(), std::nullopt});
  if (!write_denied(folder->get())) return std::unexpected(error_of(kWriteNotDenied));

  // 16-18: the candidate.
  auto candidate = pin_publish_object(std::nullopt, (staging / kCandidateName).native(), false);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  struct stat candidate_st{};
  // The status is read from the pinned descriptor, so size, owner and mode belong to the object
  // that goes into the context.
  if (::fstat(candidate->get(), &candidate_st) != 0) {
    return std::unexpected(FileError{last_os_text(), std::nullopt});
  }
  const Value& name = member(install, {"writer", "candidate", "name"});
  if (!name.is_string() || !is_valid_mod_file_name(name.get_ref<const std::string&>())) {
    return std::unexpected(error_of(kNotJarName));
  }
  const Value& sha = member(install, {"writer", "candidate", "sha256"});
  if (!is_lower_hex_digest(sha)) return std::unexpected(error_of(kBadDigest));
  {
    // A failed identity lookup counts as a refusal and is tested first, because the identity is
    // dereferenced in the second operand.
    auto identity = descriptor_identity(candidate->get());
    if (!identity || !candidate_acceptable(candidate_st, install, *identity)) {
      return std::unexpected(error_of(kCandidateRefused));
    }
  }

  // 19: the context.
  Prepared out;
  PublicationContext& ctx = out.context;
  ctx.state_dir = state_dir;
  ctx.root_scope = std::move(*root_scope);
  ctx.folder_scope = std::move(*folder_scope);
  ctx.staging = staging;
  ctx.claim = std::move(*claim);
  ctx.folder = std::move(*folder);
  ctx.candidate = std::move(*candidate);
  // The form is "uid:gid", for example "1000:1000". The writer container runs as this user, which
  // is how it can write to a folder that this process cannot.
  ctx.folder_owner = std::to_string(folder_st.st_uid) + ":" + std::to_string(folder_st.st_gid);
  ctx.candidate_name = name.get<std::string>();
  ctx.candidate_sha256 = sha.get<std::string>();
  ctx.candidate_size = static_cast<std::uint64_t>(candidate_st.st_size);
  ctx.instance_id = *instance_id;
  ctx.revision = std::move(*revision);
  // A launch list of "java", "-jar", "server.jar" becomes the program "java" with the arguments
  // "-jar" and "server.jar".
  ctx.program = launch->front();
  ctx.args.assign(launch->begin() + 1, launch->end());
  out.root = std::move(*root);
  return out;
}

}  // namespace

// Parameters are taken by value so that the coroutine frame owns them across the suspension. The
// instance check comes after the synchronous preparation and directly before the record, so a
// failure in either leaves no "prepared" record from this call.
ombrel::Async<FileResult<PublicationContext>> publish_mod_jar(fs::path state_dir, std::string engine_socket,
                                                              PublishRequest request, InstanceCheck check) {
  auto prepared = prepare(state_dir, engine_socket, request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto verified = co_await verify_instance_before_commit(prepared->context, request, check);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  // The identity is null because no file has been published yet;
  // verify_minecraft_publication_record later expects exactly this form.
  auto written = write_publication_record(prepared->context.staging, request, PublicationStatus::Prepared, std::nullopt);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::move(prepared->context);
}

}  // namespace vantreel::mod_writer
