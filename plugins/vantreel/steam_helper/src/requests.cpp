/*
 * Turns the JSON of bridge calls into request records, and a stage into SteamCMD arguments. The
 * Record and Tagged specialisations describe the keys to core::json, and the readers only start
 * read_value on them. Reading checks the shape, the app id and the layout text; nil ids, login
 * names, branches and the pairing of account and stage are left to validate_run_request.
 * build_steamcmd_arguments tests the login name and branch again and adds the install directory,
 * so it does not depend on that call.
 */
#include "vantreel/steam_helper/requests.hpp"

#include "core/utf8.hpp"

namespace vantreel::steam_helper {
namespace {

using core::json::Event;
using core::json::EventKind;
using core::json::Reader;

// Steam application ids: 1 to 4294967295.
struct AppIdCodec {
  static constexpr std::string_view expecting = "a nonzero u32";
  static bool read(Reader& r, std::uint32_t& out) {
    const Event* e = r.value();
    if (e == nullptr) return false;
    // An I64 event is still a number, so it is refused for its value; strings, booleans and the
    // like are refused for their type.
    if (e->kind == EventKind::I64) return r.invalid_value(*e, expecting);
    if (e->kind != EventKind::U64) return r.invalid_type(*e, expecting);
    // Tested before the cast: 4294967295 passes, while 4294967296 would be cut down to 0.
    if (e->u == 0 || e->u > 0xFFFF'FFFFu) return r.invalid_value(*e, expecting);
    out = static_cast<std::uint32_t>(e->u);
    r.advance();
    return true;
  }
  static void write(core::json::Emitter& w, std::uint32_t v) { w.u64(v); }
};

// directoryLayout: present only as the text "root".
struct LayoutCodec {
  static constexpr std::string_view expecting = "a string";
  static bool read(Reader& r, bool& out) {
    const Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind != EventKind::String) return r.invalid_type(*e, expecting);
    // Another text is an error and is not read as false; false comes from leaving the key out,
    // which the Download record allows.
    if (e->text() != "root") return r.fail(*e, kLayoutInvalid);
    out = true;
    r.advance();
    return true;
  }
  static void write(core::json::Emitter& w, bool) { w.string("root"); }
};

// Compared by range, so the locale has no influence and bytes of non-ASCII characters fail.
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Folds only A to Z, so "Anonymous" equals "anonymous" and other bytes must match exactly.
bool is_ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Absolute, valid UTF-8, without '"' and without control characters
// (U+0000 to U+001F, U+007F to U+009F).
bool is_acceptable_install_dir(std::string_view dir) {
  // The loop below relies on valid UTF-8: after C2 the next byte is then known to be 80 to BF, so
  // testing its upper bound is enough. C2 85 is refused and C2 A0 is accepted.
  if (!dir.starts_with('/') || !core::is_valid_utf8(dir)) return false;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    const auto c = static_cast<unsigned char>(dir[i]);
    if (c < 0x20 || c == 0x7F || c == '"') return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < dir.size() && static_cast<unsigned char>(dir[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// The stages that cannot run without an account. A download may have one or not, so it is not
// listed and callers test for it separately.
bool needs_account(const Stage& stage) {
  return std::holds_alternative<stage::Login>(stage) || std::holds_alternative<stage::VerifyLogin>(stage);
}

// Also true for stages other than a download and for a download without a branch, as there is
// nothing to check.
bool branch_holds(const Stage& stage) {
  const auto* download = std::get_if<stage::Download>(&stage);
  return download == nullptr || !download->branch || is_valid_branch(*download->branch);
}

}  // namespace
}  // namespace vantreel::steam_helper

namespace core::json {

namespace sh = vantreel::steam_helper;

// These specialisations must stand in the namespace of the primary templates and ahead of the
// readers, whose read_value calls instantiate them.
template <>
struct Record<sh::stage::Probe> {
  static constexpr std::string_view expecting = "struct variant Stage::Probe";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<sh::stage::Login> {
  static constexpr std::string_view expecting = "struct variant Stage::Login";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<sh::stage::VerifyLogin> {
  static constexpr std::string_view expecting = "struct variant Stage::VerifyLogin";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<sh::stage::InspectAppInfo> {
  using T = sh::stage::InspectAppInfo;
  static constexpr std::string_view expecting = "struct variant Stage::InspectAppInfo";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(field<&T::app_id, sh::AppIdCodec>("appId"));
};
template <>
struct Record<sh::stage::Download> {
  using T = sh::stage::Download;
  static constexpr std::string_view expecting = "struct variant Stage::Download";
  static constexpr Unknown unknown = Unknown::Reject;
  // The order of the tuple is also the order of the array form of the record, so moving a field
  // changes what such callers send. appId and validate have no default, unlike prefetchAppInfo and
  // directoryLayout.
  static constexpr auto fields = std::make_tuple(
      field<&T::app_id, sh::AppIdCodec>("appId"), field<&T::validate>("validate"),
      field<&T::prefetch_app_info>("prefetchAppInfo").defaulted(), field<&T::branch>("branch"),
      field<&T::root_layout, sh::LayoutCodec>("directoryLayout").defaulted());
};
template <>
struct Tagged<sh::Stage> {
  static constexpr std::string_view tag = "stage";
  static constexpr std::string_view expecting = "internally tagged enum Stage";
  // Position is the only link between a name and an alternative of the Stage variant, so both
  // lists must keep the same order; index 3 is inspectAppInfo in each.
  static constexpr std::array<std::string_view, 5> names{"probe", "login", "verifyLogin", "inspectAppInfo",
                                                         "download"};
};

template <>
struct Record<sh::RunRequest> {
  using T = sh::RunRequest;
  static constexpr std::string_view expecting = "struct RunRequest";
  static constexpr Unknown unknown = Unknown::Reject;
  // Here too the order is that of the array form: taskId first, stage last.
  static constexpr auto fields =
      std::make_tuple(field<&T::task_id>("taskId"), field<&T::nonce>("nonce"), field<&T::account_id>("accountId"),
                      field<&T::login_name>("loginName"), field<&T::stage>("stage"));
};
template <>
struct Record<sh::Reconcile> {
  static constexpr std::string_view expecting = "struct Reconcile";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(field<&sh::Reconcile::nonce>("nonce"));
};
template <>
struct Record<sh::OriginalTask> {
  static constexpr std::string_view expecting = "struct OriginalTask";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(field<&sh::OriginalTask::task_id>("taskId"));
};
template <>
struct Record<sh::AccountRef> {
  static constexpr std::string_view expecting = "struct AccountRef";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(field<&sh::AccountRef::account_id>("accountId"));
};

}  // namespace core::json

namespace vantreel::steam_helper {

core::json::ReadResult<Stage> read_steam_stage(const core::json::Value& value) {
  return core::json::read_value<Stage>(value);
}
core::json::ReadResult<RunRequest> read_run_request(const core::json::Value& value) {
  return core::json::read_value<RunRequest>(value);
}
core::json::ReadResult<Reconcile> read_reconcile(const core::json::Value& value) {
  return core::json::read_value<Reconcile>(value);
}
core::json::ReadResult<OriginalTask> read_original_task(const core::json::Value& value) {
  return core::json::read_value<OriginalTask>(value);
}
core::json::ReadResult<AccountRef> read_account_ref(const core::json::Value& value) {
  return core::json::read_value<AccountRef>(value);
}

bool is_valid_login_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!is_name_byte(c)) return false;
  }
  // The argument builder logs in as "anonymous" when there is no login name, so an account of that
  // name could not be told from a run without one.
  return !is_ascii_case_equal(name, "anonymous");
}

bool is_valid_branch(std::string_view branch) {
  // A leading '-' is refused because the branch follows -beta as an argument of its own and could
  // be taken for another option.
  if (branch.empty() || branch.size() > 64 || branch.front() == '-') return false;
  for (char c : branch) {
    if (!is_name_byte(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Settles which stages go with an account; the readers accept any combination.
bool validate_run_request(const RunRequest& request) {
  if (request.task_id.is_nil() || request.nonce.is_nil()) return false;
  const bool download = std::holds_alternative<stage::Download>(request.stage);
  if (request.account_id) {
    if (request.account_id->is_nil()) return false;
    if (!request.login_name || !is_valid_login_name(*request.login_name)) return false;
    // With an account, this refuses probe and inspectAppInfo.
    if (!needs_account(request.stage) && !download) return false;
  } else {
    // A login name without an account is refused too, so the two are present or absent together.
    if (request.login_name) return false;
    if (needs_account(request.stage)) return false;
  }
  return branch_holds(request.stage);
}

std::optional<std::vector<std::string>> build_steamcmd_arguments(const Stage& stage,
                                                                 const std::optional<std::string>& install_dir,
                                                                 const std::optional<std::string>& login_name) {
  // Applies to every stage, even to those that do not put the name into their arguments.
  if (login_name && !is_valid_login_name(*login_name)) return std::nullopt;
  if (!branch_holds(stage)) return std::nullopt;
  std::vector<std::string> args{"+@ShutdownOnFailedCommand", "1"};
  // Login is the one stage that leaves the password prompt on; the others are told not to wait for
  // one.
  if (!std::holds_alternative<stage::Login>(stage)) {
    args.insert(args.end(), {"+@NoPromptForPassword", "1"});
  }
  if (const auto* inspect = std::get_if<stage::InspectAppInfo>(&stage)) {
    const std::string app = std::to_string(inspect->app_id);
    // The print is given twice; the request's account is never used here.
    args.insert(args.end(),
                {"+login", "anonymous", "+app_info_update", "1", "+app_info_print", app, "+app_info_print", app});
  } else if (!std::holds_alternative<stage::Probe>(stage)) {
    // Reached by login, verifyLogin and download. A probe skips this and gets just the two
    // settings and +quit; inspectAppInfo ignores the directory.
    if (!install_dir || !is_acceptable_install_dir(*install_dir)) return std::nullopt;
    const auto* download = std::get_if<stage::Download>(&stage);
    // Only a download may fall back to the anonymous login below.
    if (!login_name && download == nullptr) return std::nullopt;
    // SteamCMD wants the install directory set before the login, so this order matters.
    args.insert(args.end(), {"+force_install_dir", *install_dir, "+login", login_name ? *login_name : "anonymous"});
    if (download != nullptr) {
      const std::string app = std::to_string(download->app_id);
      if (download->prefetch_app_info) args.insert(args.end(), {"+app_info_update", "1", "+app_info_print", app});
      // The branch and validate belong to +app_update and must follow it directly. App 10 with
      // branch "test" and validate gives +app_update 10 -beta test validate.
      args.insert(args.end(), {"+app_update", app});
      if (download->branch) args.insert(args.end(), {"-beta", *download->branch});
      if (download->validate) args.emplace_back("validate");
    }
  }
  // Comes last for every stage, so SteamCMD ends once the commands before it are done.
  args.emplace_back("+quit");
  return args;
}

}  // namespace vantreel::steam_helper
