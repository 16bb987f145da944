#include "common/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quorlen::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

bool escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// True when a byte of the word is below 0x20, a quote or a backslash. Each
// test is exact for the word as a whole: a byte's borrow only reaches bytes
// above one that already matched.
bool needs_escape(std::uint64_t word) {
  const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
  return (control | zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\'))) != 0;
}

// Index of the first byte at or after from that must be escaped; text.size()
// when there is none. Plain text is checked eight bytes at a time.
std::size_t next_escape(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (needs_escape(word)) break;
  }
  for (; i < text.size(); ++i) {
    if (escaped(static_cast<unsigned char>(text[i]))) return i;
  }
  return i;
}

// Writes the escape of c (one that escaped() names) at out; answers its end.
char* write_escape(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *out++ = static_cast<char>(c);
      break;
    case '\n':
      *out++ = 'n';
      break;
    case '\r':
      *out++ = 'r';
      break;
    case '\t':
      *out++ = 't';
      break;
    case '\b':
      *out++ = 'b';
      break;
    case '\f':
      *out++ = 'f';
      break;
    default:
      std::memcpy(out, "u00", 3);
      out += 3;
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
  }
  return out;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0;;) {
    const std::size_t end = next_escape(text, i);
    out.append(text.data() + i, end - i);
    if (end == text.size()) break;
    char escape[6];
    out.append(escape, write_escape(escape, static_cast<unsigned char>(text[end])));
    i = end + 1;
  }
  out += '"';
}

char* write_quoted(char* out, std::string_view text) {
  *out++ = '"';
  for (std::size_t i = 0;;) {
    const std::size_t end = next_escape(text, i);
    if (end > i) {
      std::memcpy(out, text.data() + i, end - i);
      out += end - i;
    }
    if (end == text.size()) break;
    out = write_escape(out, static_cast<unsigned char>(text[end]));
    i = end + 1;
  }
  *out++ = '"';
  return out;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::value(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
  return *this;
}

Writer& Writer::value_i64(std::int64_t number) {
  before_value();
  out_ += std::to_string(number);
  return *this;
}

Writer& Writer::value_u64(std::uint64_t number) {
  before_value();
  out_ += std::to_string(number);
  return *this;
}

Writer& Writer::value_f32(float number) {
  before_value();
  out_ += format_f32(number);
  return *this;
}

Writer& Writer::value_f64(double number) {
  before_value();
  out_ += format_f64(number);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

namespace {

// Shortest round-trip digits laid out as serde/ryu-style JSON numbers: plain
// decimals inside a window around 1 (whole values keep ".0"), otherwise
// exponent form without "+" or leading zeros ("1e16", "1.5e-7"), written at
// out (room for kFloatTextMax bytes); answers the end.
// max_int_digits: the widest integer part written in full (16 for f64, 13 for f32);
// min_kk: the smallest decimal exponent written without exponent form.
template <typename F>
char* write_float(char* out, F number, int max_int_digits, int min_kk) {
  const auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  if (!std::isfinite(number)) {
    put("null");
    return out;
  }
  if (number == 0) {
    put(std::signbit(number) ? "-0.0" : "0.0");
    return out;
  }
  char buffer[64];
  const char* end =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific).ptr;
  const char* sci = buffer;
  if (*sci == '-') {
    *out++ = '-';
    ++sci;
  }
  // sci is "d[.ddd]e[+-]XX".
  const char* e_pos = std::find(sci, end, 'e');
  char digits[32];
  int length = 0;
  for (const char* c = sci; c != e_pos; ++c) {
    if (*c != '.') digits[length++] = *c;
  }
  int exponent = 0;
  std::from_chars(e_pos + (e_pos[1] == '+' ? 2 : 1), end, exponent);
  const std::string_view all(digits, static_cast<size_t>(length));
  const int kk = exponent + 1;  // 10^(kk-1) <= |number| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= max_int_digits) {
    put(all);
    out = std::fill_n(out, k, '0');
    put(".0");
  } else if (kk > 0 && kk <= max_int_digits) {
    put(all.substr(0, static_cast<size_t>(kk)));
    *out++ = '.';
    put(all.substr(static_cast<size_t>(kk)));
  } else if (kk > min_kk && kk <= 0) {
    put("0.");
    out = std::fill_n(out, -kk, '0');
    put(all);
  } else {
    *out++ = digits[0];
    if (length > 1) {
      *out++ = '.';
      put(all.substr(1));
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, kk - 1).ptr;
  }
  return out;
}

}  // namespace

std::string format_f32(float number) {
  char text[kFloatTextMax];
  return std::string(text, write_float(text, number, 13, -6));
}
std::string format_f64(double number) {
  char text[kFloatTextMax];
  return std::string(text, write_f64(text, number));
}
char* write_f64(char* out, double number) { return write_float(out, number, 16, -5); }

std::string pretty(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += c;
          out += close;
          ++i;
        } else {
          out += c;
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quorlen::json
