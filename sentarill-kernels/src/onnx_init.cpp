/*
 * Reads the weight tensors out of an ONNX model and hands them out as float or int8 vectors of an
 * expected shape. A small protobuf reader walks from the model to its graph and on to the
 * initializers; each tensor is collected raw, checked against its shape and stored in a map by
 * name. The getters look in that map for a plain float tensor, or for a quantized one with its
 * scales and zero points. While parsing, byte views point into the caller's buffer, whereas the
 * finished map owns its values. Parse failures turn into a KernelError at the public functions.
 */
#include "sentarill/kernels/onnx_init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace sentarill::kernels {
namespace {

using Bytes = std::span<const std::uint8_t>;

// A position inside one protobuf message; `end` is the end of the enclosing message.
struct Cursor {
  // Start of the whole input, handed on unchanged to nested cursors, so offsets are measured from
  // one point at any depth.
  const std::uint8_t* base;
  const std::uint8_t* pos;
  const std::uint8_t* end;
  bool at_end() const { return pos >= end; }
};

// Parse failures carry the BadModel message.
struct ParseFailure {
  std::string message;
};

template <class T>
using Parsed = std::expected<T, ParseFailure>;

std::unexpected<ParseFailure> parse_fail(std::string message) {
  return std::unexpected(ParseFailure{std::move(message)});
}

// Collects seven bits per byte, lowest group first, until a byte has its high bit clear: AC 02
// gives 0x2C + (2 << 7) = 300.
Parsed<std::uint64_t> read_varint(Cursor& c) {
  std::uint64_t value = 0;
  // Ten groups of seven bits cover 64 bits, and a negative int64 needs all ten; a tenth byte that
  // still asks for more is an error.
  for (int i = 0; i < 10; ++i) {
    if (c.pos >= c.end) return parse_fail("truncated varint");
    const std::uint8_t b = *c.pos++;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return parse_fail("varint overflow");
}

// Returns a view into the input, not a copy, and leaves the cursor just behind the payload. A
// length of 0 gives an empty view.
Parsed<Bytes> read_length_delimited(Cursor& c) {
  auto n = read_varint(c);
  if (!n) return std::unexpected(n.error());
  const auto offset = static_cast<std::uint64_t>(c.pos - c.base);
  if (*n > std::numeric_limits<std::uint64_t>::max() - offset) return parse_fail("length overflow");
  // Compared as 64-bit numbers before the cursor moves, so pos cannot pass the end of the
  // enclosing message.
  if (*n > static_cast<std::uint64_t>(c.end - c.pos)) {
    return parse_fail("truncated length-delimited field");
  }
  Bytes out(c.pos, static_cast<std::size_t>(*n));
  c.pos += *n;
  return out;
}

// Steps over the value of a field whose key has already been read. An unknown wire type has to
// fail, because without its length the next key cannot be found.
Parsed<void> skip_field(Cursor& c, std::uint64_t wire_type) {
  switch (wire_type) {
    case 0: {
      auto v = read_varint(c);
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case 1:
      if (c.end - c.pos < 8) return parse_fail("truncated 64-bit field");
      c.pos += 8;
      return {};
    case 2: {
      auto b = read_length_delimited(c);
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case 5:
      if (c.end - c.pos < 4) return parse_fail("truncated 32-bit field");
      c.pos += 4;
      return {};
    default:
      return parse_fail("unsupported protobuf wire type " + std::to_string(wire_type));
  }
}

// The nested cursor stops at the end of its own message, so a wrong length inside one tensor
// cannot run on into the next.
Cursor sub_cursor(const Cursor& outer, Bytes bytes) {
  return Cursor{outer.base, bytes.data(), bytes.data() + bytes.size()};
}

// Putting the value together by shifts works for any host byte order and any alignment of p: 00 00
// 80 3F gives 0x3F800000, which is 1.0.
float load_f32_le(const std::uint8_t* p) {
  std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                       std::uint32_t{p[3]} << 24;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::int32_t load_i32_le(const std::uint8_t* p) {
  std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                       std::uint32_t{p[3]} << 24;
  return static_cast<std::int32_t>(bits);
}

// The fields of one tensor as they were read, before type, count and shape are checked. Values may
// come in raw_data or in a typed list; build_initializer takes raw_data when it is there.
struct RawTensor {
  std::vector<std::int64_t> dims;
  std::uint64_t data_type = 0;
  std::vector<float> float_data;
  std::vector<std::int32_t> int32_data;
  std::string name;
  // Optional because raw_data that is present but empty means no values, while absent raw_data
  // means the typed list counts. The view needs the model bytes to stay alive.
  std::optional<Bytes> raw_data;
};

Parsed<void> read_packed_varints(Cursor& c, Bytes bytes, auto&& push) {
  Cursor sub = sub_cursor(c, bytes);
  // An empty payload pushes nothing, and a run that stops in the middle of a varint fails.
  while (!sub.at_end()) {
    auto v = read_varint(sub);
    if (!v) return std::unexpected(v.error());
    push(*v);
  }
  return {};
}

// A repeated integer field: one varint, or a packed run of them.
Parsed<void> read_repeated_varint(Cursor& c, bool packed, auto&& push) {
  if (!packed) {
    auto v = read_varint(c);
    if (!v) return std::unexpected(v.error());
    push(*v);
    return {};
  }
  auto b = read_length_delimited(c);
  if (!b) return std::unexpected(b.error());
  return read_packed_varints(c, *b, push);
}

// Works on its own copy of the cursor; the caller has already moved past the tensor. Fields may
// come in any order, and repeated ones may be spread over several keys, so their values are
// appended.
Parsed<RawTensor> parse_tensor(Cursor c) {
  RawTensor t;
  while (!c.at_end()) {
    auto key = read_varint(c);
    if (!key) return std::unexpected(key.error());
    // The low three bits of a key are the wire type and the rest the field number: 0x4A is 74 = 9
    // × 8 + 2, field 9 with a length.
    const std::uint64_t field = *key >> 3, wire = *key & 7;
    const bool varint = wire == 0, delimited = wire == 2;
    if (field == 1 && (varint || delimited)) {
      auto push = [&](std::uint64_t v) { t.dims.push_back(static_cast<std::int64_t>(v)); };
      if (auto r = read_repeated_varint(c, delimited, push); !r) return std::unexpected(r.error());
    } else if (field == 2 && varint) {
      auto v = read_varint(c);
      if (!v) return std::unexpected(v.error());
      t.data_type = *v;
    } else if (field == 4 && delimited) {
      auto b = read_length_delimited(c);
      if (!b) return std::unexpected(b.error());
      if (b->size() % 4 != 0) return parse_fail("float_data length not multiple of 4");
      for (std::size_t i = 0; i < b->size(); i += 4) t.float_data.push_back(load_f32_le(&(*b)[i]));
    } else if (field == 4 && wire == 5) {
      if (c.end - c.pos < 4) return parse_fail("truncated float_data");
      t.float_data.push_back(load_f32_le(c.pos));
      c.pos += 4;
    } else if (field == 5 && (varint || delimited)) {
      auto push = [&](std::uint64_t v) {
        // A negative int32 is sent sign-extended to 64 bits, and its low 32 bits give it back: all
        // ones become -1.
        t.int32_data.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
      };
      if (auto r = read_repeated_varint(c, delimited, push); !r) return std::unexpected(r.error());
    } else if (field == 8 && delimited) {
      auto b = read_length_delimited(c);
      if (!b) return std::unexpected(b.error());
      t.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
    } else if (field == 9 && delimited) {
      auto b = read_length_delimited(c);
      if (!b) return std::unexpected(b.error());
      // Unlike the repeated fields, a later raw_data replaces an earlier one.
      t.raw_data = *b;
    } else {
      // A known field number with an unexpected wire type also ends up here and is passed over.
      if (auto r = skip_field(c, wire); !r) return std::unexpected(r.error());
    }
  }
  return t;
}

// Builds the initializer, or nothing for a data type that is not kept.
Parsed<std::optional<OnnxInitializer>> build_initializer(RawTensor&& t) {
  OnnxInitializer init;
  init.name = std::move(t.name);
  // Checked product: a shape whose product overflows can never match its values.
  std::uint64_t product = 1;
  bool overflow = false;
  for (std::int64_t d : t.dims) {
    // A negative size counts as 0, so such a tensor fits only if it has no values. Without
    // dimensions the product stays 1, a scalar with one value.
    const std::uint64_t size = d < 0 ? 0 : static_cast<std::uint64_t>(d);
    init.dims.push_back(static_cast<std::size_t>(size));
    std::uint64_t next;
    // The flag stays set once the product has overflowed, so a later size of 0 cannot bring it
    // back to a number that matches.
    if (__builtin_mul_overflow(product, size, &next)) {
      overflow = true;
      product = std::numeric_limits<std::uint64_t>::max();
    } else if (!overflow) {
      product = next;
    }
  }
  std::uint64_t count = 0;
  // Reads raw_data without checking that it is there, so it may be called only in the branches
  // that have tested for it.
  auto raw_multiple_of_4 = [&]() -> Parsed<void> {
    if (t.raw_data->size() % 4 != 0) {
      return parse_fail("raw_data for " + init.name + " not multiple of 4");
    }
    return {};
  };
  // In ONNX type 1 is FLOAT, 3 is INT8 and 6 is INT32. The count is in values, so raw bytes are
  // divided by 4 except for INT8.
  switch (t.data_type) {
    case 1:
      if (t.raw_data) {
        if (auto r = raw_multiple_of_4(); !r) return std::unexpected(r.error());
        count = t.raw_data->size() / 4;
      } else {
        count = t.float_data.size();
      }
      break;
    case 3:
      count = t.raw_data ? t.raw_data->size() : t.int32_data.size();
      break;
    case 6:
      if (t.raw_data) {
        if (auto r = raw_multiple_of_4(); !r) return std::unexpected(r.error());
        count = t.raw_data->size() / 4;
      } else {
        count = t.int32_data.size();
      }
      break;
    default:
      // Leaves before the shape check, so a tensor of another type is dropped without failing the
      // model.
      return std::optional<OnnxInitializer>{};
  }
  // The copies below and the index arithmetic of the getters rely on this match. Shape 2 × 3 with
  // 20 raw bytes of floats has 5 values against 6 and fails.
  if (overflow || count != product) {
    return parse_fail("initializer " + init.name + " has " + std::to_string(count) +
                      " values, shape " + format_shape(init.dims) + " wants " +
                      std::to_string(product));
  }
  if (t.data_type == 1) {
    std::vector<float> v;
    if (t.raw_data) {
      v.resize(count);
      for (std::size_t i = 0; i < count; ++i) v[i] = load_f32_le(t.raw_data->data() + 4 * i);
    } else {
      v = std::move(t.float_data);
    }
    init.data = std::move(v);
  } else if (t.data_type == 3) {
    std::vector<std::int8_t> v(count);
    for (std::size_t i = 0; i < count; ++i) {
      // A value from int32_data is cut to its low byte, so 255 and -1 both become -1.
      v[i] = t.raw_data ? static_cast<std::int8_t>((*t.raw_data)[i])
                        : static_cast<std::int8_t>(static_cast<std::uint8_t>(t.int32_data[i]));
    }
    init.data = std::move(v);
  } else {
    std::vector<std::int32_t> v;
    if (t.raw_data) {
      v.resize(count);
      for (std::size_t i = 0; i < count; ++i) v[i] = load_i32_le(t.raw_data->data() + 4 * i);
    } else {
      v = std::move(t.int32_data);
    }
    init.data = std::move(v);
  }
  return std::optional<OnnxInitializer>(std::move(init));
}

// Goes through the whole model message first and only then into the graph, because the graph that
// counts is not known until the end.
Parsed<InitializerMap> parse_model(Bytes bytes) {
  Cursor top{bytes.data(), bytes.data(), bytes.data() + bytes.size()};
  std::optional<Bytes> graph;
  while (!top.at_end()) {
    auto key = read_varint(top);
    if (!key) return std::unexpected(key.error());
    const std::uint64_t field = *key >> 3, wire = *key & 7;
    if (field == 7 && wire == 2) {
      auto b = read_length_delimited(top);
      if (!b) return std::unexpected(b.error());
      graph = *b;  // the last occurrence wins
    } else if (auto r = skip_field(top, wire); !r) {
      return std::unexpected(r.error());
    }
  }
  if (!graph) return parse_fail("ModelProto has no graph");

  InitializerMap map;
  Cursor g = sub_cursor(top, *graph);
  while (!g.at_end()) {
    auto key = read_varint(g);
    if (!key) return std::unexpected(key.error());
    const std::uint64_t field = *key >> 3, wire = *key & 7;
    if (field == 5 && wire == 2) {
      auto b = read_length_delimited(g);
      if (!b) return std::unexpected(b.error());
      auto raw = parse_tensor(sub_cursor(g, *b));
      if (!raw) return std::unexpected(raw.error());
      auto init = build_initializer(std::move(*raw));
      if (!init) return std::unexpected(init.error());
      if (*init) {
        // Copied out first, because the initializer that holds the name is moved from in the call
        // below.
        std::string name = (*init)->name;
        // Of two initializers with the same name the later one stays.
        map.insert_or_assign(std::move(name), std::move(**init));
      }
    } else if (auto r = skip_field(g, wire); !r) {
      return std::unexpected(r.error());
    }
  }
  // This also catches a graph whose initializers are all of types that are not kept.
  if (map.empty()) return parse_fail("graph has no initializers");
  return map;
}

std::string too_large(std::uint64_t size) {
  return "model file is " + std::to_string(size) + " bytes; max is " +
         std::to_string(kMaxModelFileBytes);
}

// Closes the descriptor when it goes.
struct FdGuard {
  // Negative when open failed; the destructor then has nothing to close.
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The map holds copies of the values, so the caller may release the bytes once this returns.
KernelResult<InitializerMap> parse_onnx_initializers(std::span<const std::uint8_t> bytes) {
  auto map = parse_model(bytes);
  if (!map) return std::unexpected(KernelError::bad_model(std::move(map.error().message)));
  return std::move(*map);
}

KernelResult<InitializerMap> read_onnx_initializers(const std::filesystem::path& path) {
  auto io_error = [&](int err) {
    return std::unexpected(KernelError::io(path, std::strerror(err)));
  };
  FdGuard guard{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (guard.fd < 0) return io_error(errno);
  struct stat st {};
  if (::fstat(guard.fd, &st) != 0) return io_error(errno);
  // Refuses an oversized regular file before reading any of it. Other kinds of file have no
  // dependable size here and are held to the limit in the loop.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxModelFileBytes) {
    return std::unexpected(KernelError::bad_model(too_large(st.st_size)));
  }
  std::vector<std::uint8_t> bytes;
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(guard.fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the call before any data arrived, so the read is simply repeated.
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
    // Files that grow, and streams without a size, meet the same limit.
    if (bytes.size() > kMaxModelFileBytes) {
      return std::unexpected(KernelError::bad_model(too_large(bytes.size())));
    }
  }
  return parse_onnx_initializers(bytes);
}

namespace {

const OnnxInitializer* find(const InitializerMap& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// Null when the values are of another type, so the getters use it both as the type test and for
// access.
template <class T>
const std::vector<T>* data_as(const OnnxInitializer& init) {
  return std::get_if<std::vector<T>>(&init.data);
}

// build_initializer stores float, int8 or int32, so what is not float is an integer. A fourth type
// would break this and the places that take int32 for granted once int8 is ruled out.
bool holds_integers(const OnnxInitializer& init) { return !data_as<float>(init); }

struct Scales {
  std::vector<float> values;
  Shape dims;
};

// Tries W_scale and then W_quantized_scale for a weight W. A tensor that is not float is passed
// over, so the second name can still match.
std::optional<Scales> find_scales(const InitializerMap& map, const std::string& name) {
  for (const std::string& candidate : {name + "_scale", name + "_quantized_scale"}) {
    const OnnxInitializer* s = find(map, candidate);
    if (s && data_as<float>(*s)) return Scales{*data_as<float>(*s), s->dims};
  }
  return std::nullopt;
}

// Zero points for weights of the given kind: int8 weights read I32 zero points by their low
// byte, int32 weights sign-extend I8 zero points.
std::vector<std::int32_t> find_zero_points(const InitializerMap& map, const std::string& name,
                                           bool weight_is_i8, std::size_t scale_count) {
  for (const std::string& candidate : {name + "_zero_point", name + "_quantized_zero_point"}) {
    const OnnxInitializer* z = find(map, candidate);
    if (!z || !holds_integers(*z)) continue;
    std::vector<std::int32_t> out;
    if (const auto* i8 = data_as<std::int8_t>(*z)) {
      out.assign(i8->begin(), i8->end());
    } else {
      for (std::int32_t v : *data_as<std::int32_t>(*z)) {
        // An int32 zero point of 200 becomes -56 for int8 weights and stays 200 for int32 weights.
        out.push_back(weight_is_i8 ? static_cast<std::int8_t>(static_cast<std::uint8_t>(v)) : v);
      }
    }
    return out;
  }
  // Without a zero point tensor each scale gets a zero point of 0, with at least one entry.
  return std::vector<std::int32_t>(std::max<std::size_t>(scale_count, 1), 0);
}

// Which weight axes the scale dimensions belong to.
std::vector<std::size_t> scale_axes(const Shape& weight_dims, const Shape& scale_dims) {
  // A flat run of scales belongs to the first axis of its length: 80 scales for a 2 × 20 × 80
  // weight go with axis 2, while for 20 × 20 a run of 20 goes with axis 0.
  if (scale_dims.size() <= 1) {
    const std::size_t h = scale_dims.empty() ? 1 : scale_dims[0];
    for (std::size_t i = 0; i < weight_dims.size(); ++i) {
      if (weight_dims[i] == h) return {i};
    }
    // A single scale for a 2 × 20 × 80 weight ends up here; the axis then makes no difference,
    // since dequantise caps the index at 0.
    return {weight_dims.empty() ? 0 : weight_dims.size() - 1};
  }
  std::vector<std::size_t> axes;
  std::vector<bool> taken(weight_dims.size(), false);
  // Gives each scale dimension the first free axis of its size: scales 2 × 80 for a 2 × 20 × 80
  // weight take axes 0 and 2. The taken marks keep two equal dimensions from sharing an axis.
  for (std::size_t sd : scale_dims) {
    bool found = false;
    for (std::size_t i = 0; i < weight_dims.size(); ++i) {
      if (!taken[i] && weight_dims[i] == sd) {
        taken[i] = true;
        axes.push_back(i);
        found = true;
        break;
      }
    }
    if (!found) {
      // One dimension without a partner discards the matches so far, and the dimensions are paired
      // by position instead.
      axes.clear();
      for (std::size_t i = 0; i < std::min(scale_dims.size(), weight_dims.size()); ++i) {
        axes.push_back(i);
      }
      return axes;
    }
  }
  return axes;
}

// With saturation a huge index stays huge and is capped to the last scale in dequantise; wrapping
// round could turn it into a small index that looks valid.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Computes (value - zero point) × scale for each weight in storage order, finding the scale entry
// from the weight's coordinates along the scale axes.
template <class Q>
std::vector<float> dequantise(const std::vector<Q>& q, const Shape& weight_dims,
                              const Scales& scales, const std::vector<std::int32_t>& zero_points) {
  // A scale without dimensions counts as one dimension of length 1, in step with scale_axes, which
  // returns one axis for it.
  const Shape scale_dims = scales.dims.empty() ? Shape{1} : scales.dims;
  const std::vector<std::size_t> axes = scale_axes(weight_dims, scales.dims);
  std::vector<std::uint64_t> strides(axes.size(), 1);
  for (std::size_t e = 0; e < axes.size(); ++e) {
    // Row-major strides: scales 2 × 80 get 80 and 1, so a weight with coordinates 1 and 5 on those
    // axes uses entry 85.
    for (std::size_t j = e + 1; j < scale_dims.size(); ++j) {
      strides[e] = saturating_mul(strides[e], scale_dims[j]);
    }
  }
  const std::uint64_t last = scales.values.empty() ? 0 : scales.values.size() - 1;
  std::vector<std::size_t> coord(weight_dims.size(), 0);
  std::vector<float> out(q.size());
  for (std::size_t p = 0; p < q.size(); ++p) {
    std::uint64_t k = 0;
    for (std::size_t e = 0; e < axes.size(); ++e) {
      const std::uint64_t c = axes[e] < coord.size() ? coord[axes[e]] : 0;
      k = saturating_add(k, saturating_mul(c, strides[e]));
    }
    // The cap lets one scale serve a whole tensor: coordinate 37 with last 0 gives entry 0.
    k = std::min(k, last);
    const float zp = k < zero_points.size() ? static_cast<float>(zero_points[k]) : 0.0f;
    const float scale = k < scales.values.size() ? scales.values[k] : 1.0f;
    out[p] = (static_cast<float>(q[p]) - zp) * scale;
    // Row-major odometer; a size of 0 counts as 1.
    for (std::size_t axis = coord.size(); axis-- > 0;) {
      // Adds one to the last axis and carries to the left when an axis is full: a 2 × 3 weight
      // goes (0,0), (0,1), (0,2), (1,0).
      if (++coord[axis] < std::max<std::size_t>(weight_dims[axis], 1)) break;
      coord[axis] = 0;
    }
  }
  return out;
}

// Accepts the expected shape, or three dimensions with the last two swapped, which it transposes.
// The number of values must equal the product of dims, as build_initializer has checked for
// tensors from the parser.
KernelResult<std::vector<float>> apply_shape_rule(std::string_view name, const Shape& dims,
                                                  std::vector<float> values,
                                                  std::span<const std::size_t> expected) {
  // Tested first, so a tensor whose last two sizes are equal is taken as it is and not transposed.
  if (std::equal(dims.begin(), dims.end(), expected.begin(), expected.end())) return values;
  if (dims.size() == 3 && expected.size() == 3 && dims[0] == expected[0] &&
      dims[1] == expected[2] && dims[2] == expected[1]) {
    const std::size_t a_n = dims[0], b_n = dims[1], c_n = dims[2];
    std::vector<float> out(values.size());
    for (std::size_t a = 0; a < a_n; ++a) {
      for (std::size_t b = 0; b < b_n; ++b) {
        for (std::size_t c = 0; c < c_n; ++c) {
          // With stored shape 2 × 80 × 20, the value at (1, 5, 3) moves from (80 + 5) × 20 + 3 =
          // 1703 to (20 + 3) × 80 + 5 = 1845.
          out[(a * c_n + c) * b_n + b] = values[(a * b_n + b) * c_n + c];
        }
      }
    }
    return out;
  }
  return std::unexpected(
      KernelError::weight_shape(std::string(name), Shape(expected.begin(), expected.end()), dims));
}

}  // namespace

// A float tensor under the plain name wins; an integer tensor under that name is ignored and the
// quantized name is tried.
KernelResult<std::vector<float>> get_f32_initializer(const InitializerMap& map,
                                                     std::string_view name,
                                                     std::span<const std::size_t> expected) {
  const std::string base(name);
  if (const OnnxInitializer* plain = find(map, base); plain && data_as<float>(*plain)) {
    return apply_shape_rule(name, plain->dims, *data_as<float>(*plain), expected);
  }
  const std::string qname = base + "_quantized";
  const OnnxInitializer* q = find(map, qname);
  if (!q) {
    // The empty shape in the error marks a tensor that was not found.
    return std::unexpected(
        KernelError::weight_shape(base, Shape(expected.begin(), expected.end()), {}));
  }
  if (data_as<float>(*q))
    return std::unexpected(KernelError::bad_model(qname + " is float, not quantized"));
  // Looked up by the plain name, since find_scales adds its own endings.
  auto scales = find_scales(map, base);
  if (!scales) return std::unexpected(KernelError::weight_shape(base + "_scale", {}, {}));
  std::vector<float> values;
  if (const auto* i8 = data_as<std::int8_t>(*q)) {
    values =
        dequantise(*i8, q->dims, *scales, find_zero_points(map, base, true, scales->values.size()));
  } else {
    values = dequantise(*data_as<std::int32_t>(*q), q->dims, *scales,
                        find_zero_points(map, base, false, scales->values.size()));
  }
  // The swap comes after dequantising because the scale axes are matched against the stored shape.
  return apply_shape_rule(name, q->dims, std::move(values), expected);
}

// Hands out the int8 values as stored, together with their scales and zero points. It does not
// transpose, so the shape must match exactly, unlike in the float getter.
KernelResult<QuantizedWeight> get_i8_initializer(const InitializerMap& map, std::string_view name,
                                                 std::span<const std::size_t> expected) {
  const std::string base(name);
  const std::string qname = base + "_quantized";
  const Shape want(expected.begin(), expected.end());
  const OnnxInitializer* q = find(map, qname);
  if (!q) return std::unexpected(KernelError::weight_shape(qname, want, {}));
  if (q->dims != want) return std::unexpected(KernelError::weight_shape(qname, want, q->dims));
  const auto* i8 = data_as<std::int8_t>(*q);
  if (!i8) return std::unexpected(KernelError::bad_model(qname + " is not INT8"));
  auto scales = find_scales(map, base);
  if (!scales) return std::unexpected(KernelError::weight_shape(base + "_scale", {}, {}));
  QuantizedWeight out;
  out.values = *i8;
  out.scales = std::move(scales->values);
  // With the int8 flag set the zero points already lie between -128 and 127, so the narrowing
  // below loses nothing.
  for (std::int32_t z : find_zero_points(map, base, true, out.scales.size())) {
    out.zero_points.push_back(static_cast<std::int8_t>(z));
  }
  return out;
}

}  // namespace sentarill::kernels
