/*
 * Checks the record, enumeration, float and JSON-text readers by reading small texts and comparing
 * the value or the exact reason. A five-field record and a two-value enumeration plug in through
 * template specialisations, which must be declared before the tests that instantiate them. Tests
 * calling read_value pass an already parsed value with no Document in the context, so the
 * repeated-key check is off; those calling read_text parse through Document and have it on. Reason
 * texts are compared whole in the tables, so a change of wording in the reader must be made here
 * too.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorlen {
namespace {

// The order must match EnumTexts<Color>::kTexts, because the decoder casts the index of the
// matched text to the enumeration: "dark_blue" is at index 1 and so becomes kDarkBlue.
enum class Color { kRed, kDarkBlue };

// The tests build expected values by position, so reordering members changes what those
// initialisers mean. The -1 for offset differs from a plain zero, which lets a test tell a kept
// default from a zeroed member.
struct Sample {
  std::string name;
  std::uint16_t count = 0;
  std::optional<std::string> note;  // must appear in the array form
  std::int64_t offset = -1;
  std::optional<std::string> tag;  // may be left off the array's end

  bool operator==(const Sample&) const = default;
};

}  // namespace

// This stands outside the unnamed namespace because an explicit specialisation must be declared in
// a namespace that encloses its template.
template <>
struct EnumTexts<Color> {
  static constexpr std::string_view kName = "Color";
  static constexpr std::array<std::string_view, 2> kTexts{"red", "dark_blue"};
};

template <>
struct json::Decoder<Sample> {
  static ReadResult<Sample> read(const Value& value, const ReadContext& context) {
    // The order here sets the positions of the array form. Both note and tag are optional texts,
    // but their Need differs: ["a",3,null] reads because only kDefault fields are left off, while
    // ["a",3] stops at note and fails with length 2.
    static constexpr std::array kFields{
        field<&Sample::name>("name", Need::kRequired),
        field<&Sample::count>("count", Need::kRequired),
        field<&Sample::note>("note", Need::kOptional),
        field<&Sample::offset>("offset", Need::kDefault),
        field<&Sample::tag>("tag", Need::kDefault),
    };
    return read_record<Sample>(value, context, "Sample", kFields);
  }
};

namespace json {
namespace {

struct ReasonCase {
  const char* json;
  const char* reason;  // empty: reads
};

// Covers both forms of the record and the range edges: 70000 is past the u16 maximum of 65535, and
// 9223372036854775808 is one past the i64 maximum. 50.0 and 5e1 share a reason because the parsed
// value keeps the number, not its spelling. In the six-element array all five fields read first,
// and only then is the surplus refused.
TEST(JsonReader, RecordReasons) {
  const ReasonCase cases[] = {
      {R"({"name":"a","count":3})", ""},
      {R"({"count":3,"name":"a","Name":5,"other":[1,{}]})", ""},
      {R"({"count":3})", "missing field `name`"},
      {R"({"name_":"a","count":3})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string"},
      {R"({"name":7,"count":1})", "invalid type: integer `7`, expected a string"},
      {R"({"name":"a","count":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","count":50.0})", "invalid type: floating point `50.0`, expected u16"},
      {R"({"name":"a","count":5e1})", "invalid type: floating point `50.0`, expected u16"},
      {R"({"name":"a","count":"5"})", "invalid type: string \"5\", expected u16"},
      {R"({"name":"a","count":1,"offset":null})", "invalid type: null, expected i64"},
      {R"({"name":"a","count":1,"offset":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      // A value fails before a later-settled missing field is reported.
      {R"({"count":true})", "invalid type: boolean `true`, expected u16"},
      {R"(["a",3,null])", ""},
      {R"(["a",3,null,5,"t"])", ""},
      {R"(["a",3])", "invalid length 2, expected struct Sample with 5 elements"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements"},
      {R"(["a",3,null,5,"t",6])", "invalid length 6, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(12)", "invalid type: integer `12`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_value<Sample>(Value::parse(c.json));
    // An empty reason marks a row that must read. The error() streamed below is evaluated only
    // when the expectation fails, so it is not called on a result that holds a value.
    if (*c.reason == 0) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      // ASSERT rather than EXPECT, since calling error() on a successful result is undefined.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
}

TEST(JsonReader, AbsentFieldsKeepDefaultsAndArrayMatchesObject) {
  auto object = read_value<Sample>(Value::parse(R"({"name":"a","count":3})"));
  ASSERT_TRUE(object.has_value());
  // The last three members were not in the object, so they show the initialisers of Sample
  // surviving the read.
  EXPECT_EQ(*object, (Sample{"a", 3, std::nullopt, -1, std::nullopt}));

  auto array = read_value<Sample>(Value::parse(R"(["a",3,"n",7,"t"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, (Sample{"a", 3, "n", 7, "t"}));
}

// The field list and the name passed in drive the reading, not the record type: Sample is read
// here through one field as "Named". The empty array at the end uses the default forms, so it
// reaches the length check and also pins the singular "1 element".
TEST(JsonReader, ObjectOnlyRecordsRefuseTheArrayForm) {
  static constexpr std::array kFields{field<&Sample::name>("name", Need::kRequired)};
  auto object = read_record<Sample>(Value::parse(R"({"name":"a"})"), {}, "Named", kFields,
                                    Forms::kObjectOnly);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->name, "a");
  auto array =
      read_record<Sample>(Value::parse(R"(["a"])"), {}, "Named", kFields, Forms::kObjectOnly);
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error(), "invalid type: sequence, expected struct Named");
  auto one = read_record<Sample>(Value::parse(R"([])"), {}, "Named", kFields);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "invalid length 0, expected struct Named with 1 element");
}

// An object form must have exactly one member, and its value must be null. Matching is exact, so a
// different case or a leading blank makes an unknown variant.
TEST(JsonReader, EnumerationForms) {
  const ReasonCase cases[] = {
      {R"("dark_blue")", ""},
      {R"({"dark_blue":null})", ""},
      {R"("Dark_blue")", "unknown variant `Dark_blue`, expected `red` or `dark_blue`"},
      {R"(" red")", "unknown variant ` red`, expected `red` or `dark_blue`"},
      {R"({"darkBlue":null})", "unknown variant `darkBlue`, expected `red` or `dark_blue`"},
      {R"({"red":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"red":null,"dark_blue":null})", "invalid value: map, expected map with a single key"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_value<Color>(Value::parse(c.json));
    if (*c.reason == 0) {
      ASSERT_TRUE(read.has_value()) << read.error();
      // Both rows that read name dark_blue, so one constant serves them; being index 1, it would
      // also expose a decoder that always gave the first value.
      EXPECT_EQ(*read, Color::kDarkBlue);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
}

// 1e39 and -1e300 are finite as doubles and overflow only on narrowing to float, where the sign
// must survive.
TEST(JsonReader, FloatsTakeAnyNumberAndOverflowToInfinity) {
  EXPECT_EQ(read_value<float>(Value::parse("1")).value(), 1.0f);
  EXPECT_EQ(read_value<float>(Value::parse("-0.25")).value(), -0.25f);
  EXPECT_EQ(read_value<float>(Value::parse("2e0")).value(), 2.0f);
  EXPECT_EQ(read_value<float>(Value::parse("0.1")).value(), 0.1f);
  float big = read_value<float>(Value::parse("1e39")).value();
  EXPECT_TRUE(std::isinf(big) && big > 0);
  float small = read_value<float>(Value::parse("-1e300")).value();
  EXPECT_TRUE(std::isinf(small) && small < 0);
  // Just above the largest float, still nearer to it than to infinity.
  EXPECT_EQ(read_value<float>(Value::parse("3.4028235e38")).value(),
            std::numeric_limits<float>::max());
  auto text = read_value<float>(Value::parse(R"("1")"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "invalid type: string \"1\", expected f32");
}

// The repeated count fails even though both values are equal, while the repeated x passes because
// no field has that key.
TEST(JsonReader, TextRefusesRepeatedRecordKeysOnly) {
  const ReasonCase cases[] = {
      {R"({"name":"a","count":1,"count":1})", "duplicate field `count`"},
      {R"({"name":"a","count":1,"x":1,"x":2})", ""},
      {R"(  {"name":"a","count":1} )", ""},
      {"\t\r\n{\"name\":\"a\",\"count\":1}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_text<Sample>(c.json);
    if (*c.reason == 0) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
  // The same repeated key arrives as one member in an already-parsed value.
  EXPECT_TRUE(read_value<Sample>(Value::parse(R"({"name":"a","count":1,"count":1})")).has_value());
}

TEST(JsonReader, RepeatedKeysAreTrackedPerObject) {
  // The repetition inside the ignored member must not leak onto the record, and
  // the list elements are checked each on their own.
  auto ok = read_text<std::vector<Sample>>(
      R"([{"name":"a","count":1,"x":{"count":1,"count":2}},{"name":"b","count":2}])");
  // The inner count is repeated in the object under x, and repetitions are looked up by each
  // object's own map, so the outer record sees none.
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), 2u);

  auto bad = read_text<std::vector<Sample>>(
      R"([{"name":"a","count":1},{"name":"b","name":"c","count":2}])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "duplicate field `name`");

  // A repeated unknown key whose value is a container keeps the first value.
  auto skipped = read_text<Sample>(R"({"x":{"a":[1]},"x":{"b":{"c":[]}},"name":"a","count":4})");
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  // The keys name and count follow the skipped container, so reading 4 shows that the parse
  // returned to the outer object after dropping it.
  EXPECT_EQ(skipped->count, 4);
}

// 1e400 is well-formed but too large for a double, so it fails in the parse. The last row starts
// with a byte-order mark, which nlohmann's lexer skips by itself, so that refusal has to come from
// Document::parse.
TEST(JsonReader, TextSyntaxErrorsNameTheirPlace) {
  for (const char* text :
       {"", "   ", "{", R"({"name":"a","count":1} x)", R"({"name":"a",})", "[1,2]]",
        "{\"name\":\"\xff\",\"count\":1}", "1e400", "\xEF\xBB\xBF{\"name\":\"a\",\"count\":1}"}) {
    SCOPED_TRACE(text);
    auto read = read_text<Sample>(text);
    ASSERT_FALSE(read.has_value());
    const std::string& reason = read.error();
    EXPECT_TRUE(reason.find("at line 1") != std::string::npos ||
                reason.find("at byte ") != std::string::npos)
        << reason;
  }
}

TEST(JsonReader, OnlyBlanksMayFollowTheValue) {
  using namespace std::string_literals;
  const std::string value = R"({"name":"a","count":1})";
  struct Case {
    const char* name;
    // A std::string, with the s suffix on the literals, keeps embedded NULs; a const char* would
    // end at the first one and hide the cases.
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"blanks", " \t\r\n" + value + " \t\r\n", true},
      {"a NUL after the value", value + "\0"s, false},
      {"a NUL and more", value + "\0 not json {{{"s, false},
      {"blanks, then a NUL", value + "  \0"s, false},
      {"a NUL before the value", "\0"s + value, false},
      {"a NUL inside a string", "{\"name\":\"a\0\",\"count\":1}"s, false},
      {"a second value", value + value, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_text<Sample>(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : read.error());
    // Parsing alone must give the same answer, which shows that the refusal comes from the parse
    // and not from reading the record.
    EXPECT_EQ(Document::parse(c.text).has_value(), c.reads);
  }
}

}  // namespace
}  // namespace json
}  // namespace quorlen
