/*
 * Streams a JSON answer from the connection and turns one Base64 member of it into a file, without
 * holding the body in memory. BodySource hands out bytes and enforces the size limit,
 * AnswerScanner checks the JSON grammar as it reads, and AudioSink buffers decoded bytes on their
 * way to disk. The scanner pushes each unescaped string byte into a callback, so the same string
 * code serves keys, skipped values and the audio. Failures of the connection and of the disk are
 * kept beside the scanner's plain false, and write_google_audio looks at them first to choose the
 * error. The file is created only when the audio member is reached, so a body refused before that
 * leaves nothing on disk.
 */
#include "infrastructure/provider/google_answer.h"

#include <optional>
#include <string>
#include <utility>

#include "common/base64.h"
#include "infrastructure/audio/audio_file.h"

namespace quorlen::provider {
namespace {

// Serves a body over the limit and also audio that decodes to nothing.
AppError too_large() { return make_error("provider_response_too_large", "error.generic", false); }

// Lies outside 0..255, so it can't be mistaken for a byte, and below every range tested here, so
// range checks refuse it without a case of their own.
constexpr int kEnd = -1;
// Nesting deeper than this is not an answer of the service.
constexpr int kMaxDepth = 512;
// Keys longer than this are not audioContent and are only checked, not kept.
constexpr std::size_t kMaxKeptKey = 32;
// Decoded bytes gather up to this size before each write to the file.
constexpr std::size_t kWriteBuffer = 65536;

// The body one byte at a time, pulled piece by piece from the connection.
class BodySource {
 public:
  BodySource(ProviderResponse& response, std::uint64_t limit, const std::atomic<bool>& cancel)
      : response_(response), limit_(limit), cancel_(cancel) {}

  // The next byte (0-255), kEnd at the end of the body or after a failure.
  int get() {
    // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would come out as -1 and
    // look like kEnd.
    if (at_ < piece_.size()) return static_cast<unsigned char>(piece_[at_++]);
    return refill() ? static_cast<unsigned char>(piece_[at_++]) : kEnd;
  }
  int peek() {
    if (at_ < piece_.size()) return static_cast<unsigned char>(piece_[at_]);
    return refill() ? static_cast<unsigned char>(piece_[at_]) : kEnd;
  }
  const std::optional<AppError>& error() const { return error_; }

 private:
  // Replaces the used-up piece with the next one that isn't empty. Once the body has ended or
  // failed it keeps answering false and doesn't touch the connection again, so get and peek may be
  // called past the end.
  bool refill() {
    if (error_ || ended_) return false;
    for (;;) {
      auto chunk = response_.next_chunk(cancel_);
      if (!chunk) {
        error_ = chunk.error();
        return false;
      }
      // A result without a chunk marks the end of the body; a chunk of zero bytes doesn't, and the
      // loop goes on to the next.
      if (!*chunk) {
        ended_ = true;
        return false;
      }
      // Subtracting can't wrap, since received_ never passes limit_, while adding the sizes first
      // could. With a limit of 10 and 8 received, a chunk of 3 is refused because 3 > 2.
      if ((*chunk)->size() > limit_ - received_) {
        error_ = too_large();
        return false;
      }
      received_ += (*chunk)->size();
      piece_ = std::move(**chunk);
      at_ = 0;
      if (!piece_.empty()) return true;
    }
  }

  ProviderResponse& response_;
  const std::uint64_t limit_;
  // Held by reference, so a cancel set by another thread while the body is being read is seen by
  // the next call.
  const std::atomic<bool>& cancel_;
  std::string piece_;
  std::size_t at_ = 0;
  std::uint64_t received_ = 0;
  bool ended_ = false;
  std::optional<AppError> error_;
};

// The decoded audio, written to the output file in large blocks.
class AudioSink {
 public:
  AudioSink(const std::filesystem::path& output, bool* created)
      : output_(output), created_(created) {}

  // Must succeed before append or finish. created is set as soon as the file exists, so a later
  // failure still tells the caller there is a file to remove.
  Result<void> open() {
    auto file = audio::create_new_file(output_);
    if (!file) return fail(file.error());
    file_ = std::move(*file);
    if (created_ != nullptr) *created_ = true;
    buffer_.reserve(kWriteBuffer);
    return {};
  }
  // The buffer may pass kWriteBuffer by part of the last append before it is flushed, as it is
  // written whole.
  Result<void> append(std::string_view bytes) {
    buffer_.append(bytes);
    written_ += bytes.size();
    return buffer_.size() >= kWriteBuffer ? flush() : Result<void>{};
  }
  // Writes the remainder below kWriteBuffer, which append left in the buffer, before the file is
  // closed.
  Result<void> finish() {
    if (auto flushed = flush(); !flushed) return flushed;
    return audio::sync_and_close(file_);
  }
  // Counts the bytes handed to append, whether or not they have been flushed yet.
  std::uint64_t written() const { return written_; }

 private:
  Result<void> flush() {
    auto done = audio::write_all(file_.get(), buffer_.data(), buffer_.size());
    buffer_.clear();
    return done;
  }

  // A reference, so the path must outlive the sink.
  const std::filesystem::path& output_;
  bool* created_;
  audio::UniqueFd file_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict JSON reader of the answer that keeps nothing but the audio. Every
// method answers false once the text is not such JSON (or the body failed).
class AnswerScanner {
 public:
  AnswerScanner(BodySource& in, AudioSink& sink) : in_(in), sink_(sink) {}

  // Reads the whole body as one object. A comma must be followed by another member, because member
  // insists on an opening quote, so a trailing comma is refused.
  bool answer() {
    skip_blanks();
    if (in_.get() != '{') return false;
    skip_blanks();
    if (in_.peek() == '}') {
      in_.get();
    } else {
      for (;;) {
        if (!member()) return false;
        skip_blanks();
        const int c = in_.get();
        if (c == '}') break;
        if (c != ',') return false;
        skip_blanks();
      }
    }
    skip_blanks();
    // get answers kEnd for a failed read too, so the error is checked after it; otherwise a
    // connection lost right after the closing brace would pass as a whole answer.
    return in_.get() == kEnd && !in_.error() && seen_audio_;
  }
  const std::optional<AppError>& sink_error() const { return sink_error_; }

 private:
  void skip_blanks() {
    while (is_blank(in_.peek())) in_.get();
  }

  bool member() {
    std::string key;
    bool long_key = false;
    // The callbacks are passed on by value, so their state has to be captured by reference for all
    // copies to share it.
    auto keep = [&](unsigned char c) {
      if (key.size() < kMaxKeptKey) {
        key += static_cast<char>(c);
      } else {
        long_key = true;
      }
      return true;
    };
    if (!string_value(keep)) return false;
    skip_blanks();
    if (in_.get() != ':') return false;
    skip_blanks();
    if (long_key || key != "audioContent") return value(0);
    // A second audioContent is refused before open, so the file is never created twice; a value
    // that isn't a string is refused here too.
    if (seen_audio_ || in_.peek() != '"') return false;
    seen_audio_ = true;
    if (auto opened = sink_.open(); !opened) {
      sink_error_ = opened.error();
      return false;
    }
    Base64Decoder decoder;
    auto decode = [&](unsigned char c) {
      if (!decoder.put(static_cast<char>(c))) return false;
      // The decoder doesn't have bytes to give after every character, so an empty view just means
      // more input is needed.
      const std::string_view bytes = decoder.ready();
      if (bytes.empty()) return true;
      if (auto added = sink_.append(bytes); !added) {
        sink_error_ = added.error();
        return false;
      }
      return true;
    };
    // complete is asked only after the closing quote, when no more characters can come.
    if (!string_value(decode) || !decoder.complete()) return false;
    if (auto finished = sink_.finish(); !finished) {
      sink_error_ = finished.error();
      return false;
    }
    return true;
  }

  // Checks a value and drops it. The first character picks the kind, and whatever is none of the
  // others must pass as a number. The depth bound also limits the recursion between value and
  // container, and with it the stack: depth 512 is read, 513 refused.
  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    const int c = in_.peek();
    if (c == '"') return string_value([](unsigned char) { return true; });
    if (c == '{' || c == '[') return container(depth);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  bool container(int depth) {
    const int close = in_.get() == '{' ? '}' : ']';
    skip_blanks();
    if (in_.peek() == close) {
      in_.get();
      return true;
    }
    for (;;) {
      if (close == '}') {
        if (!string_value([](unsigned char) { return true; })) return false;
        skip_blanks();
        if (in_.get() != ':') return false;
        skip_blanks();
      }
      if (!value(depth + 1)) return false;
      skip_blanks();
      const int c = in_.get();
      if (c == close) return true;
      if (c != ',') return false;
      skip_blanks();
    }
  }

  // Only the word itself is consumed; in "trues" the leftover "s" fails in the caller, which
  // expects a comma or a closing bracket.
  bool literal(std::string_view word) {
    for (char expected : word) {
      if (in_.get() != static_cast<unsigned char>(expected)) return false;
    }
    return true;
  }

  bool digits() {
    if (!is_digit(in_.peek())) return false;
    while (is_digit(in_.peek())) in_.get();
    return true;
  }

  bool number() {
    if (in_.peek() == '-') in_.get();
    // A leading zero stands alone: for "01" the 0 is taken and the caller then refuses the 1.
    if (in_.peek() == '0') {
      in_.get();
    } else if (!digits()) {
      return false;
    }
    if (in_.peek() == '.') {
      in_.get();
      if (!digits()) return false;
    }
    if (in_.peek() == 'e' || in_.peek() == 'E') {
      in_.get();
      if (in_.peek() == '+' || in_.peek() == '-') in_.get();
      if (!digits()) return false;
    }
    return true;
  }

  // A string's bytes, unescaped, go to take; non-ASCII code points reach it
  // as their UTF-8 bytes, which are checked as strictly as the parser would.
  template <typename Take>
  bool string_value(Take take) {
    if (in_.get() != '"') return false;
    for (;;) {
      const int c = in_.get();
      // Raw control characters aren't allowed in JSON strings; they have to come escaped.
      if (c == kEnd || c < 0x20) return false;
      if (c == '"') return true;
      if (c == '\\') {
        if (!escape(take)) return false;
      } else if (c < 0x80) {
        if (!take(static_cast<unsigned char>(c))) return false;
      } else if (!utf8_sequence(c, take)) {
        return false;
      }
    }
  }

  template <typename Take>
  bool escape(Take take) {
    const int c = in_.get();
    switch (c) {
      case '"':
      case '\\':
      case '/':
        return take(static_cast<unsigned char>(c));
      case 'b':
        return take('\b');
      case 'f':
        return take('\f');
      case 'n':
        return take('\n');
      case 'r':
        return take('\r');
      case 't':
        return take('\t');
      case 'u':
        break;
      default:
        return false;
    }
    auto unit = [this]() -> int {
      int v = 0;
      for (int i = 0; i < 4; ++i) {
        const int h = hex_value(in_.get());
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      return v;
    };
    int code = unit();
    // A low surrogate can't come first.
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (in_.get() != '\\' || in_.get() != 'u') return false;
      const int low = unit();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    return put_code_point(static_cast<unsigned>(code), take);
  }

  template <typename Take>
  static bool put_code_point(unsigned code, Take take) {
    if (code < 0x80) return take(static_cast<unsigned char>(code));
    if (code < 0x800) {
      return take(static_cast<unsigned char>(0xC0 | (code >> 6))) &&
             take(static_cast<unsigned char>(0x80 | (code & 0x3F)));
    }
    if (code < 0x10000) {
      return take(static_cast<unsigned char>(0xE0 | (code >> 12))) &&
             take(static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F))) &&
             take(static_cast<unsigned char>(0x80 | (code & 0x3F)));
    }
    return take(static_cast<unsigned char>(0xF0 | (code >> 18))) &&
           take(static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F))) &&
           take(static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F))) &&
           take(static_cast<unsigned char>(0x80 | (code & 0x3F)));
  }

  // One UTF-8 sequence led by lead: no overlong forms, no surrogates,
  // nothing past U+10FFFF.
  template <typename Take>
  bool utf8_sequence(int lead, Take take) {
    int follow = 0;
    // The range of the first following byte only; later ones use 0x80..0xBF. Raising low for 0xE0
    // and 0xF0 shuts out overlong forms, lowering high for 0xED shuts out surrogates, and for 0xF4
    // code points past U+10FFFF.
    int low = 0x80;
    int high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (!take(static_cast<unsigned char>(lead))) return false;
    for (int i = 0; i < follow; ++i) {
      const int c = in_.get();
      if (c < (i == 0 ? low : 0x80) || c > (i == 0 ? high : 0xBF)) return false;
      if (!take(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }

  BodySource& in_;
  AudioSink& sink_;
  bool seen_audio_ = false;
  std::optional<AppError> sink_error_;
};

}  // namespace

Result<void> write_google_audio(ProviderResponse& response, std::uint64_t limit,
                                const std::atomic<bool>& cancel,
                                const std::filesystem::path& output, bool* created) {
  // Set before any check, so each early return reports that no file was made.
  if (created != nullptr) *created = false;
  if (auto framed = check_body_framing(response); !framed) return framed;
  // Refuses a body declared too large before reading any of it; BodySource still counts the bytes,
  // as the length may not be declared.
  if (auto declared = response.content_length(); declared && *declared > limit) {
    return fail(too_large());
  }
  BodySource in(response, limit, cancel);
  AudioSink sink(output, created);
  AnswerScanner scanner(in, sink);
  const bool read = scanner.answer();
  // A failed connection, a cancel or a full disk is what it is, not a bad answer.
  if (in.error()) return fail(*in.error());
  if (scanner.sink_error()) return fail(*scanner.sink_error());
  if (!read) return fail(provider_response_invalid());
  if (sink.written() == 0) return fail(too_large());
  return {};
}

}  // namespace quorlen::provider
