#pragma once

// Helpers shared by the kernel benchmarks: child commands, timing, the reference runner, and
// what the run used (processor features, oneDNN's version, instruction set and the kernels it
// generated).

#include <oneapi/dnnl/dnnl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sentarill/kernels/cpu_features.h"

namespace bench {

inline int run_command(const std::string& command, std::string* output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output) output->append(buffer, got);
  }
  return ::pclose(pipe);
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Wall-clock and processor seconds (every thread of the process) of one pass.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

inline double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times work(); answers none when work answers false.
template <typename Work>
std::optional<Timing> time_call(Work&& work) {
  const double cpu_start = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  if (!work()) return std::nullopt;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Timing{wall, process_cpu_seconds() - cpu_start};
}

// Medians of the walls and of the processor times, each taken apart.
// One run of each side, ours first on even runs and the reference first on odd ones, so
// that neither side always runs first; the second is not run when the first failed.
template <typename Ours, typename Reference>
std::pair<std::optional<Timing>, std::optional<Timing>> run_in_turn(int run, Ours&& ours,
                                                                    Reference&& reference) {
  std::optional<Timing> a, b;
  if (run % 2 == 0) {
    a = ours();
    if (a) b = reference();
  } else {
    b = reference();
    if (b) a = ours();
  }
  return {a, b};
}

inline Timing median(const std::vector<Timing>& runs) {
  auto middle = [&](double Timing::*field) {
    std::vector<double> v;
    for (const Timing& t : runs) v.push_back(t.*field);
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  return {middle(&Timing::wall), middle(&Timing::cpu)};
}

// Runs the reference runner's benchmark (node run.js --bench with its arguments) for one pass
// and answers that pass's wall and processor seconds, echoing its lines; none, having said
// why, when it fails.
inline std::optional<Timing> reference_pass(const std::filesystem::path& node,
                                            const std::filesystem::path& run_js,
                                            const std::string& arguments) {
  std::string output;
  const std::string command = quoted(node) + " " + quoted(run_js) + " --bench " + arguments + " 1";
  if (run_command(command, &output) != 0) {
    std::fprintf(stderr, "reference runner failed:\n%s\n", output.c_str());
    return std::nullopt;
  }
  std::fputs(output.c_str(), stdout);
  const auto wall = output.rfind("median_seconds ");
  const auto cpu = output.rfind("median_cpu_seconds ");
  if (wall == std::string::npos || cpu == std::string::npos) {
    std::fprintf(stderr, "reference runner printed no median\n");
    return std::nullopt;
  }
  return Timing{std::stod(output.substr(wall + 15)), std::stod(output.substr(cpu + 19))};
}

inline void print_cpu_features() {
  const sentarill::kernels::CpuFeatures f = sentarill::kernels::cpu_features();
  std::printf(
      "cpu_features avx512f=%d avx512bw=%d avx512vl=%d avx512vnni=%d avx2=%d fma=%d avxvnni=%d\n",
      f.avx512f, f.avx512bw, f.avx512vl, f.avx512vnni, f.avx2, f.fma, f.avxvnni);
}

// "level <portable|avx2|avxvnni|avx512>": the vector level our kernels ran at, after
// SENTARILL_CPU_LEVEL.
inline void print_cpu_level() {
  std::printf(
      "level %s\n",
      std::string(sentarill::kernels::cpu_level_name(sentarill::kernels::cpu_level())).c_str());
}

// Asks oneDNN to list every kernel it generates in this process's perf symbol map; call
// before the first oneDNN primitive is made.
inline void record_onednn_kernels() {
  dnnl_set_jit_profiling_flags(DNNL_JIT_PROFILE_LINUX_PERFMAP);
}

inline const char* isa_name(dnnl_cpu_isa_t isa) {
  switch (isa) {
    case dnnl_cpu_isa_sse41:
      return "sse41";
    case dnnl_cpu_isa_avx:
      return "avx";
    case dnnl_cpu_isa_avx2:
      return "avx2";
    case dnnl_cpu_isa_avx2_vnni:
      return "avx2_vnni";
    case dnnl_cpu_isa_avx512_core:
      return "avx512_core";
    case dnnl_cpu_isa_avx512_core_vnni:
      return "avx512_core_vnni";
    case dnnl_cpu_isa_avx512_core_bf16:
      return "avx512_core_bf16";
    case dnnl_cpu_isa_avx512_core_amx:
      return "avx512_core_amx";
    default:
      return "other";
  }
}

// "oneDNN <version>, isa <isa>, kernels: <names>": the kernels generated so far, read from the
// symbol map, which is removed afterwards.
inline void print_onednn_kernels() {
  const std::string map = "/tmp/perf-" + std::to_string(::getpid()) + ".map";
  std::set<std::string> names;
  {
    std::ifstream in(map);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string address, size, name;
      if (fields >> address >> size >> name) names.insert(name);
    }
  }
  std::error_code ec;
  std::filesystem::remove(map, ec);
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  const dnnl_version_t* v = dnnl_version();
  std::printf("oneDNN %d.%d.%d, isa %s, kernels: %s\n", v->major, v->minor, v->patch,
              isa_name(dnnl_get_effective_cpu_isa()), out.empty() ? "(none)" : out.c_str());
}

}  // namespace bench
