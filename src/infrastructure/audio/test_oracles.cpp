/*
 * Starts a command-line tool as a child process, gathers what it prints with its exit status, and
 * narrows single-value queries down to bare strings. run_tool does the process work; the sox and
 * ffprobe helpers build an argument list, pass it on and trim the answer. They drop the exit code,
 * so a tool that cannot start shows up as an empty string.
 */
#include "infrastructure/audio/test_oracles.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace quorlen::audio::oracle {
namespace {

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

ToolOutput run_tool(const std::vector<std::string>& argv) {
  ToolOutput result;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  // read answers 0 once no write end is open, so the parent had to close its own copy first.
  // Draining before waitpid keeps a child with more output than the pipe holds from blocking.
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gets -1, like one that did not start.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string sox_info(const std::filesystem::path& path, const std::string& flag) {
  return trim(run_tool({"sox", "--i", flag, path.string()}).output);
}

std::string ffprobe_stream(const std::filesystem::path& path, const std::string& entry) {
  return trim(
      run_tool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                "stream=" + entry, "-of", "default=noprint_wrappers=1:nokey=1", path.string()})
          .output);
}

std::string ffprobe_format(const std::filesystem::path& path, const std::string& entry) {
  return trim(run_tool({"ffprobe", "-v", "error", "-show_entries", "format=" + entry, "-of",
                        "default=noprint_wrappers=1:nokey=1", path.string()})
                  .output);
}

}  // namespace quorlen::audio::oracle
