#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quorlen::platform {

// Finds program in PATH (or takes it as is when it holds a '/'); nothing when absent.
std::optional<std::string> find_program(const std::string& program);

// Starts argv[0] (looked up in PATH) with argv, without a shell, with default signal
// handling and an empty signal mask, stdin from /dev/null. Returns the pid or -1.
// When stdout_fd is given, the child's standard output is that descriptor.
pid_t spawn_process(const std::vector<std::string>& argv, int stdout_fd = -1);

struct ProcessOutput {
  int exit_code = -1;  // -1 when the program could not be started or was killed
  std::string standard_output;
};

// Runs argv to its end and collects its standard output.
ProcessOutput run_process(const std::vector<std::string>& argv);

}  // namespace quorlen::platform
