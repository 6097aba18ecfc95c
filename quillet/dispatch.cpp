/*
 * Carries out one request of a connection and moves the connection between its states.
 * dispatch_session_request unwraps an Instance request, enters and rechecks the scope, then routes
 * by the filled slot: writer first, then transaction, then reader, and otherwise to
 * dispatch_fresh. The fresh handler fills a slot when it opens a file, begins a write or begins a
 * directory transaction. Commit and Abort empty the slot they act on, so the next request is
 * routed anew. ConnectionState is the only state shared between calls, and requests must reach it
 * one at a time.
 */
#include "quillet/dispatch.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "quillet/linux/binding.hpp"
#include "quillet/linux/quarantine.hpp"

namespace quillet {
namespace {

using Reply = Result<ResponseValue>;

// These texts become the message of the error, which encode_response copies into the reply.
const char* const kInstanceRefused = "实例作用域或执行器操作无效";
const char* const kWriterRefused = "writer command or size invalid";
const char* const kReaderRefused = "invalid reader command";
const char* const kFreshRefused = "invalid operation for fresh IPC connection";

std::unexpected<Error> invalid(const char* message) { return fail(ErrorKind::InvalidInput, message); }

// Maps plain success to Nothing, which is encoded as null, and passes an error on unchanged.
Reply nothing_or(Status status) {
  if (!status) return std::unexpected(status.error());
  return ResponseValue{Nothing{}};
}

// Moves the value into the reply variant, so T must be one of the types ResponseValue can be built
// from.
template <class T>
Reply value_or(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return ResponseValue{std::move(*result)};
}

// Requests that may be nested in an Instance request.
bool allowed_in_instance(const Request& nested) {
  // A closed list, so a new request type is refused until it is added. Instance itself is absent,
  // which keeps scopes from nesting. Read, Write and Commit are absent because they follow later
  // without a wrapper, on the connection that already holds the scope.
  return std::visit(
      [](const auto& r) {
        using T = std::remove_cvref_t<decltype(r)>;
        return std::is_same_v<T, req::Stat> || std::is_same_v<T, req::List> || std::is_same_v<T, req::OpenRead> ||
               std::is_same_v<T, req::BeginWrite> || std::is_same_v<T, req::Mkdir> ||
               std::is_same_v<T, req::Rename> || std::is_same_v<T, req::Delete> ||
               std::is_same_v<T, req::BeginDirectory>;
      },
      nested.value);
}

// Requests that set up, prove or remove directory bindings. They act on the host's directories and
// are refused once a scope is entered.
bool is_binding_maintenance(const Request& request) {
  return std::holds_alternative<req::DirectoryProof>(request.value) ||
         std::holds_alternative<req::CreateBoundDirectory>(request.value) ||
         std::holds_alternative<req::RemoveBoundDirectory>(request.value);
}

// Needs state.writer to be set. Write keeps the writer for more data; a commit or abort gives it
// up. An unknown command is refused and leaves the writer in place, so the peer can go on.
Reply dispatch_writing(ConnectionState& state, const Request& request) {
  if (const auto* write = std::get_if<req::Write>(&request.value)) {
    if (write->data.size() > kMaxTransfer) return invalid(kWriterRefused);
    return nothing_or(state.writer->write(write->data));
  }
  if (std::holds_alternative<req::Commit>(request.value)) {
    // Taken out of the slot before the commit, so the writing state ends whether or not it
    // succeeds. A failed commit cannot be repeated on the same writer.
    auto writer = std::move(state.writer);
    return value_or(writer->commit(std::nullopt));
  }
  if (const auto* before = std::get_if<req::CommitBefore>(&request.value)) {
    // This refusal comes before the writer is taken, so the write stays open and can still be
    // committed or aborted.
    if (!state.scope || state.transaction) return invalid(kWriterRefused);
    auto writer = std::move(state.writer);
    // By now the writer has left its slot, so a refusal here also ends the write and destroys the
    // writer on return.
    if (!writer->target().instance || writer->mode().kind != WriteMode::Kind::CreateNew) {
      return invalid("到期发布仅允许实例上传新文件");
    }
    return value_or(writer->commit(before->unix_ms));
  }
  if (std::holds_alternative<req::Abort>(request.value)) {
    auto writer = std::move(state.writer);
    return nothing_or(writer->abort());
  }
  return invalid(kWriterRefused);
}

// Needs state.transaction to be set and no writer in progress, since the caller routes to an open
// writer first.
Reply dispatch_transaction(ConnectionState& state, const Request& request) {
  auto& tx = *state.transaction;
  if (const auto* mkdir = std::get_if<req::StageMkdir>(&request.value)) return nothing_or(tx.stage_mkdir(mkdir->path));
  if (const auto* write = std::get_if<req::StageBeginWrite>(&request.value)) {
    auto writer = tx.stage_begin_write(write->path);
    if (!writer) return std::unexpected(writer.error());
    // From now on requests go to dispatch_writing. Once that writer is committed or aborted the
    // transaction is still in its slot, and control comes back here for the next stage command.
    state.writer = std::move(*writer);
    return ResponseValue{Nothing{}};
  }
  if (const auto* child = std::get_if<req::StagePublishChild>(&request.value)) {
    return nothing_or(tx.publish_child(child->path));
  }
  if (std::holds_alternative<req::Commit>(request.value)) {
    // Emptied before the commit for the same reason as a writer: success or failure, the
    // connection is fresh afterwards.
    auto taken = std::move(state.transaction);
    return nothing_or(taken->commit());
  }
  if (std::holds_alternative<req::Abort>(request.value)) {
    auto taken = std::move(state.transaction);
    return nothing_or(taken->abort());
  }
  return invalid("invalid directory transaction command");
}

// Needs state.reader to be set. Nothing in the dispatch clears that slot, so a connection that has
// opened a file answers only Read from then on.
Reply dispatch_reading(ConnectionState& state, const Request& request) {
  const auto* read = std::get_if<req::Read>(&request.value);
  if (read == nullptr || read->size > kMaxTransfer) return invalid(kReaderRefused);
  // Repeated on each read, because a link can be added after the file was opened. The count must
  // be exactly 1, so a file removed in the meantime, with a count of 0, is refused too.
  if (state.scope) {
    struct stat st{};
    if (::fstat(state.reader.get(), &st) != 0) return fail_errno();
    if (st.st_nlink != 1) return fail(ErrorKind::PermissionDenied, "在途文件已出现硬链接");
  }
  // The kernel refuses a read whose end passes the largest file offset; no
  // file reaches that far, so the size is cut to what the offset can reach
  // and a read from there on yields nothing.
  constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Also keeps the subtraction below from wrapping around and the later cast to off_t within
  // range.
  if (read->offset >= kMaxOffset) return ResponseValue{std::vector<std::uint8_t>()};
  // With an offset 10 below the maximum and a size of 100, the buffer holds 10 bytes.
  std::vector<std::uint8_t> buffer(std::min(read->size, kMaxOffset - read->offset));
  for (;;) {
    ssize_t n = ::pread(state.reader.get(), buffer.data(), buffer.size(), static_cast<off_t>(read->offset));
    if (n < 0) {
      // A signal arrived before any data was read, so the same read is simply issued again.
      if (errno == EINTR) continue;
      return fail_errno();
    }
    // Cuts the buffer to what was read. A short read is returned as it is, and at the end of the
    // file the reply is empty.
    buffer.resize(static_cast<std::size_t>(n));
    return ResponseValue{std::move(buffer)};
  }
}

// Handles a connection with no slot filled. Each opening request sets its slot only after the
// operation succeeded, so a failure leaves the connection fresh. Where context.instance is set,
// changes to the tree take the scoped functions instead of the plain ones.
Reply dispatch_fresh(ConnectionState& state, const Request& request, const RootContext& context,
                     std::uint32_t caller) {
  return std::visit(
      [&](const auto& r) -> Reply {
        using T = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::DirectoryBindingVersion> || std::is_same_v<T, req::InstanceVersion>) {
          return ResponseValue{std::string("1")};
        } else if constexpr (std::is_same_v<T, req::Stat>) {
          return value_or(stat_path(context, r.path));
        } else if constexpr (std::is_same_v<T, req::List>) {
          return value_or(list_directory(context, r.path, r.after, r.limit));
        } else if constexpr (std::is_same_v<T, req::OpenRead>) {
          auto opened = open_read(context, r.path);
          if (!opened) return std::unexpected(opened.error());
          state.reader = std::move(opened->fd);
          return ResponseValue{std::move(opened->entry)};
        } else if constexpr (std::is_same_v<T, req::BeginWrite>) {
          auto handle = open_parent(context, r.path);
          if (!handle) return std::unexpected(handle.error());
          auto writer = Writer::begin(context.staging.get(), std::move(*handle), r.mode);
          if (!writer) return std::unexpected(writer.error());
          state.writer = std::move(*writer);
          return ResponseValue{Nothing{}};
        } else if constexpr (std::is_same_v<T, req::Mkdir>) {
          if (!context.instance) return nothing_or(make_directory(context, r.path));
          // Inside an instance a new directory is created bound, with no parent given. The result
          // is dropped so that the reply is null, as for a plain Mkdir.
          auto made = create_bound(context, r.path, std::nullopt, caller);
          if (!made) return std::unexpected(made.error());
          return ResponseValue{Nothing{}};
        } else if constexpr (std::is_same_v<T, req::Rename>) {
          if (!context.instance) return nothing_or(rename_path(context, r.from, r.to));
          // Both parents are opened before anything is renamed, so a bad target path fails with
          // the source untouched.
          auto from = open_parent(context, r.from);
          if (!from) return std::unexpected(from.error());
          auto to = open_parent(context, r.to);
          if (!to) return std::unexpected(to.error());
          return nothing_or(scoped_rename(context.staging.get(), *from, *to));
        } else if constexpr (std::is_same_v<T, req::Delete>) {
          if (!context.instance) return nothing_or(delete_path(context, r.path, r.directory, r.expected));
          auto handle = open_parent(context, r.path);
          if (!handle) return std::unexpected(handle.error());
          // The parent is checked once more after opening and before the delete, which must not
          // start if that check fails.
          if (auto s = check_parent(*handle); !s) return std::unexpected(s.error());
          return nothing_or(scoped_delete(context.staging.get(), *handle, r.directory, r.expected));
        } else if constexpr (std::is_same_v<T, req::DirectoryProof>) {
          return value_or(directory_proof(context, r.path));
        } else if constexpr (std::is_same_v<T, req::CreateBoundDirectory>) {
          return value_or(create_bound(context, r.path, r.parent, caller));
        } else if constexpr (std::is_same_v<T, req::RemoveBoundDirectory>) {
          return value_or(remove_bound_directory(context, r.path, r.proof));
        } else if constexpr (std::is_same_v<T, req::BeginDirectory>) {
          auto tx = DirectoryTransaction::begin(context, r.path);
          if (!tx) return std::unexpected(tx.error());
          state.transaction = std::move(*tx);
          return ResponseValue{Nothing{}};
        } else {
          return invalid(kFreshRefused);
        }
      },
      request.value);
}

}  // namespace

// The request must stay alive for the whole call, as current may point into it. The caller value
// is used when entering a scope and when creating bound directories.
Result<ResponseValue> dispatch_session_request(ConnectionState& state, const Request& request,
                                               const RootContext& authorization, std::uint32_t caller) {
  const Request* current = &request;
  if (const auto* instance = std::get_if<req::Instance>(&request.value)) {
    // A scope can be entered once, and only on a connection with nothing open; the nested request
    // is checked before the scope is touched.
    if (state.reader || state.writer || state.transaction || state.scope ||
        !allowed_in_instance(*instance->request)) {
      return invalid(kInstanceRefused);
    }
    auto scope = enter_scope(authorization, instance->root, instance->proof, caller);
    if (!scope) return std::unexpected(scope.error());
    // Stored before the nested request runs, so the connection stays confined even if that request
    // then fails.
    state.scope = std::move(*scope);
    current = instance->request.get();
  }
  // The nested list already excludes these, so this catches the ones sent unwrapped on a later
  // request.
  if (state.scope && is_binding_maintenance(*current)) {
    return invalid("实例作用域不支持宿主目录维护");
  }
  // The root is verified again for each scoped request, because it can change between two of them.
  // Abort is exempt, so staged work can be given up even when the root no longer verifies.
  if (state.scope && state.scope->instance && !std::holds_alternative<req::Abort>(current->value)) {
    if (auto s = verify_instance_root(*state.scope->instance); !s) return std::unexpected(s.error());
  }
  const RootContext& context = state.scope ? *state.scope : authorization;
  // The writer comes before the transaction because both are set while a staged file is being
  // written; the other order would send its Write requests to dispatch_transaction, which refuses
  // them.
  if (state.writer) return dispatch_writing(state, *current);
  if (state.transaction) return dispatch_transaction(state, *current);
  if (state.reader) return dispatch_reading(state, *current);
  return dispatch_fresh(state, *current, context, caller);
}

}  // namespace quillet
