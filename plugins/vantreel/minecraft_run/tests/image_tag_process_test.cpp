// The project image reference pointed elsewhere for a moment, through the
// real program: the tag gone (preflight cannot verify the image, a run sees
// it changed) and the tag on an image whose Java runtimes are broken (the
// Java check's exit codes 90 and 91, and preflight reporting the new id).
// Every test restores the reference before it ends.
#include <gtest/gtest.h>

#include <string>

#include "run_fixture.hpp"

namespace vantreel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnavailable =
    "[MC_IMAGE_UNAVAILABLE] 未核实 Linux amd64 的 Minecraft 项目镜像，或其标签正在维护；请检查环境后刷新";
constexpr std::string_view kChanged = "[MC_IMAGE_CHANGED] 目标 Docker Engine 或准确标签的镜像 ID 已变化；请刷新后重新选择";

// Keeps the project image under a spare tag and puts the reference back
// on it when it goes.
class ProjectTag {
 public:
  ProjectTag() : spare_("zelk-test/minecraft-project-spare:" + std::to_string(::getpid())) {
    machine::capture(machine::docker() + "tag " + std::string(kProjectImage) + " " + spare_);
  }
  ~ProjectTag() {
    machine::capture(machine::docker() + "tag " + spare_ + " " + std::string(kProjectImage));
    machine::capture(machine::docker() + "image rm " + spare_ + " >/dev/null 2>&1");
  }
  void remove() { machine::capture(machine::docker() + "image rm " + std::string(kProjectImage) + " >/dev/null"); }
  void point_at(std::string_view reference) {
    machine::capture(machine::docker() + "tag " + std::string(reference) + " " + std::string(kProjectImage));
  }

 private:
  std::string spare_;
};

class MinecraftImageTag : public MinecraftRun {
 protected:
  MinecraftImageTag() : MinecraftRun("mc-tag") {}
  Outcome preflight() {
    auto call = provider_.open_bridge("minecraft.deployment.helper", "minecraftPreflight");
    return finish(call);
  }
};

TEST_F(MinecraftImageTag, WithoutTheImage) {
  const Request request = stage_request(Value{{"kind", "probe"}});
  ProjectTag tag;
  tag.remove();
  Outcome out = preflight();
  EXPECT_EQ(out.code, "imageUnavailable");
  EXPECT_EQ(out.message, kUnavailable);
  out = run(request);
  EXPECT_EQ(out.code, "imageChanged");
  EXPECT_EQ(out.message, kChanged);
  EXPECT_EQ(journal_phase(request), "");
}

TEST_F(MinecraftImageTag, BrokenJavaRuntimes) {
  const std::string faults = image_id_of(kFaultsImage);
  ASSERT_FALSE(faults.empty()) << "the Java faults fixture image is missing";
  ProjectTag tag;
  tag.point_at(kFaultsImage);

  Outcome out = preflight();
  ASSERT_TRUE(out.answer) << out.message;
  EXPECT_EQ(out.answer->value("expectedImageId", ""), faults);

  // The caller's old id no longer holds.
  const Request stale = stage_request(Value{{"kind", "probe"}}, 17, 60);
  EXPECT_EQ(run(stale).code, "imageChanged");

  image_id_ = faults;
  for (const auto& [major, exit] : {std::pair{11u, 90}, std::pair{16u, 91}, std::pair{17u, 0}}) {
    SCOPED_TRACE(major);
    const Request request = stage_request(Value{{"kind", "probe"}}, major, 60);
    out = run(request);
    ASSERT_FALSE(out.code) << *out.code << " " << out.message;
    EXPECT_EQ(out.answer->value("exit", -1), exit);
    EXPECT_EQ(out.answer->value("cleaned", false), true);
  }
}

}  // namespace
}  // namespace vantreel::testing
