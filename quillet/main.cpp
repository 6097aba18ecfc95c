#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quillet/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto status = quillet::run_file_executor(args);
  if (status) return 0;
  std::string line = fmt::format("文件执行器启动失败：{}\n", status.error().message());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Connection threads may still run after a fatal accept error; end at once.
  ::_exit(1);
}
