#pragma once

// Decoding a recording into the 16 kHz mono samples the pipeline reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace sentarill {

inline constexpr std::uint64_t kMaxAudioFileBytes = 1073741824;
inline constexpr double kMaxAudioSeconds = 3600.0;
inline constexpr std::uint32_t kMaxAudioSampleRate = 192000;
inline constexpr std::uint64_t kMaxWavDecodedBytes = 4294967296;
inline constexpr std::uint32_t kTargetSampleRate = 16000;

struct AudioLoadErrorVariants {
  struct Io {
    std::error_code code;
  };
  struct TooLarge {
    std::uint64_t size;
    std::uint64_t limit;
  };
  struct TooLong {
    double seconds;
    double limit;
  };
  struct Message {
    std::string text;
  };
};

class AudioLoadError : public AudioLoadErrorVariants {
 public:
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, AudioLoadError>) AudioLoadError(T variant)
      : value(std::move(variant)) {}
  std::string message() const;
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  std::variant<Io, TooLarge, TooLong, Message> value;
};

struct LoadedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = kTargetSampleRate;
};

// Reads a whole file (WAV by our own reader, anything else by FFmpeg), mixes it down
// to mono and resamples it to 16 kHz.
std::expected<LoadedAudio, AudioLoadError> load_audio_16k(const std::filesystem::path& path);

// Mean of each group of `channels` interleaved samples; a trailing short group is
// still divided by `channels`.
std::vector<float> mix_down(std::span<const float> interleaved, std::size_t channels);

// High-quality resampling of a whole signal; exactly ⌈n·out_rate/in_rate⌉ samples.
std::expected<std::vector<float>, std::string> resample(std::span<const float> samples,
                                                        std::uint32_t in_rate,
                                                        std::uint32_t out_rate);

struct WavData {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;
};

struct WavLimits {
  double max_seconds = kMaxAudioSeconds;
  std::uint32_t max_sample_rate = kMaxAudioSampleRate;
  std::uint64_t max_decoded_bytes = kMaxWavDecodedBytes;
};

// PCM 8/16/24/32-bit and float 32/64 WAV files, plain or extensible, mixed to mono: the data
// chunk and format walk_wav_chunks takes (wav_chunks.h), whose frames must be exactly the
// channels' samples.
std::expected<WavData, AudioLoadError> read_wav_mono(std::span<const std::uint8_t> bytes,
                                                     const WavLimits& limits);

}  // namespace sentarill
