/*
 * Checks that ONNX initializers are parsed into a map and that weights can be looked up there.
 * Models are built field by field in memory, so broken wire data can be fed to the parser as
 * easily as well-formed data, and error texts are compared whole. Parser tests go through
 * parse_error or parse_ok, and file tests write into a temporary directory. Lookup tests build a
 * small model, parse it and ask the map for float or int8 weights, which may be stored under the
 * plain name or in quantised form beside a scale and a zero point.
 */
#include "sentarill/kernels/onnx_init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "common/testing/temp_dir.h"
#include "testing/onnx_builder.h"

namespace sentarill::kernels {
namespace {

using testing::f32_bytes;
using testing::i8_bytes;
using testing::model_with;
using testing::Proto;
using testing::tensor;

// The span borrows the string's storage, so the string must outlive it; both callers below hold a
// reference for the whole parse.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A parse that succeeds gives "(parsed)", which equals no expected message, so a malformed model
// that is accepted shows up as a text mismatch.
std::string parse_error(const std::string& bytes) {
  auto r = parse_onnx_initializers(as_bytes(bytes));
  if (r) return "(parsed)";
  return r.error().to_string();
}

// On failure the test is marked failed and goes on with an empty map, where a later map.at throws
// instead of reading a value that is not there.
InitializerMap parse_ok(const std::string& bytes) {
  auto r = parse_onnx_initializers(as_bytes(bytes));
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(*r) : InitializerMap{};
}

// A model whose only graph holds the raw tensor bytes.
std::string graph_of(const std::string& tensor_bytes) {
  // Field 5 of a graph holds its initializers and field 7 of a model its graph. The tensor goes in
  // as ready bytes, so its contents may be broken while the lengths around it stay right.
  Proto graph;
  graph.field_bytes(5, tensor_bytes);
  Proto model;
  model.field_message(7, graph);
  return model.bytes();
}

// Shape [2] with two floats is consistent in itself, so an error in a model that contains it must
// come from another tensor.
Proto good_tensor() { return tensor("w", {2}, testing::kFloat, f32_bytes({1.0f, 2.0f})); }

TEST(ReadOnnxInitializers, ReportsEachMalformedFile) {
  const std::string prefix = "not a usable sentarill kernel model: ";
  // A key carries a field number and a wire type. Type 3 opens a group, which the parser refuses
  // rather than skips.
  Proto wire3;
  wire3.key(1, 3);
  Proto wire_fixed64;
  wire_fixed64.key(1, 1).raw("abc");
  Proto wire_fixed32;
  wire_fixed32.key(1, 5).raw("ab");
  // A length of 2^64 − 1 would wrap when added to the read position. It has its own message, apart
  // from the length of 10 below, which is merely longer than the three bytes behind it.
  Proto huge_length;
  huge_length.key(1, 2).varint(~std::uint64_t{0});
  Proto long_length;
  long_length.key(1, 2).varint(10).raw("abc");
  // In a tensor, field 1 is a dim, 2 the data type (1 float, 3 int8, 6 int32), 4 float_data, 5
  // int32_data, 8 the name and 9 raw_data. Five bytes cannot be a whole number of packed floats.
  Proto packed_floats;
  packed_floats.field_varint(2, 1).field_bytes(8, "w").field_bytes(4, "abcde");
  Proto fixed_float;
  fixed_float.field_varint(2, 1).field_bytes(8, "w").key(4, 5).raw("ab");
  Proto raw_odd;
  raw_odd.field_varint(1, 1).field_varint(2, 1).field_bytes(8, "w").field_bytes(9, "abcde");
  Proto raw_odd_i32;
  raw_odd_i32.field_varint(1, 1).field_varint(2, 6).field_bytes(8, "n").field_bytes(9, "abc");
  Proto short_values;
  short_values.field_varint(1, 2)
      .field_varint(1, 2)
      .field_varint(2, 1)
      .field_bytes(8, "w")
      .field_bytes(9, f32_bytes({1, 2, 3}));
  // Nothing marks the tensor as external here; the value count alone refuses it, 0 found where
  // shape [4] wants 4.
  Proto external;  // values kept outside the file
  external.field_varint(1, 4).field_varint(2, 1).field_bytes(8, "ext");
  // A wrapped product of 0 would equal the 0 values found and let the tensor in. The expected text
  // wants 2^64 − 1 values, so the count stops at the top instead.
  Proto overflowing;  // 2^32 × 2^32 wraps to 0 in 64 bits, yet there is no value
  overflowing.field_varint(1, std::uint64_t{1} << 32)
      .field_varint(1, std::uint64_t{1} << 32)
      .field_varint(2, 1)
      .field_bytes(8, "big");
  // Eight bytes for one int64 are well formed, so the tensor is left out for its type alone, and
  // the graph then counts as having no initializers.
  Proto dropped = tensor("ids", {1}, testing::kInt64, std::string(8, '\0'));

  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // The byte 08 is field 1 with wire type 0. A varint byte with its top bit set promises another,
  // so a final 80 is cut short and ten FF bytes run past 64 bits. A graph field of the wrong wire
  // type is skipped, which leaves no graph. In the last row a good tensor comes first, yet the
  // error in the second still fails the whole parse.
  const Case cases[] = {
      {"empty file", "", "ModelProto has no graph"},
      {"graph field as varint", Proto().field_varint(7, 3).bytes(), "ModelProto has no graph"},
      {"truncated varint", "\x08\x80", "truncated varint"},
      {"varint overflow", "\x08" + std::string(10, '\xFF'), "varint overflow"},
      {"unsupported wire type", wire3.bytes(), "unsupported protobuf wire type 3"},
      {"truncated fixed64", wire_fixed64.bytes(), "truncated 64-bit field"},
      {"truncated fixed32", wire_fixed32.bytes(), "truncated 32-bit field"},
      {"length overflow", huge_length.bytes(), "length overflow"},
      {"length beyond message", long_length.bytes(), "truncated length-delimited field"},
      {"no initializers", model_with({}), "graph has no initializers"},
      {"only dropped types", model_with({dropped}), "graph has no initializers"},
      {"packed float_data", graph_of(packed_floats.bytes()), "float_data length not multiple of 4"},
      {"fixed32 float_data", graph_of(fixed_float.bytes()), "truncated float_data"},
      {"raw_data float", graph_of(raw_odd.bytes()), "raw_data for w not multiple of 4"},
      {"raw_data int32", graph_of(raw_odd_i32.bytes()), "raw_data for n not multiple of 4"},
      {"value count", graph_of(short_values.bytes()),
       "initializer w has 3 values, shape [2, 2] wants 4"},
      {"external data", graph_of(external.bytes()),
       "initializer ext has 0 values, shape [4] wants 4"},
      {"overflowing shape", graph_of(overflowing.bytes()),
       "initializer big has 0 values, shape [4294967296, 4294967296] wants 18446744073709551615"},
      {"error after a good tensor",
       model_with({good_tensor(), Proto().field_bytes(8, "\xFF").field_varint(2, 1).key(4, 5)}),
       "truncated float_data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.bytes), prefix + c.message);
  }
}

TEST(ReadOnnxInitializers, DecodesValuesByDataType) {
  // Two packed floats and one fixed32 float together make the three values that the dim of 3 asks
  // for.
  Proto float_data;  // packed and fixed32 forms appended in order
  float_data.field_varint(1, 3).field_varint(2, 1).field_bytes(8, "fd").field_bytes(
      4, f32_bytes({1.5f, 2.5f}));
  float f = -4.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  float_data.key(4, 5).fixed32(bits);
  // Joining the two fields would give two values for shape [1] and fail the count, so the 9 has to
  // be dropped.
  Proto both;  // raw_data wins over float_data
  both.field_varint(1, 1).field_varint(2, 1).field_bytes(8, "both").field_bytes(4,
                                                                                f32_bytes({9.0f}));
  both.field_bytes(9, f32_bytes({7.0f}));
  // The dims are packed as well, a single varint 2. 0x1FF keeps its low byte FF, which is −1 as
  // int8, and the varint of all ones gives −1 too.
  Proto i8_from_int32;  // packed int32_data, low 8 bits
  i8_from_int32.field_bytes(1, Proto().varint(2).bytes()).field_varint(2, 3).field_bytes(8, "q");
  i8_from_int32.field_bytes(5, Proto().varint(0x1FF).varint(~std::uint64_t{0}).bytes());
  // Two little-endian words, 1 and −2. The length 8 is passed because the literal contains zero
  // bytes, at which a string made from the pointer alone would end.
  Proto i32_raw =
      tensor("zp", {2}, testing::kInt32, std::string("\x01\x00\x00\x00\xFE\xFF\xFF\xFF", 8));
  // A tensor without dims wants one value, as a product over nothing is 1, while the 0 among the
  // dims of the next one makes no data the right amount.
  Proto scalar = tensor("s", {}, testing::kFloat, f32_bytes({0.5f}));
  Proto empty = tensor("e", {3, 0}, testing::kFloat, "");
  Proto negative;  // a negative dim counts as 0
  negative.field_varint(1, static_cast<std::uint64_t>(-2)).field_varint(2, 1).field_bytes(8, "neg");
  Proto uint8 = tensor("u8", {1}, testing::kUint8, "\x05");
  // Field 2 as a fixed32 and field 9 as a varint are passed over, and the proper ones after them
  // count. The dim comes last, so the value count can only be checked once the whole tensor has
  // been read.
  Proto skipped_fields;  // unknown fields and listed fields with other wire types
  skipped_fields.key(99, 0).varint(5).key(2, 5).fixed32(7).field_varint(2, 1).field_bytes(8, "sk");
  skipped_fields.key(9, 0).varint(1).field_bytes(9, f32_bytes({3.0f})).key(0, 0).varint(1);
  skipped_fields.field_varint(1, 1);

  const InitializerMap map = parse_ok(model_with(
      {float_data, both, i8_from_int32, i32_raw, scalar, empty, negative, uint8, skipped_fields}));
  EXPECT_EQ(std::get<std::vector<float>>(map.at("fd").data),
            (std::vector<float>{1.5f, 2.5f, -4.0f}));
  EXPECT_EQ(std::get<std::vector<float>>(map.at("both").data), std::vector<float>{7.0f});
  EXPECT_EQ(std::get<std::vector<std::int8_t>>(map.at("q").data),
            (std::vector<std::int8_t>{-1, -1}));
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(map.at("zp").data),
            (std::vector<std::int32_t>{1, -2}));
  EXPECT_EQ(map.at("s").dims, Shape{});
  EXPECT_EQ(std::get<std::vector<float>>(map.at("s").data), std::vector<float>{0.5f});
  EXPECT_EQ(map.at("e").dims, (Shape{3, 0}));
  EXPECT_TRUE(std::get<std::vector<float>>(map.at("e").data).empty());
  EXPECT_EQ(map.at("neg").dims, Shape{0});
  // An unsupported type drops its own tensor and leaves the rest of the model usable.
  EXPECT_FALSE(map.contains("u8"));
  EXPECT_EQ(std::get<std::vector<float>>(map.at("sk").data), std::vector<float>{3.0f});
  EXPECT_EQ(map.at("sk").dims, Shape{1});
}

TEST(ReadOnnxInitializers, LaterGraphAndLaterNameWin) {
  // A second graph field replaces the first graph instead of merging with it, so only_first is
  // gone. Within one graph the later tensor of the same name wins, so w ends up as 2.
  Proto first_graph, second_graph;
  first_graph.field_message(5, tensor("only_first", {1}, testing::kFloat, f32_bytes({1})));
  second_graph.field_message(5, tensor("w", {1}, testing::kFloat, f32_bytes({1})));
  second_graph.field_message(5, tensor("w", {1}, testing::kFloat, f32_bytes({2})));
  Proto model;
  model.field_message(7, first_graph).field_message(7, second_graph);
  const InitializerMap map = parse_ok(model.bytes());
  EXPECT_FALSE(map.contains("only_first"));
  EXPECT_EQ(std::get<std::vector<float>>(map.at("w").data), std::vector<float>{2});
}

// The byte FF cannot occur in UTF-8. The tensor is kept, but it has to be looked up with U+FFFD in
// place of that byte.
TEST(ReadOnnxInitializers, NameWithInvalidUtf8IsReplaced) {
  const InitializerMap map =
      parse_ok(model_with({tensor("a\xFF", {1}, testing::kFloat, f32_bytes({1}))}));
  EXPECT_TRUE(map.contains("a\uFFFD"));
}

// System failures give the path and the system's own text, without the "not a usable" prefix that
// marks faults in a model's contents.
TEST(ReadOnnxInitializers, ReportsUnreadableFile) {
  quorlen::testing::TempDir dir;
  const auto missing = dir / "missing.onnx";
  auto r = read_onnx_initializers(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "failed to read " + missing.string() + ": No such file or directory");
  auto d = read_onnx_initializers(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "failed to read " + dir.path().string() + ": Is a directory");
}

TEST(ReadOnnxInitializers, RefusesFileAboveOneGibibyteBeforeReading) {
  quorlen::testing::TempDir dir;
  const auto big = dir / "big.onnx";
  // truncate needs an existing file, hence the empty write. It then sets a size one byte past the
  // limit without any data being written.
  testing::write_bytes(big, "");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxModelFileBytes + 1)), 0);  // sparse
  auto r = read_onnx_initializers(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().to_string(),
      "not a usable sentarill kernel model: model file is 1073741825 bytes; max is 1073741824");
}

TEST(ReadOnnxInitializers, ReadsFileFromDisk) {
  quorlen::testing::TempDir dir;
  testing::ModelBuilder().f32("w", {2}, {1, 2}).write(dir / "m.onnx");
  auto r = read_onnx_initializers(dir / "m.onnx");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::get<std::vector<float>>(r->at("w").data), (std::vector<float>{1, 2}));
}

InitializerMap map_of(const testing::ModelBuilder& b) { return parse_ok(b.bytes()); }

std::string lookup_error(const InitializerMap& map, const std::string& name,
                         const Shape& expected) {
  auto r = get_f32_initializer(map, name, expected);
  return r ? "(found)" : r.error().to_string();
}

TEST(GetF32Initializer, ReturnsExactShapeAndSwapsLastTwoAxes) {
  std::vector<float> v(2 * 3 * 4);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  const InitializerMap map =
      map_of(testing::ModelBuilder().f32("w", {2, 3, 4}, v).f32("m", {4, 2, 3}, v));
  EXPECT_EQ(*get_f32_initializer(map, "w", Shape{2, 3, 4}), v);
  auto swapped = get_f32_initializer(map, "w", Shape{2, 4, 3});
  ASSERT_TRUE(swapped);
  // out[a][c][b] = in[a][b][c]
  EXPECT_EQ((*swapped)[0 * 12 + 1 * 3 + 2], v[0 * 12 + 2 * 4 + 1]);
  EXPECT_EQ((*swapped)[1 * 12 + 3 * 3 + 0], v[1 * 12 + 0 * 4 + 3]);
  // m also has 24 values, but its first two axes are the ones exchanged, and only a swap of the
  // last two is accepted. An absent weight is reported with shape [].
  EXPECT_EQ(lookup_error(map, "m", Shape{2, 4, 3}),
            "weight m missing or has shape [4, 2, 3], expected [2, 4, 3]");
  EXPECT_EQ(lookup_error(map, "absent", Shape{80}),
            "weight absent missing or has shape [], expected [80]");
}

// Each value becomes (q − zero point) × scale. With scale 0.5 and zero point 1, −2 gives −1.5 and
// 127 gives 63.
TEST(GetF32Initializer, DequantisesInt8WithScaleAndZeroPoint) {
  const std::vector<std::int8_t> q = {-2, 0, 3, 127};
  struct Case {
    std::string name;
    testing::ModelBuilder model;
    std::vector<float> want;
    Shape shape = {4};
  };
  std::vector<Case> cases;
  cases.push_back({"scale only",
                   testing::ModelBuilder().i8("w_quantized", {4}, q).f32("w_scale", {}, {0.5f}),
                   {-1.0f, 0.0f, 1.5f, 63.5f}});
  cases.push_back({"int8 zero point",
                   testing::ModelBuilder()
                       .i8("w_quantized", {4}, q)
                       .f32("w_scale", {1}, {0.5f})
                       .i8("w_zero_point", {}, {1}),
                   {-1.5f, -0.5f, 1.0f, 63.0f}});
  cases.push_back({"quantized_ names",
                   testing::ModelBuilder()
                       .i8("w_quantized", {4}, q)
                       .f32("w_quantized_scale", {}, {2.0f})
                       .i8("w_quantized_zero_point", {}, {-1}),
                   {-2.0f, 2.0f, 8.0f, 256.0f}});
  // The int8 tensor under w_scale is not a float, so the search moves on to w_quantized_scale. The
  // float zero point is ignored too; using its 9 would turn the first value into −11.
  cases.push_back({"float scale under _scale passed over",
                   testing::ModelBuilder()
                       .i8("w_quantized", {4}, q)
                       .i8("w_scale", {}, {3})
                       .f32("w_quantized_scale", {}, {1.0f})
                       .f32("w_zero_point", {}, {9.0f}),
                   {-2.0f, 0.0f, 3.0f, 127.0f}});
  // Both axes have length 2, so the scale could fit either. The expected 3 × 10 = 30 shows that
  // the first axis is taken; by column it would be 3 × 1.
  cases.push_back(
      {"per-channel scale on the matching axis",
       testing::ModelBuilder().i8("w_quantized", {2, 2}, q).f32("w_scale", {2}, {1.0f, 10.0f}),
       {-2.0f, 0.0f, 30.0f, 1270.0f},
       {2, 2}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get_f32_initializer(map_of(c.model), "w", c.shape);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(GetF32Initializer, Int32ZeroPointIsCutToItsLowByteForInt8Weights) {
  // Cut to 1, the zero point gives 3 − 1 = 2; the full 257 would give −254.
  Proto zp =
      tensor("w_zero_point", {}, testing::kInt32, std::string("\x01\x01\x00\x00", 4));  // 257
  Proto qt = tensor("w_quantized", {2}, testing::kInt8, i8_bytes({3, 4}));
  Proto sc = tensor("w_scale", {}, testing::kFloat, f32_bytes({1.0f}));
  const InitializerMap map = parse_ok(model_with({zp, qt, sc}));
  EXPECT_EQ(*get_f32_initializer(map, "w", Shape{2}), (std::vector<float>{2.0f, 3.0f}));
}

TEST(GetF32Initializer, MapsTwoDimensionalScalesOntoWeightAxes) {
  // Quantised LSTM weights keep [2, in, 4H] with [2, 4H] scales; the lookup dequantises them
  // per (direction, gate row) and swaps them back to [2, 4H, in].
  const std::size_t in = 3, g = 4;
  // The axis lengths 2, 3 and 4 all differ, so scales of shape [2, 4] fit only the first and last
  // axes of the stored weight.
  std::vector<std::int8_t> q(2 * in * g);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int8_t>(i + 1);
  std::vector<float> scales(2 * g);
  for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = static_cast<float>(i + 1);
  std::vector<std::int8_t> zps(2 * g, 1);
  const InitializerMap map = map_of(testing::ModelBuilder()
                                        .i8("w_quantized", {2, 3, 4}, q)
                                        .f32("w_scale", {2, 4}, scales)
                                        .i8("w_zero_point", {2, 4}, zps));
  auto r = get_f32_initializer(map, "w", Shape{2, g, in});
  ASSERT_TRUE(r) << r.error().to_string();
  for (std::size_t d = 0; d < 2; ++d) {
    for (std::size_t gr = 0; gr < g; ++gr) {
      for (std::size_t i = 0; i < in; ++i) {
        // For d = 1, gr = 2, i = 0 this reads q[14] = 15, takes off 1 and multiplies by scales[6]
        // = 7. The 98 must then stand at position 18 of the swapped result.
        const float want =
            (static_cast<float>(q[(d * in + i) * g + gr]) - 1.0f) * scales[d * g + gr];
        EXPECT_EQ((*r)[(d * g + gr) * in + i], want) << d << " " << gr << " " << i;
      }
    }
  }
}

TEST(GetF32Initializer, RefusesFloatQuantizedAndMissingScale) {
  const InitializerMap floats =
      map_of(testing::ModelBuilder().f32("w_quantized", {1}, {1}).f32("w_scale", {}, {1}));
  EXPECT_EQ(lookup_error(floats, "w", Shape{1}),
            "not a usable sentarill kernel model: w_quantized is float, not quantized");
  // A scale is required, whereas a missing zero point counts as 0. The error names w_scale, and
  // the shape asked for is that of a scalar.
  const InitializerMap no_scale = map_of(testing::ModelBuilder().i8("w_quantized", {1}, {1}));
  EXPECT_EQ(lookup_error(no_scale, "w", Shape{1}),
            "weight w_scale missing or has shape [], expected []");
  // Integer data under the plain name is passed over for the _quantized form.
  const InitializerMap plain_int = map_of(testing::ModelBuilder()
                                              .i8("w", {1}, {5})
                                              .i8("w_quantized", {1}, {2})
                                              .f32("w_scale", {}, {3}));
  EXPECT_EQ(*get_f32_initializer(plain_int, "w", Shape{1}), std::vector<float>{6.0f});
}

TEST(GetI8Initializer, HandsOutStoredValuesWithDefaults) {
  const InitializerMap map = map_of(testing::ModelBuilder()
                                        .i8("w_quantized", {2, 2}, {1, -2, 3, -4})
                                        .f32("w_scale", {2}, {0.5f, 0.25f})
                                        .f32("plain", {2, 2}, {1, 2, 3, 4})
                                        .f32("f_quantized", {1}, {1})
                                        .f32("f_scale", {}, {1}));
  // The caller gives the plain name and the lookup adds _quantized. The integers come back as
  // stored, with the scales beside them and nothing multiplied.
  auto q = get_i8_initializer(map, "w", Shape{2, 2});
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(q->values, (std::vector<std::int8_t>{1, -2, 3, -4}));
  EXPECT_EQ(q->scales, (std::vector<float>{0.5f, 0.25f}));
  // No zero point is stored, so the result holds a 0 for each of the two scales.
  EXPECT_EQ(q->zero_points, (std::vector<std::int8_t>{0, 0}));

  auto text = [&](const std::string& name, const Shape& shape) {
    auto r = get_i8_initializer(map, name, shape);
    return r ? "(found)" : r.error().to_string();
  };
  // The shape must match as it stands: [2, 2] is not flattened to [4]. Float data under the plain
  // name is no substitute either, and f has the right shape but fails on its type.
  EXPECT_EQ(text("w", Shape{4}), "weight w_quantized missing or has shape [2, 2], expected [4]");
  EXPECT_EQ(text("plain", Shape{2, 2}),
            "weight plain_quantized missing or has shape [], expected [2, 2]");
  EXPECT_EQ(text("f", Shape{1}), "not a usable sentarill kernel model: f_quantized is not INT8");
}

}  // namespace
}  // namespace sentarill::kernels
