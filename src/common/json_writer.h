#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::json {

// Streams compact JSON in the order the caller writes it. Commas are inserted
// automatically; the caller is responsible for balanced begin/end calls.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& value(std::string_view text);
  Writer& value(const char* text) { return value(std::string_view(text)); }
  Writer& value(const std::string& text) { return value(std::string_view(text)); }
  Writer& value(bool flag);
  Writer& value(int value) { return value_i64(value); }
  Writer& value(long value) { return value_i64(value); }
  Writer& value(long long value) { return value_i64(value); }
  Writer& value(unsigned value) { return value_u64(value); }
  Writer& value(unsigned long value) { return value_u64(value); }
  Writer& value(unsigned long long value) { return value_u64(value); }
  Writer& value(float number) { return value_f32(number); }
  Writer& value(double number) { return value_f64(number); }
  Writer& value_i64(std::int64_t number);
  Writer& value_u64(std::uint64_t number);
  Writer& value_f32(float number);
  Writer& value_f64(double number);
  Writer& null();
  // Inserts already-serialised JSON as one value.
  Writer& raw(std::string_view json_text);

  template <typename T>
  Writer& value(const std::optional<T>& maybe) {
    return maybe ? value(*maybe) : null();
  }

  // Shorthand for key(name).value(v).
  template <typename T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  // Room for n bytes of output, for callers that know about how much comes.
  void reserve(std::size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// JSON string literal for text (quotes included).
std::string quote(std::string_view text);
// Appends quote(text) to out.
void append_quoted(std::string& out, std::string_view text);
// Most bytes quote() makes of a text of n bytes.
constexpr std::size_t quoted_size_bound(std::size_t n) { return 6 * n + 2; }
// Writes quote(text) at out, which has room for quoted_size_bound(text.size())
// bytes; answers the end of what it wrote.
char* write_quoted(char* out, std::string_view text);
// Shortest text that reads back to the same float, whole numbers with ".0",
// "null" for non-finite values. Magnitudes from 1e-5 (f32: 1e-6) up to below
// 1e16 (f32: 1e13) are plain decimals; others use exponent form: "1e16",
// "1.5e-7" (no "+", no leading zeros in the exponent).
std::string format_f32(float number);
std::string format_f64(double number);
// Most bytes format_f32 or format_f64 answers.
inline constexpr std::size_t kFloatTextMax = 32;
// Writes format_f64(number) at out, which has room for kFloatTextMax bytes;
// answers the end of what it wrote.
char* write_f64(char* out, double number);

// Re-indents compact JSON text with two blanks per level.
std::string pretty(std::string_view compact);

}  // namespace quorlen::json
