/*
 * Shared groundwork for the benchmarks: clocks, a scratch folder, child processes, synthetic input
 * and the comparison with ffmpeg. compare_with_ffmpeg ties most of it together: each run times our
 * encoder, then an ffmpeg child started through run_quietly, and the two lists of wall times are
 * reduced to medians and a ratio. Inputs are generated by fixed rules, so repeated runs measure
 * the same work. The encoded files stay in the caller's folder, which must outlive the comparison.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace quorlen::bench {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorlen-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so path_ can be set only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

double time_seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace {
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
}  // namespace

// The processor clocks are read outside the wall measurement, so reading them adds nothing to
// wall. Child time appears only once a child has been waited for, so work must reap its children
// before it returns.
Timing time_call(const std::function<void()>& work) {
  const double cpu_start = process_cpu_seconds();
  const double children_start = children_cpu_seconds();
  const double wall = time_seconds(work);
  return {wall, process_cpu_seconds() - cpu_start, children_cpu_seconds() - children_start};
}

void run_in_turn(int run, const std::function<void()>& first, const std::function<void()>& second) {
  if (run % 2 == 0) {
    first();
    second();
  } else {
    second();
    first();
  }
}

std::string proc_net_padding(size_t rows) {
  std::string text;
  char row[192];
  // Ports run from 1024 to 61023 and then repeat, while the inode keeps rising: row 60000 has port
  // 1024 again but inode 160000.
  for (size_t i = 0; i < rows; ++i) {
    std::snprintf(row, sizeof row,
                  "%5zu: 0201007F:%04zX 0301007F:0050 01 00000000:00000000 00:00000000 "
                  "00000000  1000        0 %zu 1 0000000000000000 20 4 30 10 -1\n",
                  i, 1024 + i % 60000, 100000 + i);
    text += row;
  }
  return text;
}

// Needs at least one value. Sorted, {3, 1, 2} gives the middle 2; {4, 1, 3, 2} gives (2 + 3) / 2 =
// 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which stay alive until the child has been reaped.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<float> pink_noise(size_t frames) {
  std::vector<float> samples(frames);
  Noise white(12345);
  // Filter state carried from sample to sample. It starts at zero, so the first output is about
  // 0.196 of the first white value.
  float b0 = 0, b1 = 0, b2 = 0;
  for (float& s : samples) {
    const float w = white.next();
    b0 = 0.99765f * b0 + w * 0.0990460f;
    b1 = 0.96300f * b1 + w * 0.2965164f;
    b2 = 0.57000f * b2 + w * 1.0526913f;
    s = (b0 + b1 + b2 + w * 0.1848f) * 0.12f;
  }
  return samples;
}

int compare_with_ffmpeg(const std::filesystem::path& dir, const std::string& extension, int runs,
                        const std::function<bool(const std::filesystem::path&)>& ours,
                        const std::vector<std::string>& ffmpeg_arguments) {
  std::vector<double> ours_seconds, ffmpeg_seconds;
  for (int run = 0; run < runs; ++run) {
    const auto out = dir / ("ours-" + std::to_string(run) + "." + extension);
    bool ok = true;
    // The timed callable returns nothing, so success comes back through ok. One failure ends the
    // comparison with status 1, before any median is taken.
    ours_seconds.push_back(time_seconds([&] { ok = ours(out); }));
    if (!ok) return 1;
    const auto ref = dir / ("ffmpeg-" + std::to_string(run) + "." + extension);
    // A fresh copy each run, so that just one output path ends the argument list.
    std::vector<std::string> argv = ffmpeg_arguments;
    argv.push_back(ref.string());
    int status = 0;
    ffmpeg_seconds.push_back(time_seconds([&] { status = run_quietly(argv); }));
    if (status != 0) {
      std::fprintf(stderr, "ffmpeg failed (status %d)\n", status);
      return 1;
    }
    std::printf("run %d: ours %.3f s (%ju bytes), ffmpeg %.3f s (%ju bytes)\n", run,
                ours_seconds.back(), static_cast<uintmax_t>(std::filesystem::file_size(out)),
                ffmpeg_seconds.back(), static_cast<uintmax_t>(std::filesystem::file_size(ref)));
  }
  const double a = median(ours_seconds);
  const double b = median(ffmpeg_seconds);
  std::printf("median ours %.3f s, ffmpeg %.3f s over %d runs of 600 s mono\n", a, b, runs);
  std::printf("ratio %.3f\n", a / b);
  return 0;
}

}  // namespace quorlen::bench
