/*
 * Turns JSON text into a Document and reads typed C++ values out of it, answering failures as
 * reason texts. Document::parse feeds the parser's events to a DocumentBuilder, which builds the
 * tree, keeps the first value of a repeated key and records the repeated name under the object's
 * address. The decoders and the detail functions then check the kind and range of one Value at a
 * time. Their errors are put together by the small text functions in the middle, which share
 * describe for naming the value found.
 */
#include "common/json_reader.h"

#include <cfloat>

#include "common/json_text.h"
#include "common/json_writer.h"

namespace quorlen::json {

// Builds a Document through the SAX interface so that repeated keys are seen
// (the DOM parser silently keeps one of them).
class DocumentBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit DocumentBuilder(Document& document) : document_(document) {}

  bool null() { return scalar(Value(nullptr)); }
  bool boolean(bool v) { return scalar(Value(v)); }
  bool number_integer(number_integer_t v) { return scalar(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return scalar(Value(v)); }
  bool string(string_t& v) { return scalar(Value(std::move(v))); }
  bool binary(binary_t&) { return false; }  // never produced by the JSON text parser

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Comes before the member's value and decides where that value goes. In {"a":1,"a":2} the second
  // "a" is not inserted, its name is recorded and skip_next_ drops the 2. A third "a" would record
  // the name once more.
  bool key(string_t& name) {
    if (skip_depth_ > 0) return true;
    auto& object = stack_.back()->get_ref<Value::object_t&>();
    auto [it, inserted] = object.try_emplace(name);
    if (!inserted) {
      document_.repeated_[&object].push_back(name);
      skip_next_ = true;  // keep the first value
      return true;
    }
    // The next event is this member's value, so place fills the slot before another key can be
    // added to the object.
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    std::string_view text = error.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto close = text.find("] ");
        !text.empty() && text.front() == '[' && close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
    error_ = std::string(text);
    // Range errors ("number overflow parsing ...") carry no place of their own.
    if (error_->find("line ") == std::string::npos) {
      *error_ += " at byte " + std::to_string(position);
    }
    // Answering false stops the parser; parse then takes the text from error_.
    return false;
  }

  std::optional<std::string>& error() { return error_; }

 private:
  // Stores a value where the current position asks for it: as the root when no container is open,
  // at the end of an open array, or in the slot key prepared for an open object. The returned
  // address is that of the stored value, which open needs for its stack.
  Value* place(Value&& value) {
    if (stack_.empty()) {
      document_.root_ = std::move(value);
      return &document_.root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<Value::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  // Drops the value inside a skipped container or directly after a repeated key. In the second
  // case the flag is used up, so the following member is kept again.
  bool scalar(Value&& value) {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    place(std::move(value));
    return true;
  }

  // In {"a":1,"a":{"b":[2]},"c":3} the second "a" sets skip_next_, its "{" turns that into depth 1
  // and the "[" makes it 2. The two closing events bring it back to 0, so "c" is stored as usual.
  bool open(Value&& container) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
      return true;
    }
    // The pointer stays valid: the parent gets no other element until this closes.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  // Mirrors open: a skipped container was counted but not pushed, so popping for it would remove
  // its parent.
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  Document& document_;
  // The open containers from the root to the innermost one; the values themselves belong to the
  // document.
  std::vector<Value*> stack_;
  // Set by key and used by place for the value of an object member; array elements do not use it.
  Value* slot_ = nullptr;
  bool skip_next_ = false;  // the next value belongs to a repeated key
  int skip_depth_ = 0;      // >0 inside a skipped container
  std::optional<std::string> error_;
};

ReadResult<Document> Document::parse(std::string_view text) {
  // JSON text may have only blanks before its value; the parser would skip a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(ReadError("expected value at line 1 column 1"));
  Document document;
  DocumentBuilder builder(document);
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything but blanks after the value.
    ok = Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    // The fallback text covers a failure that left no message, such as an exception caught above.
    return std::unexpected(builder.error().value_or("syntax error"));
  }
  // The parser takes a NUL byte as the end of its input, so "{}\0x" gets through it; this check
  // answers "trailing characters at byte 2". It can run last because a raw NUL within the value
  // has already failed as a syntax error.
  if (auto tail = refuse_nul_tail(text); !tail) return std::unexpected(std::move(tail.error()));
  return document;
}

ReadResult<void> refuse_nul_tail(std::string_view text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("trailing characters at byte " + std::to_string(nul));
  }
  return {};
}

const std::vector<std::string>* Document::repeated_keys(const Value& object) const {
  if (repeated_.empty() || !object.is_object()) return nullptr;
  // The key is the address of the object's own map, which stays the same when the Value holding it
  // is moved. A copy of the object has another address and finds nothing here.
  auto it = repeated_.find(object.get_ptr<const Value::object_t*>());
  return it == repeated_.end() ? nullptr : &it->second;
}

// Steps from one sequence to the next, so i stands at the start of a character each time; a length
// of 0 marks a malformed one. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// ---- Reason texts ----------------------------------------------------------

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: {
      double d = value.get<double>();
      // Only finite numbers go to format_f64; the others get fixed words, and negative infinity
      // reads "inf" too.
      std::string text = std::isfinite(d) ? format_f64(d) : (std::isnan(d) ? "NaN" : "inf");
      return "floating point `" + text + "`";
    }
    case Value::value_t::string:
      return "string " + quote(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    // Covers the kinds JSON text does not produce, such as binary.
    default:
      return "value";
  }
}

ReadError invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

ReadError invalid_value(const Value& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

ReadError missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

ReadError duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// The wording follows the number of accepted names: with a and b it ends in "expected `a` or `b`",
// with a, b and c in "expected one of `a`, `b`, `c`".
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> accepted) {
  std::string out = "unknown variant `" + std::string(text) + "`, ";
  if (accepted.empty()) return out + "there are no variants";
  if (accepted.size() == 1) return out + "expected `" + std::string(accepted[0]) + "`";
  if (accepted.size() == 2) {
    return out + "expected `" + std::string(accepted[0]) + "` or `" + std::string(accepted[1]) +
           "`";
  }
  out += "expected one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += accepted[i];
    out += "`";
  }
  return out;
}

// ---- Plain values ----------------------------------------------------------

ReadResult<std::string> Decoder<std::string>::read(const Value& value, const ReadContext& context) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  const std::string& text = value.get_ref<const std::string&>();
  if (context.refuse_nul && text.find('\0') != std::string::npos) {
    return std::unexpected(invalid_value(value, "a string without NUL characters"));
  }
  return text;
}

ReadResult<bool> Decoder<bool>::read(const Value& value, const ReadContext&) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

namespace {

// Round-to-nearest narrowing that is defined for every double (a plain cast is
// not beyond the float range).
float narrow_to_float(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // Halfway between FLT_MAX and 2^128: from here on the nearest float is infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  // The comparison includes the halfway point itself, because round-to-nearest sends that tie to
  // the even neighbour, which is infinity here. So 3.5e38 becomes infinity.
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  // Between FLT_MAX and the halfway point the nearest float is FLT_MAX: 3.4028235e38 lies just
  // above it and is brought back.
  if (d > FLT_MAX) return FLT_MAX;
  if (d < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(d);
}

}  // namespace

ReadResult<float> Decoder<float>::read(const Value& value, const ReadContext&) {
  switch (value.type()) {
    // A number written without a fraction is accepted as well. Large ones are rounded to what a
    // float can hold, so 16777217 becomes 16777216.
    case Value::value_t::number_integer:
      return static_cast<float>(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return static_cast<float>(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return narrow_to_float(value.get<double>());
    default:
      return std::unexpected(invalid_type(value, "f32"));
  }
}

ReadResult<double> Decoder<double>::read(const Value& value, const ReadContext&) {
  switch (value.type()) {
    case Value::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return value.get<double>();
    default:
      return std::unexpected(invalid_type(value, "f64"));
  }
}

ReadResult<std::uint64_t> detail::read_unsigned(const Value& value, std::uint64_t max,
                                                std::string_view name) {
  // Has to come before the signed test, since is_number_integer is true for unsigned numbers as
  // well, and reading those as int64 would wrap above 2^63 - 1.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(value, name));
    return n;
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into 2^64 - 1. A floating point
    // number such as 5.0 reaches neither branch and is an invalid type.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(invalid_value(value, name));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(value, name));
}

// Expects min to be at most 0 and max at least 0: the unsigned branch compares with max alone, and
// its cast would turn a negative max into a huge bound.
ReadResult<std::int64_t> detail::read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                             std::string_view name) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(value, name));
    // Lossless, because n is at most max, which itself fits an int64.
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < min || n > max) return std::unexpected(invalid_value(value, name));
    return n;
  }
  return std::unexpected(invalid_type(value, name));
}

// ---- Enumerations ----------------------------------------------------------

ReadResult<std::size_t> detail::read_variant(const Value& value,
                                             std::span<const std::string_view> texts) {
  // Answers the position of the name in texts, the first one if it occurs twice, so the order of
  // texts must match what the caller does with the index.
  auto find = [&](std::string_view text) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return i;
    }
    return std::unexpected(unknown_variant(text, texts));
  };
  if (value.is_string()) return find(value.get_ref<const std::string&>());
  // A variant may also be written as an object with one member whose value is null: {"a":null}
  // gives the same index as "a". An empty object or one with two members is refused, and {"a":1}
  // fails with "invalid type: integer `1`, expected unit".
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    auto member = value.begin();
    auto index = find(member.key());
    // The name is judged before the value, so an unknown name is reported even when its value is
    // wrong too.
    if (!index) return index;
    if (!member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit"));
    return index;
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

// ---- Records ---------------------------------------------------------------

std::string detail::record_expectation(std::string_view name) {
  return "struct " + std::string(name);
}

std::string detail::array_expectation(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

const std::vector<std::string>* detail::repeated_keys(const Value& value,
                                                      const ReadContext& context) {
  // Without a document in the context no repeats are known and the answer is null, just as for an
  // object without any. The value must be the one inside the document, as the lookup goes by
  // address.
  return context.document ? context.document->repeated_keys(value) : nullptr;
}

}  // namespace quorlen::json
