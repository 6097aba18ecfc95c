// A worker context on a scratch node state directory, with the ledger
// written and read through the store.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::testing {

class LedgerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "vantreel-instances-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    auto paths = prepare_private_dirs(dir_);
    ASSERT_TRUE(paths) << paths.error().full_text();
    context_ = std::make_shared<DockerContext>();
    context_->paths = *paths;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  DockerContext& context() { return *context_; }

  void write_ledger(const Data& data) {
    auto lock = acquire_operations_lock(context_->paths);
    ASSERT_TRUE(lock) << lock.error().message;
    auto saved = save_state(*lock, data);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // state.json written as given, as a private file.
  void write_ledger_text(const std::string& text) {
    const auto path = context_->paths.data_dir / "state.json";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(path.c_str(), 0600);
  }

  Data ledger() {
    auto data = load_state(context_->paths.data_dir);
    EXPECT_TRUE(data) << data.error().message;
    return data ? *data : Data{};
  }

  // The bytes of state.json ("" when absent).
  std::string ledger_text() {
    std::ifstream in(context_->paths.data_dir / "state.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  std::shared_ptr<DockerContext> context_;
};

}  // namespace vantreel::testing
