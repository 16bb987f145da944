#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorlen::platform {

// Finds program in PATH (or takes it as is when it holds a '/'); nothing when absent.
std::optional<std::string> find_program(const std::string& program);

// Whether a child may outlive the program.
enum class ChildLifetime {
  kIndependent,  // openers, dialogs and windows: left alone when the program ends
  // Workers that write files for the program: killed (SIGKILL) as the program
  // ends, however it ends, so nothing is written after it is gone.
  kEndsWithProgram,
};

// Starts argv[0] (looked up in PATH unless it holds a '/') with argv, without a shell,
// with default signal handling and an empty signal mask, stdin from /dev/null and every
// descriptor above 2 closed. Returns the pid or -1. When stdout_fd / stderr_fd are
// given, the child's standard output / error is that descriptor; otherwise it keeps
// the program's. Children that end with the program are started from one thread that
// lives as long as the process, since the kernel signals a child when the thread that
// started it ends; any thread may wait for them.
pid_t spawn_process(const std::vector<std::string>& argv, int stdout_fd = -1, int stderr_fd = -1,
                    ChildLifetime lifetime = ChildLifetime::kIndependent);

// Asks without blocking whether pid has ended: none while it runs, its wait status
// once it has ended (it is then reaped), or errno when the question fails.
std::expected<std::optional<int>, int> try_wait_process(pid_t pid);

// Waits for pid to end and answers its wait status; none when waitpid fails.
std::optional<int> wait_process(pid_t pid);

// True for a wait status of a normal exit with code 0.
bool exited_successfully(int wait_status);

struct ProcessOutput {
  int exit_code = -1;  // -1 when the program could not be started or was killed
  std::string standard_output;
};

// Runs argv to its end and collects its standard output.
ProcessOutput run_process(const std::vector<std::string>& argv);

struct CapturedProcess {
  int wait_status = 0;
  std::string standard_output;
  std::string standard_error;
};

// Runs argv to its end with both output streams captured; they are drained together
// (poll) while it runs, so a child filling either pipe never stalls. None when the
// program cannot be started or waited for.
std::optional<CapturedProcess> run_process_captured(
    const std::vector<std::string>& argv, ChildLifetime lifetime = ChildLifetime::kIndependent);

}  // namespace quorlen::platform
