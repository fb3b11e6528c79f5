#pragma once
// Running the system's tools for the hand-over and waiting for processes to
// go. Plain blocking functions that never log: each outcome is a value.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "server/process/child.hpp"
#include "server/update/tools.hpp"

namespace update::platform_unix {

// The program and each argument, joined by single blanks (invalid UTF-8
// replaced); it names the command in every error text.
std::string command_text(std::string_view program, const std::vector<std::string>& args);

// How a command that ran to its end ended.
struct Finished {
  process::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `program` (an absolute path) with the arguments, standard input from
// the null device and both outputs read to their ends by two threads, within
// `timeout`. Errors: "{command}: {error}" when it cannot start, "{command}
// did not finish within {seconds}s" when it was still running at the
// deadline (it is then killed and reaped). `display` is the program's name
// in the command text.
std::expected<Finished, std::string> execute(const std::filesystem::path& program, std::string_view display,
                                             const std::vector<std::string>& args,
                                             std::chrono::nanoseconds timeout);

// A tool of the build's table, through `execute`: its standard output when it
// exits with success, else "{command} failed ({status}): {stderr}" with its
// standard error trimmed.
std::expected<std::string, std::string> run(tools::Tool tool, const std::vector<std::string>& args,
                                            std::chrono::nanoseconds timeout);
// The same for a program given by path.
std::expected<std::string, std::string> run_program(const std::filesystem::path& program, std::string_view display,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::nanoseconds timeout);

// True when every pid (negative ones skipped) is gone before the deadline.
// A process that exists but belongs to another user counts as there.
bool wait_gone(const std::vector<pid_t>& pids, std::chrono::nanoseconds timeout);

// The exit status as the system displays it: the code, or the signal.
std::string status_text(const process::ExitStatus& status);

}  // namespace update::platform_unix
