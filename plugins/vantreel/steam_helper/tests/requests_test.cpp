// The Steam bridge request readers, the run request rule and the SteamCMD
// argument lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantreel/steam_helper/requests.hpp"

namespace vantreel::steam_helper {
namespace {

using core::json::Value;
using Args = std::vector<std::string>;

// Checks the path from a bridge request to a SteamCMD command line, one step at a time: JSON is
// read into typed requests and stages, the combination of account, login name and stage is
// validated, and the argument list is built. Most tests are tables whose rows are run through one
// function, with the row's label or input printed on failure. The steps are tested apart, so a
// request that reads well may still be refused by the run rule, and the argument builder does its
// own checks on what it is given.
constexpr std::string_view kTask = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kNonce = "01234567-89ab-4cde-8f01-23456789abcd";
constexpr std::string_view kAccount = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

core::Uuid uuid(std::string_view text) { return *core::Uuid::parse(text); }

Value parse(std::string_view text) { return Value::parse(text); }

// Holds just the required keys; tests add the optional ones to the returned object.
Value run_params(Value stage) { return Value{{"taskId", kTask}, {"nonce", kNonce}, {"stage", std::move(stage)}}; }

TEST(SteamRequests, ReadersTakeObjectsArraysAndNulls) {
  auto minimal = read_run_request(run_params({{"stage", "probe"}}));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->task_id, uuid(kTask));
  EXPECT_FALSE(minimal->account_id);
  EXPECT_FALSE(minimal->login_name);
  EXPECT_TRUE(std::holds_alternative<stage::Probe>(minimal->stage));

  // An explicit null must read the same as a missing key.
  Value nulls = run_params({{"stage", "probe"}});
  nulls["accountId"] = nullptr;
  nulls["loginName"] = nullptr;
  EXPECT_EQ(read_run_request(nulls), minimal);

  // Any text form of a UUID, and the array form.
  auto array = read_run_request(parse(R"(["{11111111-2222-4333-8444-555555555555}",)"
                                      R"("0123456789AB4CDE8F0123456789ABCD", null, null, {"stage":"probe"}])"));
  ASSERT_TRUE(array) << array.error();
  // The array gives the fields by position: taskId, nonce, accountId, loginName, stage. The braced
  // UUID and the one in capitals without hyphens must equal kTask and kNonce, since UUIDs are
  // compared by value and not by text.
  EXPECT_EQ(*array, *minimal);

  // Requests with one field take an array of one element as well as an object.
  EXPECT_EQ(read_reconcile(parse(R"(["01234567-89ab-4cde-8f01-23456789abcd"])")),
            (Reconcile{uuid(kNonce)}));
  EXPECT_EQ(read_original_task(parse(R"({"taskId":"urn:uuid:11111111-2222-4333-8444-555555555555"})")),
            (OriginalTask{uuid(kTask)}));
  EXPECT_EQ(read_account_ref(parse(R"({"accountId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})")),
            (AccountRef{uuid(kAccount)}));
}

TEST(SteamRequests, ReadersRefuseWhatIsNotTheirs) {
  using Reader = bool (*)(const Value&);
  // The readers return different types. Lambdas without captures convert to a plain function
  // pointer, so each can be reduced to accepted or not and share one table.
  const Reader run = [](const Value& v) { return read_run_request(v).has_value(); };
  const Reader reconcile = [](const Value& v) { return read_reconcile(v).has_value(); };
  const Reader account = [](const Value& v) { return read_account_ref(v).has_value(); };
  struct Case {
    std::string what;
    Reader reader;
    std::string text;
  };
  // Ends in a comma so that a row can append its own keys. The row without a stage cuts that comma
  // off; otherwise the text would be broken JSON and would not test the missing key.
  const std::string head = R"("taskId":"11111111-2222-4333-8444-555555555555","nonce":"01234567-89ab-4cde-8f01-23456789abcd",)";
  const Case cases[] = {
      {"a key differing only in case", run, "{" + head + R"("accountid":null,"stage":{"stage":"probe"}})"},
      {"an unknown key", run, "{" + head + R"("extra":1,"stage":{"stage":"probe"}})"},
      {"accountId a number", run, "{" + head + R"("accountId":5,"stage":{"stage":"probe"}})"},
      {"loginName an array", run, "{" + head + R"("loginName":["x"],"stage":{"stage":"probe"}})"},
      {"no stage", run, "{" + head.substr(0, head.size() - 1) + "}"},
      {"a short array", run, R"(["11111111-2222-4333-8444-555555555555","01234567-89ab-4cde-8f01-23456789abcd"])"},
      {"null", run, "null"},
      {"a text", run, R"("probe")"},
      {"not a UUID", reconcile, R"({"nonce":"0123"})"},
      {"a two-element array", reconcile,
       R"(["01234567-89ab-4cde-8f01-23456789abcd","01234567-89ab-4cde-8f01-23456789abcd"])"},
      {"a missing key", account, "{}"},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.reader(parse(c.text))) << c.what;
}

TEST(SteamStages, ReadTheFiveStages) {
  struct Case {
    std::string text;
    Stage stage;
  };
  // Probe and verifyLogin accept keys they have no use for, even an appId of 0 that inspectAppInfo
  // would refuse. The largest appId is 4294967295, the top of a 32-bit unsigned integer. In a
  // download, a missing prefetchAppInfo reads as false, a missing or null branch as no branch, and
  // a missing directoryLayout as not root.
  const Case cases[] = {
      {R"({"stage":"probe","anything":[1,2]})", stage::Probe{}},
      {R"({"stage":"login"})", stage::Login{}},
      {R"({"stage":"verifyLogin","appId":0})", stage::VerifyLogin{}},
      {R"({"stage":"inspectAppInfo","appId":730})", stage::InspectAppInfo{730}},
      {R"({"stage":"inspectAppInfo","appId":4294967295})", stage::InspectAppInfo{4294967295u}},
      {R"({"stage":"download","appId":1,"validate":false})", stage::Download{1, false, false, std::nullopt, false}},
      {R"({"stage":"download","appId":2,"validate":true,"prefetchAppInfo":true,"branch":"beta-1.x",)"
       R"("directoryLayout":"root"})",
       stage::Download{2, true, true, "beta-1.x", true}},
      {R"({"stage":"download","appId":3,"validate":true,"branch":null})", stage::Download{3, true, false, {}, false}},
  };
  for (const Case& c : cases) {
    auto read = read_steam_stage(parse(c.text));
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.stage) << c.text;
  }
}

TEST(SteamStages, RefuseBadStages) {
  struct Case {
    std::string text;
    // Only the start is compared, so the reader may add detail after it.
    std::string error;  // the start of the reader's text
  };
  // A whole number out of range is an invalid value (0, -1, or 4294967296, one past the limit),
  // while 1.5 and "730" are an invalid type. Unlike probe, inspectAppInfo and download refuse
  // unknown keys, and keys are case-sensitive. The server layout is chosen by leaving
  // directoryLayout out: "server" is refused as a value, and so is null, although a null branch is
  // accepted.
  const Case cases[] = {
      {"null", "invalid type: null, expected internally tagged enum Stage"},
      {"true", "invalid type"},
      {"{}", "missing field `stage`"},
      {R"({"stage":"update"})", "unknown variant `update`"},
      {R"({"stage":"Probe"})", "unknown variant `Probe`"},
      {R"({"stage":"inspectAppInfo","appId":0})", "invalid value: integer `0`, expected a nonzero u32"},
      {R"({"stage":"inspectAppInfo","appId":4294967296})", "invalid value"},
      {R"({"stage":"inspectAppInfo","appId":-1})", "invalid value"},
      {R"({"stage":"inspectAppInfo","appId":1.5})", "invalid type"},
      {R"({"stage":"inspectAppInfo","appId":"730"})", "invalid type"},
      {R"({"stage":"inspectAppInfo"})", "missing field `appId`"},
      {R"({"stage":"inspectAppInfo","appId":1,"validate":true})", "unknown field `validate`"},
      {R"({"stage":"download","appId":1})", "missing field `validate`"},
      {R"({"stage":"download","appId":1,"validate":1})", "invalid type"},
      {R"({"stage":"download","appId":1,"validate":true,"prefetchAppInfo":null})", "invalid type"},
      {R"({"stage":"download","appId":1,"validate":true,"branch":5})", "invalid type"},
      {R"({"stage":"download","appId":1,"validate":true,"Branch":"x"})", "unknown field `Branch`"},
      {R"({"stage":"download","appId":1,"validate":true,"directoryLayout":"server"})", std::string(kLayoutInvalid)},
      {R"({"stage":"download","appId":1,"validate":true,"directoryLayout":""})", std::string(kLayoutInvalid)},
      {R"({"stage":"download","appId":1,"validate":true,"directoryLayout":null})", "invalid type"},
  };
  for (const Case& c : cases) {
    auto read = read_steam_stage(parse(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.error)) << c.text << ": " << read.error();
  }
}

TEST(SteamRequests, LoginNameAndBranchRules) {
  struct Case {
    std::string text;
    bool login;
    bool branch;
  };
  // Both rules stop at 64 characters and refuse empty text, spaces and non-ASCII bytes. A branch
  // may also contain dots and hyphens, but not start with a hyphen, which would look like an
  // option on the command line. The name anonymous is refused as a login in any mix of case, since
  // it selects the login without an account; anonymous1 is an ordinary name.
  const Case cases[] = {
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, false},
      {"", false, false},
      {"user_1", true, true},
      {"user.name", false, true},
      {"user-name", false, true},
      {"-beta", false, false},
      {"b1.-_x", false, true},
      {"anonymous", false, true},
      {"ANONYMOUS", false, true},
      {"Anonymous", false, true},
      {"anonymous1", true, true},
      {"with space", false, false},
      {"caf\xc3\xa9", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_login_name(c.text), c.login) << c.text;
    EXPECT_EQ(is_valid_branch(c.text), c.branch) << c.text;
  }
}

// Without an account, probe, inspectAppInfo and download are allowed; with one, login, verifyLogin
// and download. Download is the one stage open to both.
TEST(SteamRequests, RunRequestRule) {
  const core::Uuid account = uuid(kAccount);
  const stage::Download download{10, false, false, std::nullopt, false};
  struct Case {
    std::string what;
    std::optional<core::Uuid> account;
    std::optional<std::string> login;
    Stage stage;
    bool accepted;
  };
  // Each refused row breaks a single condition, so a failure points to the condition that was
  // lost. The account and the login name must come together, and a nil account does not count as
  // one.
  const Case cases[] = {
      {"anonymous probe", {}, {}, stage::Probe{}, true},
      {"anonymous inspect", {}, {}, stage::InspectAppInfo{1}, true},
      {"anonymous download", {}, {}, download, true},
      {"anonymous login", {}, {}, stage::Login{}, false},
      {"anonymous verifyLogin", {}, {}, stage::VerifyLogin{}, false},
      {"account login", account, "steamuser", stage::Login{}, true},
      {"account verifyLogin", account, "steamuser", stage::VerifyLogin{}, true},
      {"account download", account, "steamuser", download, true},
      {"account probe", account, "steamuser", stage::Probe{}, false},
      {"account inspect", account, "steamuser", stage::InspectAppInfo{1}, false},
      {"probe with a login name but no account", {}, "steamuser", stage::Probe{}, false},
      {"login with the nil account", core::Uuid{}, "steamuser", stage::Login{}, false},
      {"account without a login name", account, {}, stage::Login{}, false},
      {"account with an invalid login name", account, "anonymous", stage::Login{}, false},
      {"download with a bad branch", {}, {}, stage::Download{10, false, false, "-x", false}, false},
      {"download with a good branch", account, "steamuser", stage::Download{10, false, false, "public", false}, true},
  };
  for (const Case& c : cases) {
    const RunRequest request{uuid(kTask), uuid(kNonce), c.account, c.login, c.stage};
    EXPECT_EQ(validate_run_request(request), c.accepted) << c.what;
  }
  // The same anonymous probe is accepted in the table, so here the nil task id, and then the nil
  // nonce, is the sole reason for refusal.
  EXPECT_FALSE(validate_run_request(RunRequest{core::Uuid{}, uuid(kNonce), {}, {}, stage::Probe{}}));
  EXPECT_FALSE(validate_run_request(RunRequest{uuid(kTask), core::Uuid{}, {}, {}, stage::Probe{}}));
}

TEST(SteamCmdArguments, ListsPerStage) {
  struct Case {
    std::string what;
    Stage stage;
    std::optional<std::string> dir;
    std::optional<std::string> login;
    Args args;
  };
  // Login is the one list without +@NoPromptForPassword, because that stage has to let SteamCMD
  // ask for the password. The install directory comes before +login where there is one.
  // InspectAppInfo takes no directory and logs in as anonymous even when a login name is passed.
  // In the full download, -beta with its branch and validate follow the app id because they are
  // options of +app_update, and the app info is fetched before the update.
  const Case cases[] = {
      {"probe", stage::Probe{}, {}, {}, {"+@ShutdownOnFailedCommand", "1", "+@NoPromptForPassword", "1", "+quit"}},
      {"login", stage::Login{}, "/var/lib/zelk-steam", "steamuser",
       {"+@ShutdownOnFailedCommand", "1", "+force_install_dir", "/var/lib/zelk-steam", "+login", "steamuser", "+quit"}},
      {"verifyLogin", stage::VerifyLogin{}, "/var/lib/zelk-steam", "steamuser",
       {"+@ShutdownOnFailedCommand", "1", "+@NoPromptForPassword", "1", "+force_install_dir", "/var/lib/zelk-steam",
        "+login", "steamuser", "+quit"}},
      {"inspectAppInfo", stage::InspectAppInfo{730}, {}, "ignored",
       {"+@ShutdownOnFailedCommand", "1", "+@NoPromptForPassword", "1", "+login", "anonymous", "+app_info_update",
        "1", "+app_info_print", "730", "+app_info_print", "730", "+quit"}},
      {"plain anonymous download", stage::Download{740, false, false, {}, false}, "/data/server", {},
       {"+@ShutdownOnFailedCommand", "1", "+@NoPromptForPassword", "1", "+force_install_dir", "/data/server",
        "+login", "anonymous", "+app_update", "740", "+quit"}},
      {"full download", stage::Download{4294967295u, true, true, "beta_2", true}, "/data", "steamuser",
       {"+@ShutdownOnFailedCommand", "1", "+@NoPromptForPassword", "1", "+force_install_dir", "/data", "+login",
        "steamuser", "+app_info_update", "1", "+app_info_print", "4294967295", "+app_update", "4294967295", "-beta",
        "beta_2", "validate", "+quit"}},
  };
  // The order of arguments counts, so whole lists are compared.
  for (const Case& c : cases) {
    auto args = build_steamcmd_arguments(c.stage, c.dir, c.login);
    ASSERT_TRUE(args) << c.what;
    EXPECT_EQ(*args, c.args) << c.what;
  }
}

TEST(SteamCmdArguments, NoneWhenAnInputIsNotAcceptable) {
  // Valid apart from its directory, so the rows that use it test the directory alone.
  const stage::Download download{740, false, false, {}, false};
  struct Case {
    std::string what;
    Stage stage;
    std::optional<std::string> dir;
    std::optional<std::string> login;
  };
  // A bad login name is refused even for probe, which would not use it. Directories must be
  // absolute, valid UTF-8 and free of quotes and control characters. Control characters are judged
  // by code point: the bytes C2 85 are U+0085 and are refused, while FF cannot occur in UTF-8 at
  // all.
  const Case cases[] = {
      {"an invalid login name", stage::Probe{}, {}, "bad-name"},
      {"an invalid branch", stage::Download{740, false, false, "-beta", false}, "/data", {}},
      {"download without a directory", download, {}, {}},
      {"a relative directory", download, "data/server", {}},
      {"a double quote", download, "/data/\"x", {}},
      {"a newline", download, "/data/x\ny", {}},
      {"DEL", download, "/data/x\x7f", {}},
      {"U+0085", download, "/data/x\xc2\x85", {}},
      {"invalid UTF-8", download, "/data/\xff", {}},
      {"login without a login name", stage::Login{}, "/var/lib/zelk-steam", {}},
      {"verifyLogin without a login name", stage::VerifyLogin{}, "/var/lib/zelk-steam", {}},
      {"login without a directory", stage::Login{}, {}, "steamuser"},
  };
  for (const Case& c : cases) EXPECT_FALSE(build_steamcmd_arguments(c.stage, c.dir, c.login)) << c.what;
  // U+00A0 is not a control character.
  EXPECT_TRUE(build_steamcmd_arguments(download, "/data/x\xc2\xa0", {}));
}

}  // namespace
}  // namespace vantreel::steam_helper
