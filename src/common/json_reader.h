#pragma once

// The one reader of request records and stored record texts.
//
// Rules: a record is a JSON object (exact keys, any order, unknown keys ignored)
// or an array of its field values in declaration order; integers have fixed
// widths and never accept a fraction or exponent; 32-bit floats take any number;
// enumerations are exact texts, or an object with one member of that name and a
// null value; null is accepted only by optional fields. Records read from JSON
// text (read_text) also refuse one of their keys given twice.
//
// A failure is the reason text ("missing field `rate`"); nothing partial is
// returned. Defining a record reader:
//
//   template <> struct Decoder<IdRequest> {
//     static ReadResult<IdRequest> read(const Value& v, const ReadContext& c) {
//       static constexpr std::array kFields{field<&IdRequest::id>("id", Need::kRequired)};
//       return read_record<IdRequest>(v, c, "IdRequest", kFields);
//     }
//   };

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/enum_text.h"

namespace quorlen::json {

using Value = nlohmann::json;

// The reason a value could not be read.
using ReadError = std::string;
template <typename T>
using ReadResult = std::expected<T, ReadError>;

// A parsed JSON text that remembers which keys each object repeated. The parse
// accepts one value with only blanks around it. For a repeated key the first
// value is kept (records refuse their own repeated keys; unknown ones are
// ignored either way).
class Document {
 public:
  static ReadResult<Document> parse(std::string_view text);

  const Value& root() const { return root_; }
  // Keys that `object` (a value inside this document) repeated, in text order;
  // null when it repeated none.
  const std::vector<std::string>* repeated_keys(const Value& object) const;

 private:
  friend class DocumentBuilder;
  Value root_;
  // Keyed by the object's map, whose address survives moves of the document.
  std::unordered_map<const Value::object_t*, std::vector<std::string>> repeated_;
};

// For a text the parser read as one value: refused when a NUL byte follows the
// value. The parser takes a NUL for the end of its input (and fails on one
// anywhere else), so every reader of JSON text checks this after its parse.
ReadResult<void> refuse_nul_tail(std::string_view text);

// What a reader needs to know about its input beyond the value.
struct ReadContext {
  // Set when the value came from JSON text; enables the repeated-key check.
  const Document* document = nullptr;
  // Set for the page's requests: no text of them may hold a NUL, which C strings, file
  // names and SQLite's text functions take for its end.
  bool refuse_nul = false;
};

// Reads one value of type T. Specialise for records and other types.
template <typename T>
struct Decoder;

template <typename T>
ReadResult<T> read_value(const Value& value, const ReadContext& context = {}) {
  return Decoder<T>::read(value, context);
}

// Parses text and reads it as T; repeated record keys are refused.
template <typename T>
ReadResult<T> read_text(std::string_view text) {
  auto document = Document::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  ReadContext context{&*document};
  return Decoder<T>::read(document->root(), context);
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF), as
// the parser demands of JSON text.
bool is_valid_utf8(std::string_view text);

// ---- Reason texts ----------------------------------------------------------

// The value as the reasons name it: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);
ReadError invalid_type(const Value& value, std::string_view expected);
ReadError invalid_value(const Value& value, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> accepted);

// ---- Plain values ----------------------------------------------------------

// A text; with context.refuse_nul, one without NUL characters.
template <>
struct Decoder<std::string> {
  static ReadResult<std::string> read(const Value& value, const ReadContext& context);
};

template <>
struct Decoder<bool> {
  static ReadResult<bool> read(const Value& value, const ReadContext&);
};

// Any number, to the nearest float; beyond the float range an infinity.
template <>
struct Decoder<float> {
  static ReadResult<float> read(const Value& value, const ReadContext&);
};

template <>
struct Decoder<double> {
  static ReadResult<double> read(const Value& value, const ReadContext&);
};

namespace detail {
ReadResult<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max,
                                        std::string_view name);
ReadResult<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                     std::string_view name);

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}
}  // namespace detail

// A JSON integer within the type's range: outside it an invalid value, with a
// fraction or exponent an invalid type.
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Decoder<T> {
  static ReadResult<T> read(const Value& value, const ReadContext&) {
    constexpr auto name = detail::integer_name<T>();
    if constexpr (std::is_unsigned_v<T>) {
      auto n = detail::read_unsigned(value, std::numeric_limits<T>::max(), name);
      if (!n) return std::unexpected(std::move(n.error()));
      return static_cast<T>(*n);
    } else {
      auto n = detail::read_signed(value, std::numeric_limits<T>::min(),
                                   std::numeric_limits<T>::max(), name);
      if (!n) return std::unexpected(std::move(n.error()));
      return static_cast<T>(*n);
    }
  }
};

// Null for none, else the inner type.
template <typename T>
struct Decoder<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const Value& value, const ReadContext& context) {
    if (value.is_null()) return std::optional<T>();
    auto inner = Decoder<T>::read(value, context);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

// A JSON array; the first failing element fails the list.
template <typename T>
struct Decoder<std::vector<T>> {
  static ReadResult<std::vector<T>> read(const Value& value, const ReadContext& context) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Value& element : value) {
      auto item = Decoder<T>::read(element, context);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// ---- Enumerations ----------------------------------------------------------

namespace detail {
// Index of the variant named by value (a text, or a one-member object with a
// null value), or the reason.
ReadResult<std::size_t> read_variant(const Value& value, std::span<const std::string_view> texts);
}  // namespace detail

template <TextEnum E>
struct Decoder<E> {
  static ReadResult<E> read(const Value& value, const ReadContext&) {
    auto index = detail::read_variant(value, EnumTexts<E>::kTexts);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
};

// ---- Records ---------------------------------------------------------------

// How a field behaves when it is not given.
enum class Need {
  kRequired,  // absent: missing-field error
  kDefault,   // absent: keeps the record's initial value; may be left off the array's end
  kOptional,  // absent: keeps the initial value (none); must still appear in the array form
};

template <typename R>
struct Field {
  std::string_view key;
  Need need;
  // Reads value into its member of record; the reason on failure.
  std::optional<ReadError> (*read)(const Value& value, const ReadContext& context, R& record);
};

namespace detail {
template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};
}  // namespace detail

// A field stored in Member and read by Decoder of the member's type.
template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> field(std::string_view key,
                                                                           Need need) {
  using R = typename detail::MemberOf<decltype(Member)>::Record;
  using T = typename detail::MemberOf<decltype(Member)>::Type;
  return {
      key, need,
      [](const Value& value, const ReadContext& context, R& record) -> std::optional<ReadError> {
        auto read = Decoder<T>::read(value, context);
        if (!read) return std::move(read.error());
        record.*Member = std::move(*read);
        return std::nullopt;
      }};
}

enum class Forms { kObjectOrArray, kObjectOnly };

namespace detail {
// Type-erased core of read_record; `record` starts with the record's defaults.
template <typename R>
std::optional<ReadError> read_fields(const Value& value, const ReadContext& context,
                                     std::string_view name, std::span<const Field<R>> fields,
                                     Forms forms, R& record);
std::string record_expectation(std::string_view name);
std::string array_expectation(std::string_view name, std::size_t count);
const std::vector<std::string>* repeated_keys(const Value& value, const ReadContext& context);
}  // namespace detail

// Reads a record named `name` ("struct <name>" in reasons) from its object or
// array form, starting from a value-initialised R (the defaults).
template <typename R>
ReadResult<R> read_record(const Value& value, const ReadContext& context, std::string_view name,
                          std::span<const Field<R>> fields, Forms forms = Forms::kObjectOrArray) {
  R record{};
  if (auto error = detail::read_fields<R>(value, context, name, fields, forms, record)) {
    return std::unexpected(std::move(*error));
  }
  return record;
}

template <typename R, std::size_t N>
ReadResult<R> read_record(const Value& value, const ReadContext& context, std::string_view name,
                          const std::array<Field<R>, N>& fields,
                          Forms forms = Forms::kObjectOrArray) {
  return read_record<R>(value, context, name, std::span<const Field<R>>(fields), forms);
}

template <typename R>
std::optional<ReadError> detail::read_fields(const Value& value, const ReadContext& context,
                                             std::string_view name,
                                             std::span<const Field<R>> fields, Forms forms,
                                             R& record) {
  if (value.is_object()) {
    // A record key given twice in the text fails before any member is read.
    if (const auto* repeated = repeated_keys(value, context)) {
      for (const std::string& key : *repeated) {
        for (const Field<R>& f : fields) {
          if (f.key == key) return duplicate_field(key);
        }
      }
    }
    for (const Field<R>& f : fields) {
      auto it = value.find(f.key);
      if (it == value.end()) continue;
      if (auto error = f.read(*it, context, record)) return error;
    }
    for (const Field<R>& f : fields) {
      if (f.need == Need::kRequired && !value.contains(f.key)) return missing_field(f.key);
    }
    return std::nullopt;
  }
  if (value.is_array() && forms == Forms::kObjectOrArray) {
    const std::size_t given = value.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < given) {
        if (auto error = fields[i].read(value[i], context, record)) return error;
      } else if (fields[i].need != Need::kDefault) {
        return invalid_length(given, array_expectation(name, fields.size()));
      }
    }
    if (given > fields.size()) return invalid_length(given, "fewer elements in array");
    return std::nullopt;
  }
  return invalid_type(value, record_expectation(name));
}

}  // namespace quorlen::json
