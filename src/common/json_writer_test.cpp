/*
 * Pins the exact text the JSON writer produces: number formatting, comma placement in Writer,
 * string escaping and the re-indented form. Most tests are tables of input and expected text
 * walked by one loop, with SCOPED_TRACE naming the failing row. Finite numbers are also parsed
 * back, and quote and write_quoted are held to the same output.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace quorlen::json {
namespace {

// The shortest digits that identify the float are written and padded with zeros, not its exact
// decimal value: 1e12f really holds 999999995904 yet prints as 1000000000000.0. The rows 1e12f and
// 1e13f, and 1e-6f and 1e-7f, sit on both sides of the switches to exponent form.
TEST(JsonNumbers, Float32IsShortestWithFractionOrExponent) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1.0"},
      {100.0f, "100.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {0.9f, "0.9"},
      {-2.5f, "-2.5"},
      {1.1f, "1.1"},
      {16777216.0f, "16777216.0"},
      {123456.78f, "123456.78"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f32(c.value), c.text);
    // Non-finite values become null, which has no number to read back. -0.0f compares equal to
    // 0.0f here, so its sign is held only by the text check above.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtof(c.text, nullptr), c.value);
    }
  }
}

// 0.9f widened to double is a different number from 0.9, so its shortest text needs sixteen
// digits, 0.8999999761581421.
TEST(JsonNumbers, Float64IsShortestWithFractionOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {static_cast<double>(0.9f), "0.8999999761581421"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-6, "2.5e-6"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f64(c.value), c.text);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.value);
    }
  }
}

// The string literal must reach the const char* overload, since a bare pointer would otherwise
// convert to bool and print true. The 64-bit extremes would lose digits on a path through double,
// and the empty containers in the list check that a closed container counts as an element for the
// next comma.
TEST(JsonWriter, WritesCompactInCallOrder) {
  Writer w;
  w.begin_object()
      .member("id", "p1")
      .member("count", 3)
      .member("big", std::uint64_t{18446744073709551615u})
      .member("min", std::numeric_limits<std::int64_t>::min())
      .member("rate", 1.0f)
      .member("ok", false)
      .member("none", std::optional<std::string>{})
      .member("some", std::optional<int>(7))
      .key("list")
      .begin_array()
      .value(1)
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .null()
      .end_array()
      .key("raw")
      .raw("{\"x\":1}")
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"id\":\"p1\",\"count\":3,\"big\":18446744073709551615,\"min\":-9223372036854775808,"
            "\"rate\":1.0,\"ok\":false,\"none\":null,\"some\":7,\"list\":[1,{},[],null],"
            "\"raw\":{\"x\":1}}");
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    // A view rather than a C string, so the row with an embedded NUL can state its length of 3.
    std::string_view text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string_view("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f/\xc3\xa9\xe4\xb8\xad", "\"\x7f/\xc3\xa9\xe4\xb8\xad\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(quote(c.text), c.json);
  }
}

// Plain text is scanned a word at a time: every escaped byte is found at each
// place in a word, beside bytes that only differ from one in their high bit,
// and both writers agree within the room they promise.
TEST(JsonWriter, EscapesAtEveryPlaceOfALongPlainRun) {
  struct Escape {
    char byte;
    const char* json;
  };
  const Escape escapes[] = {{'"', "\\\""},       {'\\', "\\\\"}, {'\0', "\\u0000"},
                            {'\x1f', "\\u001f"}, {'\n', "\\n"},  {'\x01', "\\u0001"}};
  // 0xa2, 0xdc and 0xa0 are a quote, a backslash and 0x20 with the high bit
  // set; 0xff and a lone 0x80 are not UTF-8 and pass through as they are.
  const std::string plain =
      "\x21\xa2\xdc\xa0\x7f \xff\x80"
      "abc\xc3\xa9xyz!"
      "0123456789";
  for (const Escape& e : escapes) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(testing::Message() << e.json << " at " << at);
      const std::string text = plain.substr(0, at) + e.byte + plain.substr(at);
      const std::string want = "\"" + plain.substr(0, at) + e.json + plain.substr(at) + "\"";
      EXPECT_EQ(quote(text), want);
      std::string room(quoted_size_bound(text.size()), '\0');
      const char* end = write_quoted(room.data(), text);
      EXPECT_EQ(std::string_view(room.data(), static_cast<std::size_t>(end - room.data())), want);
    }
  }
  // Each \x01 grows to six bytes, so 17 of them plus two quotes fill the bound of 6 * 17 + 2 = 104
  // exactly, and the returned end meets the end of the room.
  const std::string worst(17, '\x01');
  std::string room(quoted_size_bound(worst.size()), '\0');
  EXPECT_EQ(write_quoted(room.data(), worst), room.data() + room.size());
  EXPECT_EQ(std::string_view(room), quote(worst));
}

// Punctuation within a string is left alone, and an escaped quote does not end the string, so the
// ] after it closes nothing. Empty containers stay on one line.
TEST(JsonPretty, IndentsTwoBlanksPerLevel) {
  struct Case {
    const char* compact;
    const char* pretty;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"{\"a\":1}", "{\n  \"a\": 1\n}"},
      {"{\"a\":[1,{\"b\":null}],\"c\":{},\"d\":[]}",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": "
       "[]\n}"},
      {"[\"x,{:}\\\"]\"]", "[\n  \"x,{:}\\\"]\"\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(pretty(c.compact), c.pretty);
  }
}

}  // namespace
}  // namespace quorlen::json
