// The helper journal: one small JSON file per helper request (a SteamCMD or
// a Minecraft helper container), saved before each Engine side effect of the
// helper, naming what is about to happen and what is known of the
// container. After a crash, a lost caller or a repeated request it is the
// only evidence of which container belongs to which request.
//
//   S/steam-docker-helpers/            private directory of Steam helpers
//   S/minecraft-docker-helpers/        private directory of Minecraft helpers
//   <dir>/<nonce>.json                 the journal of the request's nonce
//   <dir>/<nonce>.lock                 its claim lock file (empty)
//   <dir>/.tmp-<uuid>                  transient file of an atomic save
//
// Journal and lock files are never deleted: a "cleaned" journal stays as the
// record that its nonce was used. A call works on a journal only while it
// holds the nonce's claim; the scans read without a claim and write nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "vantreel/state/private_files.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::helper_journal {

inline constexpr std::string_view kSteamHelperDir = "steam-docker-helpers";
inline constexpr std::string_view kMinecraftHelperDir = "minecraft-docker-helpers";

inline constexpr std::size_t kJournalLimit = 8192;

inline constexpr std::string_view kClaimHeld = "原 Steam helper 仍由另一调用持有，请查询原任务";
inline constexpr std::string_view kJournalChanged = "Steam helper 原记录在检查时改变";
inline constexpr std::string_view kForeignJournal = "原 Steam helper 台账归属不符，未释放占用";

// Where a helper's life stands, in the order it goes; only Cleaned is final.
enum class HelperPhase : std::uint8_t { Creating, Created, Starting, Started, Stopping, Removing, Cleaned };

struct Journal {
  core::Uuid node;                        // the node whose state directory holds it
  core::Uuid task_id;                     // host task of the original request
  core::Uuid nonce;                       // the request's nonce, the file name stem
  std::optional<core::Uuid> account_id;   // none: anonymous Steam, or Minecraft
  bool minecraft = false;
  std::string engine_id;                  // verified Engine the helper lives on
  std::string image;                      // full image id the helper is created from
  std::optional<std::string> container;   // full id once the create was confirmed
  std::optional<std::string> started_at;  // normalised start time once confirmed
  HelperPhase phase = HelperPhase::Creating;
  bool stop_attempted = false;
  bool operator==(const Journal&) const = default;
};

// Compact JSON, keys in record order, the three optional values as null,
// `minecraft` only when true.
std::string write_journal_text(const Journal& journal);
core::json::ReadResult<Journal> read_journal_text(std::string_view text);

// The claim of one nonce: the exclusive flock on <dir>/<nonce>.lock, held
// until the claim is dropped.
class HelperJournalClaim {
 public:
  HelperJournalClaim(HelperJournalClaim&&) noexcept = default;
  HelperJournalClaim& operator=(HelperJournalClaim&&) noexcept = default;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& journal_path() const { return journal_; }

 private:
  friend FileResult<HelperJournalClaim> claim_helper_journal(const StatePaths& paths, std::string_view dir_name,
                                                             const core::Uuid& nonce);
  HelperJournalClaim(std::filesystem::path dir, std::filesystem::path journal, core::UniqueFd lock)
      : dir_(std::move(dir)), journal_(std::move(journal)), lock_(std::move(lock)) {}
  std::filesystem::path dir_;
  std::filesystem::path journal_;
  core::UniqueFd lock_;
};

// Ensures S/<dir_name> as a private directory, opens (creating) the nonce's
// lock file as a private file and takes the flock without waiting. Busy, or
// a failed lock call: kClaimHeld with the lock failure as cause.
FileResult<HelperJournalClaim> claim_helper_journal(const StatePaths& paths, std::string_view dir_name,
                                                    const core::Uuid& nonce);

// Replaces the claim's journal file atomically; on failure the previous
// content stays.
FileResult<void> save_helper_journal(const HelperJournalClaim& claim, const Journal& journal);

// The journal at `path` (at most `cap` bytes, a private file), or none when
// the file does not exist.
FileResult<std::optional<Journal>> load_helper_journal(const std::filesystem::path& path,
                                                       std::size_t cap = kJournalLimit);

// Is any journal of S/<dir_name> not cleaned? A missing directory answers
// false. Only names with the extension "json" are read; any read or parse
// error fails the scan.
FileResult<bool> scan_helper_journals(const std::filesystem::path& state_dir, std::string_view dir_name);

// Over S/steam-docker-helpers: is any journal not cleaned (of `account`
// only, when given)?
FileResult<bool> scan_steam_helper_journals(const std::filesystem::path& state_dir,
                                            const std::optional<core::Uuid>& account);

// Over S/steam-docker-helpers: is any journal still creating a helper on
// `engine_id` from `image` (both compared byte for byte)?
FileResult<bool> scan_steam_helper_journals_matching(const std::filesystem::path& state_dir,
                                                     std::string_view engine_id, std::string_view image);

// The nonces of the unfinished Steam helper journals of one host task, in
// listing order. A journal of the task that belongs to another node, is a
// Minecraft journal, has the nil nonce or is stored under a name other than
// "<nonce>.json" fails the walk with kForeignJournal.
FileResult<std::vector<core::Uuid>> list_steam_helper_journals_of_task(const std::filesystem::path& state_dir,
                                                                       const core::Uuid& node_id,
                                                                       const core::Uuid& task_id);

}  // namespace vantreel::helper_journal

template <>
struct core::json::UnitEnum<vantreel::helper_journal::HelperPhase> {
  static constexpr std::array<std::string_view, 7> names{"creating", "created",  "starting", "started",
                                                         "stopping", "removing", "cleaned"};
};

template <>
struct core::json::Record<vantreel::helper_journal::Journal> {
  using T = vantreel::helper_journal::Journal;
  static constexpr std::string_view expecting = "struct Journal";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(
      field<&T::node>("node"), field<&T::task_id>("taskId"), field<&T::nonce>("nonce"),
      field<&T::account_id>("accountId"), field<&T::minecraft>("minecraft").defaulted().omit_when(is_false),
      field<&T::engine_id>("engineId"), field<&T::image>("image"), field<&T::container>("container"),
      field<&T::started_at>("startedAt"), field<&T::phase>("phase"), field<&T::stop_attempted>("stopAttempted"));
};
