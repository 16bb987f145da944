// A stand-in for the system audio converter over FFmpeg's libraries.
//
//   afconvert -f m4af -d aac -q 127 -b 128000 SRC DST
//       encodes the audio of SRC as AAC-LC at 128,000 b/s with FFmpeg's own "aac"
//       encoder, keeping SRC's sample rate and channels, into the new M4A file DST
//       (the "ipod" muxer, its movie timescale the sample rate: the edit list gives
//       SRC's exact length).
//
// Exit status 0 on success, 1 when SRC cannot be read or encoded or DST cannot be
// created (DST must not exist; a DST this run created is removed on failure), 2 for
// any other argument list. It prints nothing.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::int64_t kBitRate = 128000;
constexpr int kIoBufferSize = 64 * 1024;

// The one argument list accepted, SRC and DST aside.
constexpr std::array<std::string_view, 8> kFixedArgs = {"-f", "m4af", "-d", "aac",
                                                        "-q", "127",  "-b", "128000"};

struct Failure {};

void check(bool ok) {
  if (!ok) throw Failure{};
}

// Owns what FFmpeg hands out.
struct InputFile {
  AVFormatContext* format = nullptr;
  ~InputFile() { avformat_close_input(&format); }
};
struct Codec {
  AVCodecContext* context = nullptr;
  ~Codec() { avcodec_free_context(&context); }
};
struct Resampler {
  SwrContext* context = nullptr;
  ~Resampler() { swr_free(&context); }
};
struct Fifo {
  AVAudioFifo* fifo = nullptr;
  ~Fifo() {
    if (fifo != nullptr) av_audio_fifo_free(fifo);
  }
};
struct Frame {
  AVFrame* frame = av_frame_alloc();
  ~Frame() { av_frame_free(&frame); }
};
struct Packet {
  AVPacket* packet = av_packet_alloc();
  ~Packet() { av_packet_free(&packet); }
};

// The output: DST's descriptor behind an AVIOContext (the muxer seeks back to
// finish its boxes).
class OutputFile {
 public:
  explicit OutputFile(int fd) : fd_(fd) {}
  ~OutputFile() {
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
    avformat_free_context(format_);
  }

  AVFormatContext* open_muxer() {
    check(avformat_alloc_output_context2(&format_, nullptr, "ipod", nullptr) >= 0);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    check(buffer != nullptr);
    io_ = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &OutputFile::write,
                             &OutputFile::seek);
    if (io_ == nullptr) {
      av_free(buffer);
      throw Failure{};
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    return format_;
  }

  void finish() {
    avio_flush(io_);
    check(io_->error >= 0);
    check(::fsync(fd_) == 0);
  }

 private:
  static int write(void* opaque, std::uint8_t* data, int size) {
    auto* self = static_cast<OutputFile*>(opaque);
    int done = 0;
    while (done < size) {
      ssize_t n = ::write(self->fd_, data + done, static_cast<size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return AVERROR(EIO);
      done += static_cast<int>(n);
    }
    return size;
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<OutputFile*>(opaque);
    if (whence == AVSEEK_SIZE) {
      struct stat info;
      return ::fstat(self->fd_, &info) == 0 ? info.st_size : AVERROR(errno);
    }
    off_t at = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }

  int fd_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

// Sends frame (null: the end) to the encoder and muxes every packet it gives back.
void encode(AVCodecContext* encoder, AVFrame* frame, AVFormatContext* muxer, AVStream* stream) {
  check(avcodec_send_frame(encoder, frame) >= 0);
  Packet packet;
  check(packet.packet != nullptr);
  for (;;) {
    int rc = avcodec_receive_packet(encoder, packet.packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    check(rc >= 0);
    av_packet_rescale_ts(packet.packet, encoder->time_base, stream->time_base);
    packet.packet->stream_index = stream->index;
    check(av_interleaved_write_frame(muxer, packet.packet) >= 0);
  }
}

class Converter {
 public:
  Converter(const std::string& source, OutputFile& output) : output_(output) {
    open_source(source);
  }

  void run() {
    open_encoder();
    open_muxer();
    Packet packet;
    Frame decoded;
    check(packet.packet != nullptr && decoded.frame != nullptr);
    while (av_read_frame(input_.format, packet.packet) >= 0) {
      if (packet.packet->stream_index == stream_index_) {
        check(avcodec_send_packet(decoder_.context, packet.packet) >= 0);
        drain_decoder(decoded.frame);
      }
      av_packet_unref(packet.packet);
    }
    check(avcodec_send_packet(decoder_.context, nullptr) >= 0);
    drain_decoder(decoded.frame);
    // What the resampler still holds, then every last sample of the queue.
    push_converted(nullptr, 0);
    send_queued(true);
    encode(encoder_.context, nullptr, muxer_, stream_);
    check(av_write_trailer(muxer_) >= 0);
    output_.finish();
  }

 private:
  void open_source(const std::string& source) {
    // The file protocol alone: a name such as "concat:a|b" stays a file name.
    const std::string url = "file:" + source;
    check(avformat_open_input(&input_.format, url.c_str(), nullptr, nullptr) >= 0);
    check(avformat_find_stream_info(input_.format, nullptr) >= 0);
    const AVCodec* codec = nullptr;
    stream_index_ = av_find_best_stream(input_.format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    check(stream_index_ >= 0 && codec != nullptr);
    decoder_.context = avcodec_alloc_context3(codec);
    check(decoder_.context != nullptr);
    check(avcodec_parameters_to_context(decoder_.context,
                                        input_.format->streams[stream_index_]->codecpar) >= 0);
    check(avcodec_open2(decoder_.context, codec, nullptr) >= 0);
    if (decoder_.context->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int channels = decoder_.context->ch_layout.nb_channels;
      av_channel_layout_uninit(&decoder_.context->ch_layout);
      av_channel_layout_default(&decoder_.context->ch_layout, channels);
    }
    check(decoder_.context->sample_rate > 0 && decoder_.context->ch_layout.nb_channels > 0);
  }

  void open_encoder() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    check(codec != nullptr);
    encoder_.context = avcodec_alloc_context3(codec);
    check(encoder_.context != nullptr);
    AVCodecContext* enc = encoder_.context;
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = decoder_.context->sample_rate;
    check(av_channel_layout_copy(&enc->ch_layout, &decoder_.context->ch_layout) == 0);
    enc->bit_rate = kBitRate;
    enc->profile = FF_PROFILE_AAC_LOW;
    enc->time_base = AVRational{1, enc->sample_rate};
    // The M4A muxer wants the decoder configuration out of band.
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(enc, codec, nullptr) >= 0);
    // The encoder refuses rates it cannot code rather than changing them.
    check(enc->sample_rate == decoder_.context->sample_rate);

    check(swr_alloc_set_opts2(&resampler_.context, &enc->ch_layout, enc->sample_fmt,
                              enc->sample_rate, &decoder_.context->ch_layout,
                              decoder_.context->sample_fmt, decoder_.context->sample_rate, 0,
                              nullptr) == 0);
    check(swr_init(resampler_.context) >= 0);
    fifo_.fifo = av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, enc->frame_size);
    check(fifo_.fifo != nullptr);
  }

  void open_muxer() {
    muxer_ = output_.open_muxer();
    stream_ = avformat_new_stream(muxer_, nullptr);
    check(stream_ != nullptr);
    stream_->time_base = encoder_.context->time_base;
    check(avcodec_parameters_from_context(stream_->codecpar, encoder_.context) >= 0);
    // The movie timescale is the sample rate, so the edit list names the exact length.
    AVDictionary* options = nullptr;
    check(av_dict_set_int(&options, "movie_timescale", encoder_.context->sample_rate, 0) >= 0);
    const int written = avformat_write_header(muxer_, &options);
    const bool taken = av_dict_count(options) == 0;
    av_dict_free(&options);
    check(written >= 0 && taken);
  }

  void drain_decoder(AVFrame* frame) {
    for (;;) {
      int rc = avcodec_receive_frame(decoder_.context, frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc >= 0);
      push_converted(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame);
      send_queued(false);
    }
  }

  // Converts samples (null: flushes the resampler) onto the queue.
  void push_converted(const std::uint8_t** samples, int count) {
    const int room = swr_get_out_samples(resampler_.context, count);
    check(room >= 0);
    if (room == 0) return;
    std::uint8_t** converted = nullptr;
    const int channels = encoder_.context->ch_layout.nb_channels;
    check(av_samples_alloc_array_and_samples(&converted, nullptr, channels, room,
                                             encoder_.context->sample_fmt, 0) >= 0);
    const int made = swr_convert(resampler_.context, converted, room, samples, count);
    const bool queued =
        made >= 0 &&
        av_audio_fifo_write(fifo_.fifo, reinterpret_cast<void**>(converted), made) == made;
    av_freep(&converted[0]);
    av_freep(&converted);
    check(queued);
  }

  // Encodes whole frames off the queue; at the end, the short last one too.
  void send_queued(bool at_end) {
    const int frame_size = encoder_.context->frame_size;
    while (av_audio_fifo_size(fifo_.fifo) >= frame_size ||
           (at_end && av_audio_fifo_size(fifo_.fifo) > 0)) {
      const int count = std::min(av_audio_fifo_size(fifo_.fifo), frame_size);
      Frame frame;
      check(frame.frame != nullptr);
      frame.frame->nb_samples = count;
      frame.frame->format = encoder_.context->sample_fmt;
      frame.frame->sample_rate = encoder_.context->sample_rate;
      check(av_channel_layout_copy(&frame.frame->ch_layout, &encoder_.context->ch_layout) == 0);
      check(av_frame_get_buffer(frame.frame, 0) >= 0);
      check(av_audio_fifo_read(fifo_.fifo, reinterpret_cast<void**>(frame.frame->data), count) ==
            count);
      frame.frame->pts = next_pts_;
      next_pts_ += count;
      encode(encoder_.context, frame.frame, muxer_, stream_);
    }
  }

  OutputFile& output_;
  InputFile input_;
  int stream_index_ = -1;
  Codec decoder_;
  Codec encoder_;
  Resampler resampler_;
  Fifo fifo_;
  AVFormatContext* muxer_ = nullptr;  // owned by output_
  AVStream* stream_ = nullptr;
  std::int64_t next_pts_ = 0;
};

bool usage_matches(int argc, char** argv) {
  if (argc != static_cast<int>(kFixedArgs.size()) + 3) return false;
  for (size_t i = 0; i < kFixedArgs.size(); ++i) {
    if (kFixedArgs[i] != argv[i + 1]) return false;
  }
  return argv[argc - 2][0] != '\0' && argv[argc - 1][0] != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (!usage_matches(argc, argv)) return kExitUsage;
  av_log_set_level(AV_LOG_QUIET);
  const char* source = argv[argc - 2];
  const char* destination = argv[argc - 1];

  const int fd = ::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return kExitFailure;
  bool ok = true;
  try {
    OutputFile output(fd);
    Converter(source, output).run();
  } catch (const Failure&) {
    ok = false;
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(destination);
    return kExitFailure;
  }
  return 0;
}
