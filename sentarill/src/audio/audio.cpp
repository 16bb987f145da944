/*
 * Turns an audio file into mono float samples at kTargetSampleRate. load_audio_16k checks the file
 * size, then picks a reader by extension: WAV names go to read_wav_mono, which works on the whole
 * file in memory, and other names go to decode_general, which streams packets through FFmpeg into
 * a FrameSink. Both readers return mono at the source rate, so channels are averaged before
 * resample converts the whole signal in one soxr call. Each reader applies its own rate and
 * duration limits, and failures travel back as AudioLoadError values.
 */
#include "sentarill/audio.h"

#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "sentarill/wav_chunks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace sentarill {
namespace {

// Rounds to one decimal, so 3601.04 becomes "3601.0". snprintf cuts a number too long for the
// buffer instead of writing past it.
std::string fixed1(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

}  // namespace

// std::visit picks the overload for the alternative held, so a new alternative in the variant
// needs an overload here before this compiles.
std::string AudioLoadError::message() const {
  struct Visitor {
    std::string operator()(const Io& v) const { return "io error: " + v.code.message(); }
    std::string operator()(const TooLarge& v) const {
      return "audio file too large: " + std::to_string(v.size) + " bytes > " +
             std::to_string(v.limit) + " bytes";
    }
    std::string operator()(const TooLong& v) const {
      return "audio too long: " + fixed1(v.seconds) + "s > " + fixed1(v.limit) + "s";
    }
    std::string operator()(const Message& v) const { return v.text; }
  };
  return std::visit(Visitor{}, value);
}

namespace {

using Loaded = std::expected<LoadedAudio, AudioLoadError>;

AudioLoadError text_error(std::string text) { return AudioLoadError::Message{std::move(text)}; }

// av_strerror writes a generic text even for a code it does not know, so the result can go
// straight into a message.
std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

std::string rate_too_high(std::uint64_t rate) {
  return "sample rate " + std::to_string(rate) + " exceeds " + std::to_string(kMaxAudioSampleRate) +
         " Hz";
}

// Looks at the name only, not the content. Letters are lowered by hand for ASCII, which keeps the
// locale out of it: "b.WAV" gives ".WAV", then "WAV", then "wav". A name without an extension is
// not WAV.
bool is_wav_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == "wav" || ext == "wave";
}

// ---- WAV reader ----

std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  // Builds a little-endian number of up to four bytes: 80 3E gives 0x80 | 0x3E << 8 = 16000. The
  // caller must ensure that at + width stays inside b.
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

// Converts one stored sample to float, with integers scaled into [-1, 1). The width must already
// be one that read_wav_mono accepts: 32 or 64 bits for float, and 8, 16, 24 or 32 for integer.
float pcm_sample(const std::uint8_t* p, unsigned bits, bool is_float) {
  if (is_float) {
    if (bits == 32) {
      float f;
      // memcpy is used because p points into raw file bytes and need not be aligned for a float.
      std::memcpy(&f, p, 4);
      return f;
    }
    double d;
    std::memcpy(&d, p, 8);
    return static_cast<float>(d);
  }
  switch (bits) {
    case 8:
      // 8-bit WAV samples are unsigned with 128 as the zero level: 0 gives -1.0, 128 gives 0.0 and
      // 255 gives 127/128.
      return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    case 16: {
      // The two bytes form an int from 0 to 65535, and the cast folds the upper half to negative
      // values: 0x8000 becomes -32768, hence -1.0.
      auto v = static_cast<std::int16_t>(p[0] | (p[1] << 8));
      return static_cast<float>(v) / 32768.0f;
    }
    case 24: {
      std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      // Bit 23 is the sign of a 24-bit sample. Subtracting 2^24 extends it: 0xFFFFFF is 16777215
      // and becomes -1.
      if (v & 0x800000) v -= 0x1000000;
      return static_cast<float>(v) / 8388608.0f;
    }
    // Only 32-bit integers arrive here, since read_wav_mono lets no other remaining width through.
    default: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
  }
}

}  // namespace

// Averages each group of channels samples into one. The length is rounded up, so a short last
// group still yields a sample, divided by the full channel count: seven samples in groups of three
// give (7 + 2) / 3 = 3 results. A count of 0 or 1 copies the input, which also keeps the division
// away from zero.
std::vector<float> mix_down(std::span<const float> interleaved, std::size_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> out((interleaved.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Negative zero is the start value that leaves any sum unchanged. Starting from +0.0 would
    // turn a group of -0.0 samples into +0.0.
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels && i * channels + c < interleaved.size(); ++c) {
      sum += interleaved[i * channels + c];
    }
    out[i] = sum / static_cast<float>(channels);
  }
  return out;
}

// Finds the fmt and data chunks with walk_wav_chunks, checks the format and the limits, and only
// then allocates the output and decodes. The order matters: the later arithmetic and pointer steps
// rely on the earlier checks.
std::expected<WavData, AudioLoadError> read_wav_mono(std::span<const std::uint8_t> bytes,
                                                     const WavLimits& limits) {
  const WavBytesAt at = [bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
    // The size is compared with what remains after offset, so no sum can wrap. The first test
    // keeps that subtraction from going below zero.
    if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
    std::memcpy(out.data(), bytes.data() + offset, out.size());
    return true;
  };
  auto layout = walk_wav_chunks(bytes.size(), at);
  if (!layout) {
    switch (layout.error()) {
      case WavWalkError::kChunkPastEnd:
        return std::unexpected(text_error("WAV chunk runs past the end of the file"));
      case WavWalkError::kNoData:
        return std::unexpected(text_error("WAV file has no data chunk"));
      case WavWalkError::kNoFormat:
        return std::unexpected(text_error("WAV file has no fmt chunk before its data"));
      // A file shorter than the 12-byte RIFF header comes back as kRead, so it shares the text for
      // files that are not RIFF WAVE at all.
      case WavWalkError::kRead:
      case WavWalkError::kNotWave:
      case WavWalkError::kFormat:
        break;
    }
    return std::unexpected(text_error("not a RIFF WAVE file"));
  }
  const WavFmtFields& fmt = layout->fmt;
  unsigned tag = fmt.format_tag;
  // An extensible fmt chunk keeps the real format tag in the first two bytes of its sub-format
  // field, at payload offset 24. The 40-byte minimum guarantees that field is present, and the
  // walk has already checked that the payload lies inside the file.
  if (tag == 0xFFFE) {
    if (layout->fmt_size < 40) return std::unexpected(text_error("malformed extensible fmt chunk"));
    tag = le(bytes, layout->fmt_offset + 24, 2);
  }
  const unsigned channels = fmt.channels;
  const unsigned bits = fmt.bits_per_sample;
  const std::uint32_t rate = fmt.sample_rate;
  const bool is_float = tag == 3;
  // Tag 1 is integer PCM and tag 3 is IEEE float. An unknown tag and a known tag with an unhandled
  // width get different messages.
  if (!((tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
        (tag == 3 && (bits == 32 || bits == 64)))) {
    if (tag != 1 && tag != 3)
      return std::unexpected(text_error("WAVE codec tag " + std::to_string(tag)));
    return std::unexpected(text_error("unsupported " + std::to_string(bits) +
                                      "-bit samples for WAVE codec tag " + std::to_string(tag)));
  }
  if (channels == 0) return std::unexpected(text_error("WAV file has no channels"));
  if (rate > limits.max_sample_rate) return std::unexpected(text_error(rate_too_high(rate)));
  // Makes the frame stride equal to channels times sample bytes, so the reads below stay inside
  // their frame. With at least one channel and 8 bits, it also means block_align is not zero in
  // the division that follows.
  if (!wav_block_align_fits(fmt)) {
    return std::unexpected(text_error("WAV block align " + std::to_string(fmt.block_align) +
                                      " is not " + std::to_string(channels) + " samples of " +
                                      std::to_string(bits) + " bits"));
  }
  const std::size_t block_align = fmt.block_align;
  // Integer division drops an incomplete last frame: 2 bytes of 16-bit stereo give 2 / 4 = 0
  // frames.
  const std::uint64_t frames = layout->data_size / block_align;
  // A rate of zero is let through here without a duration check; load_audio_16k refuses it if
  // there are samples.
  if (rate > 0) {
    double seconds = static_cast<double>(frames) / rate;
    if (seconds > limits.max_seconds) {
      return std::unexpected(AudioLoadError::TooLong{seconds, limits.max_seconds});
    }
  }
  // Counts every channel as a float, although only the mono mix is kept: 10 stereo frames count as
  // 80 bytes. The chunk size is a 32-bit field, so this product cannot overflow 64 bits.
  std::uint64_t decoded = frames * channels * sizeof(float);
  if (decoded > limits.max_decoded_bytes) {
    return std::unexpected(text_error("decoded audio of " + std::to_string(decoded) +
                                      " bytes exceeds " + std::to_string(limits.max_decoded_bytes) +
                                      " bytes"));
  }
  WavData out;
  out.sample_rate = rate;
  out.samples.resize(frames);
  const unsigned width = bits / 8;
  const std::uint8_t* data = bytes.data() + layout->data_offset;
  for (std::uint64_t f = 0; f < frames; ++f) {
    const std::uint8_t* p = data + f * block_align;
    // Same summing as mix_down, done straight from the file bytes so no interleaved float copy is
    // needed.
    float sum = -0.0f;
    for (unsigned c = 0; c < channels; ++c) sum += pcm_sample(p + c * width, bits, is_float);
    out.samples[f] = sum / static_cast<float>(channels);
  }
  return out;
}

// Returns exactly ceil(n * out_rate / in_rate) samples, whatever count soxr produces. in_rate must
// not be zero.
std::expected<std::vector<float>, std::string> resample(std::span<const float> samples,
                                                        std::uint32_t in_rate,
                                                        std::uint32_t out_rate) {
  const std::uint64_t n = samples.size();
  // Adding in_rate - 1 rounds the division up: 3 samples from 8000 to 16000 Hz give (48000 + 7999)
  // / 8000 = 6.
  const std::uint64_t wanted = (n * out_rate + in_rate - 1) / in_rate;
  // The 64 extra slots give soxr room to write past the promised length; the surplus is cut below.
  std::vector<float> out(wanted + 64, 0.0f);
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  soxr_error_t error = soxr_oneshot(in_rate, out_rate, 1, samples.data(), samples.size(), nullptr,
                                    out.data(), out.size(), &done, &io, &quality, nullptr);
  if (error) return std::unexpected(std::string(error));
  // Cut or zero-pad to exactly the promised length.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(done, out.size())),
            out.end(), 0.0f);
  out.resize(wanted);
  return out;
}

namespace {

// ---- general decoder ----

struct FormatCloser {
  // The FFmpeg call takes the address of a pointer and nulls it. Here that is the by-value copy c,
  // which is enough because unique_ptr is already giving the pointer up. The other deleters work
  // the same way.
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// The count restarts after each successful read, so only an unbroken run of failures ends the
// decode. 999 failures are retried and the 1000th is returned.
constexpr int kMaxReadErrorsInRow = 1000;

// Errors that cost a piece of the audio but not the whole file: a failed read or damaged data. Any
// other code stops the decode.
bool passable(int code) { return code == AVERROR(EIO) || code == AVERROR_INVALIDDATA; }

// Collects decoded frames as one mono run. It keeps its converter and scratch buffer between
// frames, and changes the sample format but not the rate. The rate must not be zero, because the
// running duration is divided by it.
class FrameSink {
 public:
  FrameSink(std::uint32_t rate) : rate_(rate) {}

  // Appends one decoded frame as mono; an error text on failure.
  std::expected<void, AudioLoadError> take(const AVFrame& frame) {
    const int channels = std::max(frame.ch_layout.nb_channels, 1);
    const std::size_t count = static_cast<std::size_t>(frame.nb_samples) * channels;
    interleaved_.resize(count);
    // This format is interleaved float, with all channels in plane 0, so a plain copy is enough.
    // Planar float is a different format and takes the converter path.
    if (frame.format == AV_SAMPLE_FMT_FLT) {
      std::memcpy(interleaved_.data(), frame.extended_data[0], count * sizeof(float));
    } else {
      // The converter is built on first use and rebuilt when the sample format or channel count
      // changes in mid-stream.
      if (!swr_ || swr_format_ != frame.format || swr_channels_ != channels) {
        SwrContext* raw = nullptr;
        AVChannelLayout layout = frame.ch_layout;
        // Layout and rate are the same on both sides, so the converter only changes the sample
        // format and interleaves.
        int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, frame.sample_rate, &layout,
                                     static_cast<AVSampleFormat>(frame.format), frame.sample_rate,
                                     0, nullptr);
        // Ownership is taken before rc is looked at, so the context is freed on failure too.
        swr_.reset(raw);
        if (rc < 0 || (rc = swr_init(swr_.get())) < 0) {
          swr_.reset();
          return std::unexpected(text_error("decode: " + av_text(rc)));
        }
        swr_format_ = frame.format;
        swr_channels_ = channels;
      }
      auto* out = reinterpret_cast<std::uint8_t*>(interleaved_.data());
      int got =
          swr_convert(swr_.get(), &out, frame.nb_samples,
                      const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
      if (got < 0) return std::unexpected(text_error("decode: " + av_text(got)));
      // The converter reports frames per channel, so the buffer is cut to what was really written.
      interleaved_.resize(static_cast<std::size_t>(got) * channels);
    }
    std::vector<float> mono = mix_down(interleaved_, static_cast<std::size_t>(channels));
    samples.insert(samples.end(), mono.begin(), mono.end());
    // Checked after every frame, so a stream with a missing or wrong duration still stops soon
    // after the limit. Exactly the limit passes.
    double seconds = static_cast<double>(samples.size()) / rate_;
    if (seconds > kMaxAudioSeconds) {
      return std::unexpected(AudioLoadError::TooLong{seconds, kMaxAudioSeconds});
    }
    return {};
  }

  std::vector<float> samples;

 private:
  std::uint32_t rate_;
  std::vector<float> interleaved_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  // These two describe the input that swr_ was built for. The start values match no real frame,
  // since take counts at least one channel.
  int swr_format_ = -1;
  int swr_channels_ = 0;
};

// Receives every frame the decoder has ready.
std::expected<void, AudioLoadError> receive_all(AVCodecContext* codec, AVFrame* frame,
                                                FrameSink& sink) {
  for (;;) {
    int rc = avcodec_receive_frame(codec, frame);
    // EAGAIN means the decoder wants another packet and EOF means it is fully drained. Both are a
    // normal end here.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) {
      if (passable(rc)) continue;
      return std::unexpected(text_error("decode: " + av_text(rc)));
    }
    auto taken = sink.take(*frame);
    // Released before the result is examined, so the frame's buffers are given back on success and
    // failure alike.
    av_frame_unref(frame);
    if (!taken) return taken;
  }
}

// Opens the file, picks one audio track, checks its rate and stated duration, opens a decoder,
// then feeds it packets and drains it. Returns mono samples with the track's own rate.
std::expected<std::pair<std::vector<float>, std::uint32_t>, AudioLoadError> decode_general(
    const std::filesystem::path& path) {
  const std::string name = path.string();
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, name.c_str(), nullptr, nullptr);
  if (rc >= 0) {
    // Owns the context only while the streams are probed. On failure it closes the file; on
    // success release() hands the pointer on to format below, so there is one owner at a time.
    std::unique_ptr<AVFormatContext, FormatCloser> probe(raw);
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc >= 0) probe.release();
  }
  if (rc < 0) {
    return std::unexpected(text_error(
        "unsupported or unreadable format for '" + name + "': " + av_text(rc) +
        " (supported with audio-io: mp3, flac, ogg/vorbis, m4a/aac, wav, aiff, caf, mkv; Opus is "
        "not supported)"));
  }
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  int track = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return std::unexpected(text_error("no decodable audio track found"));
  AVStream* stream = raw->streams[track];
  const AVCodecParameters* params = stream->codecpar;
  if (params->codec_type != AVMEDIA_TYPE_AUDIO) {
    return std::unexpected(text_error("track has no audio codec parameters"));
  }
  if (params->sample_rate < 0)
    return std::unexpected(text_error("codec did not report a sample rate"));
  if (params->sample_rate == 0) return std::unexpected(text_error("codec reported sample rate 0"));
  const auto rate = static_cast<std::uint32_t>(params->sample_rate);
  if (rate > kMaxAudioSampleRate) return std::unexpected(text_error(rate_too_high(rate)));
  // The duration is in time_base units: 28808000 ticks of 1/8000 s are 3601 s. This refuses a long
  // file before decoding; without a stated duration, FrameSink does the check.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    double seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    if (seconds > kMaxAudioSeconds) {
      return std::unexpected(AudioLoadError::TooLong{seconds, kMaxAudioSeconds});
    }
  }
  auto codec_error = [&](const std::string& why) {
    return std::unexpected(text_error("unsupported codec for '" + name + "': " + why +
                                      " (Opus/libopus is not bundled)"));
  };
  // Refused by codec id before the lookup, so the outcome does not depend on whether the linked
  // FFmpeg has an Opus decoder.
  if (params->codec_id == AV_CODEC_ID_OPUS) return codec_error("the opus codec is not enabled");
  const AVCodec* decoder = avcodec_find_decoder(params->codec_id);
  if (!decoder)
    return codec_error(std::string("no decoder for codec ") + avcodec_get_name(params->codec_id));
  std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(decoder));
  if (!codec) return codec_error("cannot allocate a decoder");
  // Copies the track's parameters into the context, which has to happen before avcodec_open2.
  if ((rc = avcodec_parameters_to_context(codec.get(), params)) < 0)
    return codec_error(av_text(rc));
  codec->pkt_timebase = stream->time_base;
  if ((rc = avcodec_open2(codec.get(), decoder, nullptr)) < 0) return codec_error(av_text(rc));

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  FrameSink sink(rate);
  int errors_in_row = 0;
  for (;;) {
    rc = av_read_frame(raw, packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      if (passable(rc) && ++errors_in_row < kMaxReadErrorsInRow) continue;
      return std::unexpected(text_error("demux: " + av_text(rc)));
    }
    errors_in_row = 0;
    if (packet->stream_index == track) {
      rc = avcodec_send_packet(codec.get(), packet.get());
      if (rc < 0 && !passable(rc)) {
        av_packet_unref(packet.get());
        return std::unexpected(text_error("decode: " + av_text(rc)));
      }
      // Emptying the decoder after each packet leaves it ready to accept the next one. This also
      // runs after a passable send error, so a damaged packet is skipped.
      if (auto got = receive_all(codec.get(), frame.get(), sink); !got) {
        av_packet_unref(packet.get());
        return std::unexpected(got.error());
      }
    }
    av_packet_unref(packet.get());
  }
  // Drain what the decoder still holds.
  if (avcodec_send_packet(codec.get(), nullptr) >= 0) {
    if (auto got = receive_all(codec.get(), frame.get(), sink); !got) {
      return std::unexpected(got.error());
    }
  }
  return std::pair{std::move(sink.samples), rate};
}

}  // namespace

std::expected<LoadedAudio, AudioLoadError> load_audio_16k(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing or unreadable path is reported through ec and ends as an Io error, before either
  // reader runs.
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(AudioLoadError::Io{ec});
  if (size > kMaxAudioFileBytes) {
    return std::unexpected(AudioLoadError::TooLarge{size, kMaxAudioFileBytes});
  }
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::unexpected(AudioLoadError::Io{std::error_code(errno, std::generic_category())});

  std::vector<float> mono;
  std::uint32_t rate = 0;
  if (is_wav_extension(path)) {
    std::vector<std::uint8_t> bytes(size);
    // A short read sets the stream's fail state, so a file that shrank since its size was taken
    // gives an error, not zero samples.
    if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
      return std::unexpected(AudioLoadError::Io{std::make_error_code(std::errc::io_error)});
    }
    auto wav = read_wav_mono(bytes, WavLimits{});
    if (!wav) return std::unexpected(wav.error());
    mono = std::move(wav->samples);
    rate = wav->sample_rate;
  } else {
    file.close();
    auto decoded = decode_general(path);
    if (!decoded) return std::unexpected(decoded.error());
    mono = std::move(decoded->first);
    rate = decoded->second;
  }

  // Tested before the rate, so an empty file succeeds even with a rate of zero. The result carries
  // the target rate, not the file's.
  if (mono.empty()) return LoadedAudio{{}, kTargetSampleRate};
  if (rate == 0) return Loaded(std::unexpect, text_error("sample rate is zero"));
  // Samples already at the target rate skip soxr and stay bit for bit as read.
  if (rate == kTargetSampleRate) return LoadedAudio{std::move(mono), kTargetSampleRate};
  auto resampled = resample(mono, rate, kTargetSampleRate);
  if (!resampled) return Loaded(std::unexpect, text_error("process_all: " + resampled.error()));
  return LoadedAudio{std::move(*resampled), kTargetSampleRate};
}

}  // namespace sentarill
