#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorlen::bench {

// A fresh folder under the system temporary folder, removed when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Wall-clock seconds of one call.
double time_seconds(const std::function<void()>& work);

// Wall-clock and processor seconds (every thread of this process) of one call. On a
// shared machine the processor time shows what waiting for a core added to the wall.
// children is the processor time of the child processes reaped during the call, with
// the children they reaped.
struct Timing {
  double wall = 0;
  double cpu = 0;
  double children = 0;
};
Timing time_call(const std::function<void()>& work);

// Runs first and second, in that order on even runs and the other way round on odd ones,
// so that neither side always runs first.
void run_in_turn(int run, const std::function<void()>& first, const std::function<void()>& second);

// Median of the values (sorted copy).
double median(std::vector<double> values);

// Runs a program found on PATH without a shell, output discarded; answers its exit
// status (-1 when it could not start or was killed).
int run_quietly(const std::vector<std::string>& argv);

// Encodes source runs times each with ours and with ffmpeg (its arguments, then
// the output path) into dir as ours-<run>.<extension> and ffmpeg-<run>.<extension>,
// printing each run and the medians and, last, "ratio <ours / ffmpeg>". ours
// answers false, having said why, when it failed. Answers the exit status.
int compare_with_ffmpeg(const std::filesystem::path& dir, const std::string& extension, int runs,
                        const std::function<bool(const std::filesystem::path&)>& ours,
                        const std::vector<std::string>& ffmpeg_arguments);

// Uniform values in [-1, 1) from a fixed seed.
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed) {}
  float next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f;
  }

 private:
  uint32_t state_;
};

// rows rows of /proc/net/tcp as the kernel prints them, of connections between other
// loopback addresses (127.0.1.2 to 127.0.1.3:80), none towards a server of 127.0.0.1.
std::string proc_net_padding(size_t rows);

// frames samples of pink noise (Paul Kellet's three-pole filter over seeded white
// noise), about -12 dBFS.
std::vector<float> pink_noise(size_t frames);

}  // namespace quorlen::bench
