/*
 * Checks, decodes, resamples, writes and joins RIFF/WAVE files, and probes other audio formats by
 * their leading bytes. Decoding runs from the file size through the chunk walk and pcm_format to
 * block-wise decode_pcm_block, and resample_to_48k then brings the samples to one rate. The
 * writers settle the lengths first because the header precedes the payload; they then stream the
 * payload, sync the file and run validate_wav_file on the result. Joining reads its inputs twice,
 * once to add up lengths and once to copy. The functions share no mutable state and report
 * failures through their return values.
 */
#include "infrastructure/audio/wav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/storage_space.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/audio/sample_buffer.h"
#include "infrastructure/audio/wav_walk.h"

namespace quorlen::audio {
namespace {

constexpr uint32_t kTargetRate = 48000;
// Must stay even: write_pcm16_wav puts two bytes per sample into a buffer of this size and flushes
// when it is exactly full.
constexpr size_t kCopyBufferSize = 8192;
constexpr size_t kWaveformBuckets = 96;

AppError audio_invalid() { return make_error("audio_invalid", "error.generic", false); }
AppError audio_too_large() { return make_error("audio_too_large", "error.generic", false); }
AppError format_mismatch() { return make_error("audio_format_mismatch", "error.generic", false); }
AppError source_size_error() {
  return make_error("audio_conversion_source_size", "error.audioConversionSource", false);
}
AppError pcm_required() {
  return make_error("audio_conversion_pcm_required", "error.audioConversionSource", false);
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  // Bytes are widened to unsigned before shifting, since one of 0x80 or more shifted left by 24
  // does not fit a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

Result<uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(filesystem_error());
  return static_cast<uint64_t>(st.st_size);
}

// payload_offset is counted from the start of the file and points just past the 8 header bytes.
struct ChunkHeader {
  std::array<char, 4> id;
  uint32_t length;
  uint64_t payload_offset;
};

bool is_tag(const std::array<char, 4>& id, const char* tag) {
  return std::memcmp(id.data(), tag, 4) == 0;
}

// Walks RIFF chunks from offset 12 of a file of the given size, calling visit for each
// header. Ends when fewer than 8 bytes remain; a payload past the end is audio_invalid.
template <typename ReadHeader, typename Visit>
Result<void> walk_chunks(uint64_t size, ReadHeader read_header, Visit visit) {
  uint64_t pos = 12;
  // The pad step below can leave pos one past the end, after an odd last payload without its pad
  // byte. Testing pos <= size first keeps the unsigned subtraction from wrapping to a huge
  // remainder.
  while (pos <= size && size - pos >= 8) {
    uint8_t header[8];
    if (auto r = read_header(pos, header); !r) return fail(r.error());
    ChunkHeader chunk{};
    std::memcpy(chunk.id.data(), header, 4);
    chunk.length = le32(header + 4);
    chunk.payload_offset = pos + 8;
    uint64_t end =
        chunk.payload_offset + chunk.length;  // no overflow: file sizes stay far below 2^63
    if (end > size) return fail(audio_invalid());
    if (auto r = visit(chunk); !r) return fail(r.error());
    // Chunks start at even offsets: a 3-byte payload at offset 44 ends at 47, and the next header
    // is looked for at 48.
    pos = end + (chunk.length & 1u);
  }
  return {};
}

Result<void> check_riff_header(const uint8_t* header) {
  // Bytes 4 to 7, the RIFF length, are not compared with anything; the walk is bounded by the real
  // file size instead.
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return fail(audio_invalid());
  }
  return {};
}

// Scaling by 32767 makes the range symmetric, so -1.0 becomes -32767. std::round takes halves away
// from zero: 0.5 scales to 16383.5 and is stored as 16384.
int16_t to_pcm16(float sample) {
  float clamped = std::clamp(sample, -1.0f, 1.0f);
  float scaled = std::round(clamped * 32767.0f);
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

float decode_sample(const uint8_t* p, const PcmFormat& format) {
  // The bits are assembled as an integer in the file's byte order and then copied into the float,
  // which keeps their pattern without converting the value.
  if (format.tag == 3) {
    float value;
    uint32_t raw = le32(p);
    std::memcpy(&value, &raw, sizeof value);
    return value;
  }
  switch (format.bits) {
    case 8:
      // 8-bit PCM is unsigned around a midpoint of 128: byte 64 gives -0.5 and byte 255 gives
      // 127/128.
      return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<int16_t>(le16(p))) * 0x1p-15f;
    case 24: {
      int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
      // Extends the sign from 24 to 32 bits: bytes 00 00 80 assemble to 0x800000, which becomes
      // -8388608 and then -1.0.
      if (v & 0x800000) v -= 0x1000000;
      return static_cast<float>(v) * 0x1p-23f;
    }
    default:
      // Reached with 32 bits, the one integer width pcm_format admits besides those above. A float
      // cannot hold INT32_MAX exactly; it rounds to 2^31 and gives exactly 1.0.
      return static_cast<float>(static_cast<int32_t>(le32(p))) * 0x1p-31f;
  }
}

}  // namespace

Result<void> read_at(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    // pread leaves the descriptor's own position alone, so header probes do not disturb a later
    // sequential read. After a partial read the pointer, the remaining size and the offset advance
    // together.
    ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(filesystem_error());
    }
    if (n == 0) return fail(audio_invalid());
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

std::optional<PcmFormat> pcm_format(std::span<const uint8_t> fmt, uint64_t data_length) {
  if (fmt.size() < 16 || data_length == 0) return std::nullopt;
  const uint8_t* f = fmt.data();
  // PcmFormat holds bits before block_align while the payload stores them the other way round,
  // hence offset 14 before 12. The byte rate at offset 8 is not read.
  PcmFormat format{le16(f), le16(f + 2), le32(f + 4), le16(f + 14), le16(f + 12)};
  // An extensible payload names its real coding in the first two bytes of the sub-format at offset
  // 24. A shorter payload keeps 0xFFFE and is refused by the tag test below.
  if (fmt.size() >= 40 && format.tag == 0xFFFE) format.tag = le16(f + 24);
  const uint32_t bytes_per_sample = format.bytes_per_sample();
  // The order of the tests matters: one or two channels and non-zero bits make the product at
  // least 1, so once block_align equals it, the remainder cannot divide by zero.
  const bool ok = (format.channels == 1 || format.channels == 2) && format.rate >= 8000 &&
                  format.rate <= 192000 && format.bits != 0 &&
                  bytes_per_sample * format.channels == format.block_align &&
                  data_length % format.block_align == 0 &&
                  ((format.tag == 1 && (format.bits == 8 || format.bits == 16 ||
                                        format.bits == 24 || format.bits == 32)) ||
                   (format.tag == 3 && format.bits == 32));
  if (!ok) return std::nullopt;
  return format;
}

bool decode_pcm_block(std::span<const uint8_t> bytes, const PcmFormat& format,
                      std::span<float> out) {
  const size_t step = format.bytes_per_sample();
  // Stops at whichever span ends first; a trailing part of a sample is left undecoded.
  for (size_t i = 0; i < out.size() && (i + 1) * step <= bytes.size(); ++i) {
    const float v = decode_sample(bytes.data() + i * step, format);
    // Can fail for float input alone, since integers convert to finite values. Samples before the
    // bad one are already in out, so the caller must discard it on false.
    if (!std::isfinite(v)) return false;
    out[i] = std::clamp(v, -1.0f, 1.0f);
  }
  return true;
}

Result<void> validate_wav_file(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  auto size = file_size(fd->get());
  if (!size) return fail(size.error());
  // 44 bytes are the 12-byte RIFF header, a fmt chunk of 8 + 16 and an 8-byte data header.
  if (*size < 44) return fail(audio_invalid());
  uint8_t header[12];
  if (auto r = read_at(fd->get(), header, sizeof header, 0); !r) return fail(r.error());
  if (auto r = check_riff_header(header); !r) return r;

  bool has_fmt = false;
  bool has_data = false;
  auto read_header = [&](uint64_t pos, uint8_t* out) { return read_at(fd->get(), out, 8, pos); };
  // Records presence and not order, and forgives a short fmt chunk when a longer one exists. It
  // does not stop early, because the walk must reach the end to notice a payload that runs past
  // it.
  auto visit = [&](const ChunkHeader& chunk) -> Result<void> {
    if (is_tag(chunk.id, "fmt ") && chunk.length >= 16) has_fmt = true;
    if (is_tag(chunk.id, "data") && chunk.length > 0) has_data = true;
    return {};
  };
  if (auto r = walk_chunks(*size, read_header, visit); !r) return r;
  if (!has_fmt || !has_data) return fail(audio_invalid());
  return {};
}

namespace {

// The eleven set bits of an MPEG audio frame's sync word.
bool is_mp3_frame_start(const uint8_t* bytes) {
  return bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0;
}

}  // namespace

Result<void> validate_audio_file(const std::filesystem::path& path, AudioFormat format) {
  if (format == AudioFormat::kWav) return validate_wav_file(path);
  auto fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  auto size = file_size(fd->get());
  if (!size) return fail(size.error());
  if (*size < 4) return fail(audio_invalid());
  uint8_t b[12] = {};
  // A file may be shorter than 12 bytes; the rest of b stays zero and count tells the cases below
  // how much is real.
  size_t count = static_cast<size_t>(std::min<uint64_t>(*size, sizeof b));
  if (auto r = read_at(fd->get(), b, count, 0); !r) return fail(r.error());
  bool ok = false;
  switch (format) {
    case AudioFormat::kMp3: {
      if (std::memcmp(b, "ID3", 3) != 0) {
        ok = is_mp3_frame_start(b);
        break;
      }
      // An ID3v2 tag: a frame must follow right after it (and its footer).
      if (count < 10 || (b[6] | b[7] | b[8] | b[9]) & 0x80) break;
      // The tag size holds seven bits per byte, so the shifts go in steps of 7, and bytes with the
      // high bit set were refused above. Size bytes 0 0 1 5 mean 133, which puts the frame at 143,
      // or at 153 when flag 0x10 announces a footer.
      const uint64_t tag =
          10 +
          (uint64_t{b[6]} << 21 | uint64_t{b[7]} << 14 | uint64_t{b[8]} << 7 | uint64_t{b[9]}) +
          ((b[5] & 0x10) != 0 ? 10 : 0);
      uint8_t frame[2] = {};
      if (tag + 2 > *size) break;
      if (auto r = read_at(fd->get(), frame, sizeof frame, tag); !r) return fail(r.error());
      ok = is_mp3_frame_start(frame);
      break;
    }
    case AudioFormat::kMp4:
      // The first four bytes of an MP4 file are the size of its first box; the box type follows at
      // offset 4.
      ok = count >= 8 && std::memcmp(b + 4, "ftyp", 4) == 0;
      break;
    case AudioFormat::kOgg:
      ok = std::memcmp(b, "OggS", 4) == 0;
      break;
    case AudioFormat::kWebm:
      ok = b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3;
      break;
    // Answered at the top of the function; the case keeps the switch complete.
    case AudioFormat::kWav:
      break;
  }
  if (!ok) return fail(audio_invalid());
  return {};
}

Result<std::vector<float>> resample_to_48k(const std::vector<float>& samples, uint16_t channels,
                                           uint32_t sample_rate) {
  if (sample_rate == kTargetRate) return samples;
  if (channels == 0 || samples.size() < channels || sample_rate == 0) {
    return fail(audio_invalid());
  }
  // Whole frames only: samples left over after the last full frame are dropped.
  const uint64_t n = samples.size() / channels;
  uint64_t scaled;
  if (__builtin_mul_overflow(n, uint64_t{kTargetRate}, &scaled) ||
      __builtin_add_overflow(scaled, uint64_t{sample_rate / 2}, &scaled)) {
    return fail(validation_error("audio_conversion"));
  }
  // Adding half the rate before dividing rounds the frame count to the nearest: 441 frames at
  // 44100 Hz give 21190050 / 44100, so 480.
  const uint64_t m = scaled / sample_rate;
  uint64_t total;
  if (__builtin_mul_overflow(m, uint64_t{channels}, &total) ||
      total > std::numeric_limits<size_t>::max() / sizeof(float)) {
    return fail(validation_error("audio_conversion"));
  }
  std::vector<float> out(static_cast<size_t>(total));
  for (uint64_t j = 0; j < m; ++j) {
    // Output frame j lies at input position j * rate / 48000; the quotient is the frame before it
    // and the remainder the fraction. At 24000 Hz frame 1 has i0 = 0 and t = 0.5. Past the last
    // input frame both indices stick to it, so that frame repeats. The product cannot overflow
    // because j < m keeps it below scaled.
    const uint64_t e = j * sample_rate;
    const uint64_t i0 = std::min(n - 1, e / kTargetRate);
    const uint64_t i1 = std::min(n - 1, i0 + 1);
    const float t = static_cast<float>(e % kTargetRate) / 48000.0f;
    for (uint16_t c = 0; c < channels; ++c) {
      const float x0 = samples[i0 * channels + c];
      const float x1 = samples[i1 * channels + c];
      out[j * channels + c] = (x1 - x0) * t + x0;
    }
  }
  return out;
}

Result<PcmAudio> read_pcm_wav(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  auto size = file_size(fd->get());
  if (!size) return fail(size.error());
  if (*size < 44 || *size > kMaxDecodeBytes) return fail(source_size_error());
  // The chunks every WAV reader takes: the last non-empty data chunk, in the last fmt before it.
  auto layout = walk_wav_file(fd->get(), *size);
  if (!layout) {
    // A failed read is reported as a filesystem error, other walk errors as a malformed file.
    if (layout.error() == sentarill::WavWalkError::kRead) return fail(filesystem_error());
    return fail(audio_invalid());
  }
  // Data chunks that are all empty hold no samples.
  const uint64_t data_length = layout->data_size;
  if (data_length == 0) return fail(audio_invalid());

  // Only the first 40 bytes of the format payload are ever looked at.
  uint8_t f[40] = {};
  const size_t fmt_bytes = std::min<size_t>(layout->fmt_size, sizeof f);
  if (auto r = read_at(fd->get(), f, fmt_bytes, layout->fmt_offset); !r) return fail(r.error());
  auto format = pcm_format(std::span<const uint8_t>(f, fmt_bytes), data_length);
  if (!format) return fail(pcm_required());
  const uint16_t channels = format->channels;
  const uint32_t rate = format->rate;
  const size_t bytes_per_sample = format->bytes_per_sample();

  // The payload is decoded block by block rather than held whole beside the samples.
  std::vector<float> samples = zeroed_samples(data_length / bytes_per_sample);
  // A multiple of block_align, so no sample straddles two blocks: 16-bit stereo takes 32768 bytes
  // at a time. pcm_format made data_length a multiple too, so the last, shorter block also holds
  // whole frames.
  std::vector<uint8_t> block(size_t{kCopyBufferSize} * format->block_align);
  size_t next = 0;
  for (uint64_t done = 0; done < data_length;) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(block.size(), data_length - done));
    if (auto r = read_at(fd->get(), block.data(), take, layout->data_offset + done); !r) {
      return fail(r.error());
    }
    const size_t count = take / bytes_per_sample;
    if (!decode_pcm_block({block.data(), take}, *format, {samples.data() + next, count})) {
      return fail(audio_invalid());
    }
    next += count;
    done += take;
  }

  PcmAudio audio;
  audio.channels = channels;
  // Holds for both ways out below: samples already at this rate, or resampled to it.
  audio.sample_rate = kTargetRate;
  if (rate == kTargetRate) {
    // Moved rather than passed through resample_to_48k, which would hold a second copy of the
    // audio.
    audio.samples = std::move(samples);
    return audio;
  }
  auto resampled = resample_to_48k(samples, channels, rate);
  if (!resampled) return fail(resampled.error());
  audio.samples = std::move(*resampled);
  return audio;
}

Result<void> write_pcm16_wav(const PcmAudio& audio, const std::filesystem::path& path) {
  if (audio.samples.empty() || (audio.channels != 1 && audio.channels != 2)) {
    return fail(audio_invalid());
  }
  const uint64_t sample_count = audio.samples.size();
  const uint64_t data_bytes = sample_count * 2;
  // The RIFF length is data_bytes + 36 and must fit 32 bits; 4294967260 + 36 is exactly 2^32, so
  // that bound is already refused. The last test keeps the byte rate, twice rate times channels,
  // within 32 bits. These refusals come before the file is created and so leave nothing behind.
  if (sample_count > 2'147'483'647ull || data_bytes >= 4'294'967'260ull ||
      uint64_t{audio.sample_rate} * audio.channels >= (1ull << 31)) {
    return fail(audio_too_large());
  }

  auto fd = create_new_file(path);
  if (!fd) return fail(fd.error());

  std::vector<uint8_t> header;
  header.reserve(44);
  put_tag(header, "RIFF");
  // 36 is the 44-byte header less the RIFF tag and this length field, neither of which is counted.
  put32(header, static_cast<uint32_t>(data_bytes + 36));
  put_tag(header, "WAVE");
  put_tag(header, "fmt ");
  put32(header, 16);
  put16(header, 1);
  put16(header, audio.channels);
  put32(header, audio.sample_rate);
  put32(header, audio.sample_rate * audio.channels * 2u);
  put16(header, static_cast<uint16_t>(audio.channels * 2));
  put16(header, 16);
  put_tag(header, "data");
  put32(header, static_cast<uint32_t>(data_bytes));
  if (auto r = write_all(fd->get(), header.data(), header.size()); !r) return r;

  std::array<uint8_t, kCopyBufferSize> buffer;
  size_t used = 0;
  for (float sample : audio.samples) {
    const auto v = static_cast<uint16_t>(to_pcm16(sample));
    buffer[used++] = static_cast<uint8_t>(v);
    buffer[used++] = static_cast<uint8_t>(v >> 8);
    if (used == buffer.size()) {
      if (auto r = write_all(fd->get(), buffer.data(), used); !r) return r;
      used = 0;
    }
  }
  // Flushes the last partial buffer; used is 0 here when the sample count is a multiple of 4096.
  if (auto r = write_all(fd->get(), buffer.data(), used); !r) return r;
  if (auto r = sync_and_close(*fd); !r) return r;
  return validate_wav_file(path);
}

Result<void> write_silence_wav(const std::filesystem::path& path, uint32_t word_pause_ms) {
  if (word_pause_ms < 1 || word_pause_ms > 2000) return fail(validation_error("word_pause_ms"));
  PcmAudio silence;
  silence.channels = 1;
  silence.sample_rate = kTargetRate;
  // 48 samples per millisecond follow from kTargetRate and must change with it; 2000 ms make 96000
  // samples.
  silence.samples.assign(static_cast<size_t>(word_pause_ms) * 48, 0.0f);
  return write_pcm16_wav(silence, path);
}

Result<WavLayout> read_wav_layout(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  auto size = file_size(fd->get());
  if (!size) return fail(size.error());
  // 20 bytes are the RIFF header and one chunk header.
  if (*size < 20) return fail(audio_invalid());
  // The chunks every WAV reader takes; a piece whose data chunks are all empty joins as nothing.
  auto walked = walk_wav_file(fd->get(), *size);
  if (!walked) {
    if (walked.error() == sentarill::WavWalkError::kRead) return fail(filesystem_error());
    return fail(audio_invalid());
  }
  WavLayout layout;
  // The whole fmt payload is kept, not just the 40 bytes the decoder looks at, because a join
  // compares it byte for byte and writes it out again.
  layout.fmt.resize(walked->fmt_size);
  if (auto r = read_at(fd->get(), layout.fmt.data(), layout.fmt.size(), walked->fmt_offset); !r) {
    return fail(r.error());
  }
  layout.data_offset = walked->data_offset;
  layout.data_length = walked->data_size;
  return layout;
}

Result<std::optional<PcmFormat>> read_wav_pcm_format(const std::filesystem::path& path) {
  // Needed before the layout, which by itself accepts an empty data chunk. A sound WAV in a coding
  // the decoder does not take is a success holding no format, not an error.
  if (auto valid = validate_wav_file(path); !valid) return fail(valid.error());
  auto layout = read_wav_layout(path);
  if (!layout) return fail(layout.error());
  return pcm_format(layout->fmt, layout->data_length);
}

Result<void> concatenate_wav_files(const std::vector<std::filesystem::path>& inputs,
                                   const std::filesystem::path& output) {
  if (inputs.empty()) return fail(audio_invalid());
  std::vector<uint64_t> lengths;
  std::vector<uint8_t> fmt;
  uint64_t total = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto layout = read_wav_layout(inputs[i]);
    if (!layout) return fail(layout.error());
    if (i == 0) {
      fmt = layout->fmt;
    } else if (layout->fmt != fmt) {
      return fail(format_mismatch());
    }
    if (__builtin_add_overflow(total, layout->data_length, &total)) {
      return fail(audio_too_large());
    }
    lengths.push_back(layout->data_length);
  }
  // An odd fmt payload is followed by its pad byte so that the data chunk stays on a
  // chunk boundary; the RIFF length counts it.
  const uint64_t pad = fmt.size() & 1u;
  // 20 counts the WAVE tag and two 8-byte chunk headers: 10 data bytes in a 16-byte fmt give 46.
  const uint64_t riff_length = total + fmt.size() + 20 + pad;
  // total is tested by itself because a total close to 2^64 would wrap riff_length round to a
  // small number.
  if (total >= (1ull << 32) || riff_length > std::numeric_limits<uint32_t>::max()) {
    return fail(audio_too_large());
  }

  auto out = create_new_file(output);
  if (!out) return fail(out.error());
  std::vector<uint8_t> header;
  put_tag(header, "RIFF");
  put32(header, static_cast<uint32_t>(riff_length));
  put_tag(header, "WAVE");
  put_tag(header, "fmt ");
  put32(header, static_cast<uint32_t>(fmt.size()));
  header.insert(header.end(), fmt.begin(), fmt.end());
  if (pad) header.push_back(0);
  put_tag(header, "data");
  put32(header, static_cast<uint32_t>(total));
  if (auto r = write_all(out->get(), header.data(), header.size()); !r) return r;

  for (size_t i = 0; i < inputs.size(); ++i) {
    auto layout = read_wav_layout(inputs[i]);
    if (!layout) return fail(layout.error());
    // The header already promised the first pass's lengths; an input that changed
    // in between would make the output lie about its data.
    if (layout->data_length != lengths[i] || layout->fmt != fmt) return fail(format_mismatch());
    auto in = open_for_reading(inputs[i]);
    if (!in) return fail(in.error());
    // copy_wav_data reads from the descriptor's current position, so it must first stand at the
    // payload.
    if (::lseek(in->get(), static_cast<off_t>(layout->data_offset), SEEK_SET) < 0) {
      return fail(filesystem_error());
    }
    auto copied = copy_wav_data(in->get(), layout->data_length, out->get());
    if (!copied) return fail(filesystem_error(copied.error().value()));
    // A copy that ends early is no error to copy_wav_data, but the header already counts the full
    // length.
    if (*copied != layout->data_length) return fail(audio_invalid());
  }
  if (auto r = sync_and_close(*out); !r) return r;
  return validate_wav_file(output);
}

Result<std::vector<float>> compute_waveform_peaks(const std::filesystem::path& path) {
  auto audio = read_pcm_wav(path);
  if (!audio) return fail(audio.error());
  std::vector<float> peaks(kWaveformBuckets, 0.0f);
  const size_t n = audio->frame_count();
  // Reachable although the file had data: one frame at 192000 Hz resamples to (48000 + 96000) /
  // 192000, which is 0 frames.
  if (n == 0) return peaks;
  const size_t channels = audio->channels;
  for (size_t i = 0; i < kWaveformBuckets; ++i) {
    const size_t s = i * n / kWaveformBuckets;
    // With fewer frames than buckets several buckets share a frame, and s + 1 keeps them from
    // being empty. For 10 frames bucket 0 covers frame 0 and bucket 95 covers frame 9.
    const size_t e = std::min(std::max((i + 1) * n / kWaveformBuckets, s + 1), n);
    float peak = 0.0f;
    // Runs over the samples of both channels, so the louder channel sets the peak.
    for (size_t f = s * channels; f < e * channels; ++f) {
      peak = std::max(peak, std::fabs(audio->samples[f]));
    }
    peaks[i] = peak;
  }
  const float loudest = *std::max_element(peaks.begin(), peaks.end());
  // Near-silent audio stays as it is instead of being blown up to full height, and silence does
  // not divide by zero. Otherwise a bucket at a quarter of the loudest is shown at 0.5.
  if (loudest > 0x1p-23f) {
    for (float& v : peaks) v = std::min(1.0f, std::sqrt(v / loudest));
  }
  return peaks;
}

namespace {

std::expected<uint64_t, std::error_code> copy_limited(int source_fd, uint64_t limit,
                                                      int destination_fd) {
  std::array<uint8_t, kCopyBufferSize> buffer;
  uint64_t copied = 0;
  while (copied < limit) {
    // Asking for no more than the remaining limit leaves the source positioned right after the
    // bytes copied.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - copied));
    ssize_t n = ::read(source_fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // End of input is not an error; the caller learns of a short copy from the returned count.
    if (n == 0) break;
    if (const int error = write_fully(destination_fd, buffer.data(), static_cast<size_t>(n));
        error != 0) {
      return std::unexpected(std::error_code(error, std::system_category()));
    }
    copied += static_cast<uint64_t>(n);
  }
  return copied;
}

}  // namespace

std::expected<uint64_t, std::error_code> copy_file_data(int source_fd, int destination_fd) {
  // The largest count serves as no limit, so the copy runs to the end of the source.
  return copy_limited(source_fd, std::numeric_limits<uint64_t>::max(), destination_fd);
}

std::expected<uint64_t, std::error_code> copy_wav_data(int source_fd, uint64_t limit,
                                                       int destination_fd) {
  return copy_limited(source_fd, limit, destination_fd);
}

}  // namespace quorlen::audio
