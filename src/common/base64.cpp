/*
 * Encodes bytes as padded Base64 and decodes only the canonical form. The decoder collects four
 * symbols of six bits into a 24-bit group, then releases up to three bytes; the whole-text
 * function feeds it symbol by symbol and drains it after each one.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace quorlen {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time; -1 marks a character outside it, which also covers '='.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr std::array<std::int8_t, 256> kValues = make_values();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts stop a byte above 127 from being sign-extended and overwriting the other
    // bytes of the group.
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One left-over byte gives two symbols and "==", two give three symbols and "=". For "f"
    // (0x66) the indices are 25 and 32, hence "Zg==".
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decoder::put(char symbol) {
  if (ended_) return false;  // nothing follows a padded group
  std::uint32_t value = 0;
  if (symbol == '=') {
    // A group needs two symbols for its first byte, so padding can stand only in third or fourth
    // place.
    if (count_ < 2) return false;
    ++padding_;
  } else {
    const std::int8_t v = kValues[static_cast<unsigned char>(symbol)];
    if (v < 0 || padding_ > 0) return false;
    value = static_cast<std::uint32_t>(v);
  }
  group_ = (group_ << 6) | value;
  if (++count_ < 4) return true;
  // Unused bits of the last symbol must be zero.
  if ((padding_ == 2 && (group_ & 0xFFFF) != 0) || (padding_ == 1 && (group_ & 0xFF) != 0)) {
    return false;
  }
  bytes_[0] = static_cast<char>((group_ >> 16) & 0xFF);
  bytes_[1] = static_cast<char>((group_ >> 8) & 0xFF);
  bytes_[2] = static_cast<char>(group_ & 0xFF);
  ready_ = 3 - padding_;
  ended_ = padding_ > 0;
  group_ = 0;
  count_ = 0;
  return true;
}

std::optional<std::string> base64_decode_canonical(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  Base64Decoder decoder;
  for (char c : text) {
    if (!decoder.put(c)) return std::nullopt;
    out.append(decoder.ready());
  }
  // Catches text that stops inside a group, such as "Zg", where every symbol was accepted.
  if (!decoder.complete()) return std::nullopt;
  return out;
}

}  // namespace quorlen
