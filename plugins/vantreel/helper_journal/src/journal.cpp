/*
 * Turns journals into JSON files and back, and answers questions about a whole directory of them.
 * A writer first takes a claim, which prepares the directory and holds the lock, and then hands
 * that claim to every save; loads and scans need only a path. The directory queries share one walk
 * that loads each matching entry and passes it to a callback, which decides whether to stop. Load
 * errors travel up unchanged, so an unreadable journal fails the query once the walk reaches it.
 */
#include "vantreel/helper_journal/journal.hpp"

#include <dirent.h>
#include <sys/file.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "core/json_write.hpp"

namespace vantreel::helper_journal {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Calls `visit` with each journal of `dir` (names with the extension
// "json", in listing order) and its file name until it answers true. A
// missing directory has no journals. `visit` answers true to stop.
FileResult<bool> walk_journals(const std::filesystem::path& dir,
                               const std::function<FileResult<bool>(const Journal&, std::string_view)>& visit) {
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) {
    // Before the first claim the directory may not exist, which means no journals. Other failures,
    // such as a plain file at this path, are errors.
    if (errno == ENOENT) return false;
    return std::unexpected(FileError{last_os_text(), std::nullopt});
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared in every round because the load below may have left a value in it.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(FileError{last_os_text(), std::nullopt});
      return false;
    }
    const std::filesystem::path name(entry->d_name);
    if (name.extension() != ".json") continue;  // locks, .tmp- files, anything else
    auto journal = load_helper_journal(dir / name);
    if (!journal) return std::unexpected(std::move(journal.error()));
    // The entry was listed a moment ago, so a file that is gone now is reported, not skipped.
    if (!*journal) return std::unexpected(FileError{std::string(kJournalChanged), std::nullopt});
    auto stop = visit(**journal, entry->d_name);
    if (!stop) return std::unexpected(std::move(stop.error()));
    if (*stop) return true;
  }
}

// The first match ends the walk, so files listed after it are not read and cannot fail the query.
FileResult<bool> any_journal(const std::filesystem::path& dir, const std::function<bool(const Journal&)>& match) {
  return walk_journals(dir, [&](const Journal& j, std::string_view) -> FileResult<bool> { return match(j); });
}

}  // namespace

std::string write_journal_text(const Journal& journal) { return core::json::write_text(journal); }

core::json::ReadResult<Journal> read_journal_text(std::string_view text) {
  return core::json::read_text<Journal>(text);
}

FileResult<HelperJournalClaim> claim_helper_journal(const StatePaths& paths, std::string_view dir_name,
                                                    const core::Uuid& nonce) {
  auto dir = paths.state_dir / dir_name;
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(std::move(made.error()));
  const std::string stem = nonce.str();
  // The lock has its own file because a save replaces the journal; a flock on the journal would
  // stay with the replaced inode.
  auto lock = open_private_file(dir / (stem + ".lock"), true);
  if (!lock) return std::unexpected(FileError{lock.error().description_with_code(), std::nullopt});
  for (;;) {
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    return std::unexpected(FileError{std::string(kClaimHeld), core::sys_error(code).description_with_code()});
  }
  // Built before the return statement moves dir away.
  auto journal = dir / (stem + ".json");
  return HelperJournalClaim(std::move(dir), std::move(journal), std::move(*lock));
}

FileResult<void> save_helper_journal(const HelperJournalClaim& claim, const Journal& journal) {
  // The target comes from the claim and not from journal.nonce, so the caller must pass the
  // journal of the claimed nonce.
  return write_private_file_atomic(claim.dir(), claim.journal_path(), write_journal_text(journal));
}

FileResult<std::optional<Journal>> load_helper_journal(const std::filesystem::path& path, std::size_t cap) {
  return load_private_json<Journal>(path, cap);
}

FileResult<bool> scan_helper_journals(const std::filesystem::path& state_dir, std::string_view dir_name) {
  return any_journal(state_dir / dir_name, [](const Journal& j) { return j.phase != HelperPhase::Cleaned; });
}

FileResult<bool> scan_steam_helper_journals(const std::filesystem::path& state_dir,
                                            const std::optional<core::Uuid>& account) {
  return any_journal(state_dir / kSteamHelperDir, [&](const Journal& j) {
    // With an account given, an anonymous journal holds an empty optional and compares unequal.
    return j.phase != HelperPhase::Cleaned && (!account || j.account_id == account);
  });
}

FileResult<bool> scan_steam_helper_journals_matching(const std::filesystem::path& state_dir,
                                                     std::string_view engine_id, std::string_view image) {
  return any_journal(state_dir / kSteamHelperDir, [&](const Journal& j) {
    return j.phase == HelperPhase::Creating && j.engine_id == engine_id && j.image == image;
  });
}

FileResult<std::vector<core::Uuid>> list_steam_helper_journals_of_task(const std::filesystem::path& state_dir,
                                                                       const core::Uuid& node_id,
                                                                       const core::Uuid& task_id) {
  std::vector<core::Uuid> nonces;
  auto walked = walk_journals(state_dir / kSteamHelperDir,
                              [&](const Journal& j, std::string_view file_name) -> FileResult<bool> {
                                // Other tasks are skipped before the ownership checks, so their
                                // journals cannot fail this listing.
                                if (j.task_id != task_id) return false;
                                if (j.node != node_id || j.minecraft || j.nonce.is_nil() ||
                                    file_name != j.nonce.str() + ".json") {
                                  return std::unexpected(FileError{std::string(kForeignJournal), std::nullopt});
                                }
                                // The ownership checks above also cover cleaned journals; only the
                                // collecting looks at the phase.
                                if (j.phase != HelperPhase::Cleaned) nonces.push_back(j.nonce);
                                return false;
                              });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return nonces;
}

}  // namespace vantreel::helper_journal
