/*
 * Gives a test a scratch tree and a listening socket in SetUp(), and leaves the launch to start()
 * so that the test body can lay out files first. The socket is bound in the scratch work
 * directory, and the executor takes its root, its arguments and its descriptor from those two
 * pieces. The file helpers work on the mounted tree directly, outside the chroot, while requests
 * travel through a Client. The free functions build request JSON and unwrap the replies.
 */
#include "files_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quillet::testing {

void FilesTest::SetUp() {
  data_.emplace(scratch_options());
  listener_.emplace(make_unix_listener(data_->work_dir()));
  ASSERT_EQ(::mkdir((data_->root_dir() + "/outside").c_str(), 0755), 0);
  write_file(outside("secret"), "SECRET");
}

// Reverse of the set-up order: a running executor is killed and reaped before its socket is
// removed and its tree unmounted.
void FilesTest::TearDown() {
  executor_.reset();
  listener_.reset();
  data_.reset();
}

LaunchOptions FilesTest::launch_options() {
  LaunchOptions options;
  options.root_dir = data_->root_dir();
  options.args = default_arguments(*data_);
  options.activation_fd = listener_->fd;
  return options;
}

void FilesTest::start() {
  executor_.emplace(launch_options());
  wait_until_serving(listener_->path);
}

Client FilesTest::scoped_peer(const std::string& name) {
  auto client = peer();
  // Each reply feeds the next request: the proof for the empty path is the parent of the new
  // directory, whose own proof then goes into Instance.
  auto root = ok_value(client.scoped({{"DirectoryProof", {{"path", ""}}}}));
  auto proof = ok_value(client.scoped({{"CreateBoundDirectory", {{"path", name}, {"parent", root}}}}));
  ok_value(client.scoped({{"Instance", {{"root", name}, {"proof", proof}, {"request", stat_request("")}}}}));
  return client;
}

void FilesTest::write_file(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // The mode given at creation would pass through the umask; chmod sets it exactly.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string FilesTest::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void FilesTest::make_dir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  // With a umask of 022, mkdir alone would turn 0777 into 0755.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::vector<std::string> FilesTest::staging_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(data_->staging_dir().c_str());
  if (dir == nullptr) return names;
  while (dirent* item = ::readdir(dir)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string> FilesTest::cleanup_names() {
  std::vector<std::string> out;
  for (const auto& name : staging_names()) {
    if (name.rfind("cleanup-", 0) == 0) out.push_back(name);
  }
  return out;
}

json bytes_of(const std::string& text) {
  json out = json::array();
  // Unsigned, so that byte 0xFF becomes 255 and not -1.
  for (unsigned char c : text) out.push_back(c);
  return out;
}
json begin(const std::string& path, const json& mode) { return {{"BeginWrite", {{"path", path}, {"mode", mode}}}}; }
json write(const std::string& text) { return {{"Write", {{"data", bytes_of(text)}}}}; }
json stat_request(const std::string& path) { return {{"Stat", {{"path", path}}}}; }

json ok_value(const json& reply) {
  EXPECT_TRUE(reply.contains("Ok")) << reply.dump();
  // EXPECT_TRUE does not leave the function, so a failed reply yields null and the test goes on.
  return reply.contains("Ok") ? reply["Ok"] : json();
}

std::string error_text(const json& reply) {
  // An unexpected success becomes text that matches no expected error, so the comparison fails and
  // shows the reply.
  if (!reply.contains("Err")) return "not an error: " + reply.dump();
  return reply["Err"]["kind"].get<std::string>() + ": " + reply["Err"]["message"].get<std::string>();
}

}  // namespace quillet::testing
