#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace quorlen::platform {

std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      std::error_code ec;
      if (access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Everything a child needs, made before the fork: after it, the child may
// only make async-signal-safe calls.
struct Launch {
  std::string program;  // resolved path
  std::vector<char*> args;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool ends_with_program = false;
};

[[noreturn]] void start_child(const Launch& launch, pid_t parent, int report_fd) {
  if (launch.ends_with_program) {
    // A parent that ended before the request took effect leaves nobody to signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0) ::_exit(127);
  if (null_fd != 0) ::close(null_fd);
  if (launch.stdout_fd >= 0 && ::dup2(launch.stdout_fd, 1) < 0) ::_exit(127);
  if (launch.stderr_fd >= 0 && ::dup2(launch.stderr_fd, 2) < 0) ::_exit(127);
  // Descriptors the program holds without close-on-exec (the store, sockets of
  // other libraries) never reach the program; the report pipe stays open until
  // the exec succeeds.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(launch.program.c_str(), launch.args.data(), environ);
  const int error = errno;
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Forks and execs; -1 when the program could not be started (the exec's
// failure comes back through a close-on-exec pipe).
pid_t fork_and_exec(const Launch& launch) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) start_child(launch, parent, report[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return -1;
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != 0) {
    wait_process(pid);
    return -1;
  }
  return pid;
}

// The thread that starts every child ending with the program. It is never
// joined and never ends before the process does: the parent-death signal
// follows the thread that forked, not the process.
class LifetimeSpawner {
 public:
  LifetimeSpawner() {
    std::thread([this] { run(); }).detach();
  }

  pid_t spawn(const Launch& launch) {
    Request request{&launch, {}};
    std::future<pid_t> answer = request.pid.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&request);
    }
    ready_.notify_one();
    return answer.get();
  }

 private:
  struct Request {
    const Launch* launch;
    std::promise<pid_t> pid;
  };

  void run() {
    // Signals meant for the program are never taken by this thread.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Request* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      request->pid.set_value(fork_and_exec(*request->launch));
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Request*> queue_;
};

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd,
                    ChildLifetime lifetime) {
  if (argv.empty() || argv[0].empty()) return -1;
  auto program = find_program(argv[0]);
  if (!program) return -1;
  Launch launch;
  launch.program = std::move(*program);
  for (const std::string& a : argv) launch.args.push_back(const_cast<char*>(a.c_str()));
  launch.args.push_back(nullptr);
  launch.stdout_fd = stdout_fd;
  launch.stderr_fd = stderr_fd;
  launch.ends_with_program = lifetime == ChildLifetime::kEndsWithProgram;
  if (!launch.ends_with_program) return fork_and_exec(launch);
  // Made on first use and kept for the life of the process (never destroyed,
  // so no exit path waits for its thread).
  static LifetimeSpawner* spawner = new LifetimeSpawner();
  return spawner->spawn(launch);
}

std::expected<std::optional<int>, int> try_wait_process(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done == 0) return std::optional<int>();
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::optional<int> wait_process(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

bool exited_successfully(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

ProcessOutput run_process(const std::vector<std::string>& argv) {
  ProcessOutput out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  pid_t pid = spawn_process(argv, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return out;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.standard_output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  auto status = wait_process(pid);
  out.exit_code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return out;
}

std::optional<CapturedProcess> run_process_captured(const std::vector<std::string>& argv,
                                                    ChildLifetime lifetime) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  pid_t pid = spawn_process(argv, out[1], err[1], lifetime);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return std::nullopt;
  }

  CapturedProcess captured;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&captured.standard_output, &captured.standard_error};
  int open_streams = 2;
  char buffer[8192];
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  auto status = wait_process(pid);
  if (!status) return std::nullopt;
  captured.wait_status = *status;
  return captured;
}

}  // namespace quorlen::platform
