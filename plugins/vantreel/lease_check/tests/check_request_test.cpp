// The reader of the maintenance check request.
#include <gtest/gtest.h>

#include <string>

#include "vantreel/lease_check/check_request.hpp"

namespace vantreel::lease_check {
namespace {

using core::json::Value;

Value parse(std::string_view text) { return Value::parse(text); }

TEST(MaintenanceCheckRequest, ReaderTakesObjectsAndNulls) {
  auto check = read_check_request(parse(R"({"taskId":"11111111-2222-4333-8444-555555555555"})"));
  ASSERT_TRUE(check) << check.error();
  // Only taskId is required: a missing key leaves its optional member empty instead of failing the
  // read.
  EXPECT_FALSE(check->instance_id || check->revision || check->minecraft);
  // An explicit null gives the same result as a missing key, compared as whole records through the
  // defaulted operator==.
  EXPECT_EQ(read_check_request(parse(R"({"taskId":"11111111-2222-4333-8444-555555555555","minecraft":null})")),
            check);
  auto minecraft = read_check_request(parse(R"({"taskId":"11111111-2222-4333-8444-555555555555","revision":"7",)"
                                            R"("minecraft":{"mode":"docker","program":"java","args":[]}})"));
  ASSERT_TRUE(minecraft) << minecraft.error();
  ASSERT_TRUE(minecraft->minecraft);
  // An empty args array is valid input, whereas leaving the key out is refused, as the next test
  // shows.
  EXPECT_TRUE(minecraft->minecraft->args.empty());
  EXPECT_EQ(minecraft->revision, "7");
}

TEST(MaintenanceCheckRequest, ReaderRefusesWhatIsNotItsOwn) {
  struct Case {
    std::string what;
    std::string text;
  };
  // Each case keeps a valid taskId, so the refusal must come from the part named in `what`: an
  // unknown key, a missing required field, or an element of the wrong type.
  const Case cases[] = {
      {"directoryLayout in a check", R"({"taskId":"11111111-2222-4333-8444-555555555555","directoryLayout":"root"})"},
      {"a MinecraftCheck without args",
       R"({"taskId":"11111111-2222-4333-8444-555555555555","minecraft":{"mode":"docker","program":"java"}})"},
      {"a MinecraftCheck with a number in args",
       R"({"taskId":"11111111-2222-4333-8444-555555555555","minecraft":{"mode":"docker","program":"java","args":[1]}})"},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_check_request(parse(c.text)).has_value()) << c.what;
}

}  // namespace
}  // namespace vantreel::lease_check
