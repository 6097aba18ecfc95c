// The vantreel program: run modes, the runtime, and the process's result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ombrel/async.hpp"
#include "ombrel/error.hpp"

namespace vantreel::worker {

// The program's entry: ignores SIGPIPE, builds the runtime, runs the chosen
// mode on the main thread and returns the exit status (0, or 1 after the
// error report on standard error).
int process_main(int argc, char** argv);

// Reads the run mode from the arguments after the program name (raw bytes)
// and runs it.
ombrel::Async<ombrel::Status> main_async_body(std::vector<std::string> args);

// "Error: {message}\n", and for wrapped causes a blank line, "Caused by:"
// and one indented line per cause (numbered when there are several).
std::string format_error_report(const ombrel::Error& error);

}  // namespace vantreel::worker
