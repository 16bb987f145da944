#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::whisper::testing {

// The fields of a RIFF/WAVE file to write, right or wrong.
struct WavFields {
  std::uint16_t format_tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  std::uint16_t sub_format = 1;  // for the extensible form
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits = 16;
  std::string data{};  // the data chunk's payload
  // A chunk before fmt and one between fmt and data, when not empty.
  std::string chunk_before_fmt{};
  std::string chunk_before_data{};
  // Overrides the data chunk's size field.
  std::int64_t data_size = -1;
};

inline void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put_chunk(std::string& out, std::string_view id, std::string_view payload) {
  out += id;
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  if (payload.size() % 2 == 1) out += '\0';
}

inline std::string wav_bytes(const WavFields& f) {
  std::string fmt;
  put_u16(fmt, f.format_tag);
  put_u16(fmt, f.channels);
  put_u32(fmt, f.sample_rate);
  const std::uint16_t block = static_cast<std::uint16_t>(f.channels * ((f.bits + 7) / 8));
  put_u32(fmt, f.sample_rate * block);
  put_u16(fmt, block);
  put_u16(fmt, f.bits);
  if (f.format_tag == 0xFFFE) {
    put_u16(fmt, 22);
    put_u16(fmt, f.bits);
    put_u32(fmt, 0);
    put_u16(fmt, f.sub_format);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE";
  if (!f.chunk_before_fmt.empty()) put_chunk(body, "LIST", f.chunk_before_fmt);
  put_chunk(body, "fmt ", fmt);
  if (!f.chunk_before_data.empty()) put_chunk(body, "junk", f.chunk_before_data);
  body += "data";
  put_u32(body, f.data_size >= 0 ? static_cast<std::uint32_t>(f.data_size)
                                 : static_cast<std::uint32_t>(f.data.size()));
  body += f.data;
  std::string out = "RIFF";
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// 16-bit little-endian samples as a data payload.
inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace quorlen::whisper::testing
