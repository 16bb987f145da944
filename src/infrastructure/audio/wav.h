#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/app_error.h"
#include "common/records/tts_enums.h"

namespace quorlen::audio {

// Decoded audio: samples in [-1, 1], interleaved by frame (frame i, channel c at
// i * channels + c). read_pcm_wav always answers 48000 Hz.
struct PcmAudio {
  std::vector<float> samples;
  uint16_t channels = 1;
  uint32_t sample_rate = 48000;

  size_t frame_count() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// What a join needs of one WAV file: where the payload of the data chunk every WAV reader
// takes lies, and the payload of the fmt chunk it is read in.
struct WavLayout {
  std::vector<uint8_t> fmt;
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
};

// The sample layout of a fmt payload that the decoder reads (after the extensible tag).
struct PcmFormat {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint16_t block_align = 0;

  size_t bytes_per_sample() const { return (bits + 7u) / 8u; }
};

// The layout of a fmt payload (its first 40 bytes suffice) when it is 1-2 channels of
// 8/16/24/32-bit integer PCM or 32-bit float at 8-192 kHz and data_length is a
// non-zero whole number of frames; otherwise nothing.
std::optional<PcmFormat> pcm_format(std::span<const uint8_t> fmt, uint64_t data_length);

// Decodes the samples of bytes into out (bytes.size() / bytes_per_sample() of them),
// each clamped to [-1, 1]; false when a sample is not finite.
bool decode_pcm_block(std::span<const uint8_t> bytes, const PcmFormat& format,
                      std::span<float> out);

// Reads exactly size bytes at offset, retrying interrupted calls; a short read (the
// file changed under us) is "audio_invalid".
Result<void> read_at(int fd, void* buffer, size_t size, uint64_t offset);

// Decoding refuses files above this size (the whole file is read into memory).
inline constexpr uint64_t kMaxDecodeBytes = 268'435'456;

// Success when the file is a sound RIFF/WAVE with a fmt chunk of at least 16 bytes
// and a non-empty data chunk; otherwise "audio_invalid".
Result<void> validate_wav_file(const std::filesystem::path& path);

// wav: validate_wav_file; other formats: a check of the leading magic bytes (an MP3
// that begins with an ID3v2 tag must have a frame header right after it).
Result<void> validate_audio_file(const std::filesystem::path& path, AudioFormat format);

// Decodes the chunks every WAV reader takes (walk_wav_file: the last non-empty data chunk,
// in the last fmt chunk before it) when they are 1-2 channel integer PCM (8/16/24/32 bit)
// or 32-bit float at 8-192 kHz, into float samples resampled to 48000 Hz. Data before any
// fmt chunk, a chunk past the end or only empty data chunks: "audio_invalid".
Result<PcmAudio> read_pcm_wav(const std::filesystem::path& path);

// Linear interpolation per channel to 48000 Hz; input at 48000 Hz is copied unchanged.
Result<std::vector<float>> resample_to_48k(const std::vector<float>& samples, uint16_t channels,
                                           uint32_t sample_rate);

// Writes a new 16-bit PCM WAV with the 44-byte header (the path must not exist),
// synchronises it to disk and validates it. A failed write leaves the partial file
// for the caller to remove.
Result<void> write_pcm16_wav(const PcmAudio& audio, const std::filesystem::path& path);

// word_pause_ms (1..2000) milliseconds of mono 48000 Hz silence, as write_pcm16_wav.
Result<void> write_silence_wav(const std::filesystem::path& path, uint32_t word_pause_ms);

// Joins WAV files with byte-identical fmt chunks into one new file holding only
// their fmt and data, the data in input order. Streams; never holds an input whole.
Result<void> concatenate_wav_files(const std::vector<std::filesystem::path>& inputs,
                                   const std::filesystem::path& output);

// The chunks walk_wav_file takes (the data chunk may be empty); a file of fewer than 20
// bytes, not RIFF/WAVE, with a chunk past its end or no fmt chunk before its data:
// "audio_invalid".
Result<WavLayout> read_wav_layout(const std::filesystem::path& path);

// The sample layout of the chunks read_wav_layout takes, once validate_wav_file passes;
// none when pcm_format refuses them (another coding, an empty or broken data chunk).
Result<std::optional<PcmFormat>> read_wav_pcm_format(const std::filesystem::path& path);

// 96 values in [0, 1]: per bucket the largest absolute sample, scaled by the loudest
// bucket and square-rooted for display.
Result<std::vector<float>> compute_waveform_peaks(const std::filesystem::path& path);

// Copies every remaining byte of source into destination (open descriptors) through
// an 8 KiB buffer, retrying interrupted calls; answers the byte count or the system's
// error.
std::expected<uint64_t, std::error_code> copy_file_data(int source_fd, int destination_fd);

// As copy_file_data, but reads at most limit bytes from source's current position.
std::expected<uint64_t, std::error_code> copy_wav_data(int source_fd, uint64_t limit,
                                                       int destination_fd);

}  // namespace quorlen::audio
