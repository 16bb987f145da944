#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorlen {

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string base64_encode(std::string_view bytes);

// The bytes of text in canonical standard Base64 only: length a multiple of
// four, padding exactly where the length needs it, unused bits of the last
// symbol zero, nothing else (no white space). None for anything else.
std::optional<std::string> base64_decode_canonical(std::string_view text);

// The same decoding one symbol at a time, for text too large to hold twice.
class Base64Decoder {
 public:
  // Takes the next symbol; false once the text cannot be canonical Base64.
  bool put(char symbol);
  // The bytes the last put completed (none until a group of four is whole).
  // Valid until the next put.
  std::string_view ready() { return {bytes_, static_cast<std::size_t>(std::exchange(ready_, 0))}; }
  // Whether the symbols so far end a whole text.
  bool complete() const { return count_ == 0; }

 private:
  std::uint32_t group_ = 0;
  int count_ = 0;
  int padding_ = 0;
  int ready_ = 0;
  bool ended_ = false;
  char bytes_[3] = {};
};

}  // namespace quorlen
