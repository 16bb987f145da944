/*
 * Builds small ONNX model files byte by byte, without the protobuf library. Proto appends encoded
 * fields to a string, tensor() arranges them as one TensorProto, and model_with() nests the
 * tensors in a graph and the graph in a model. ModelBuilder keeps named tensors and runs that
 * chain when bytes() or write() is called. Shapes are not checked against the data, so a caller
 * can also build tensors whose two parts disagree.
 */
#include "testing/onnx_builder.h"

#include <cstring>
#include <fstream>

namespace sentarill::kernels::testing {

// Seven bits a byte, lowest group first, with the top bit set on each byte but the last. 300
// becomes AC 02: the cast keeps the low byte of 300 | 0x80, and 300 >> 7 leaves 2. Zero still
// gives one byte.
Proto& Proto::varint(std::uint64_t v) {
  while (v >= 0x80) {
    bytes_.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  bytes_.push_back(static_cast<char>(v));
  return *this;
}

// Wire type 2 puts the byte length before the content, which lets a reader skip fields it does not
// know.
Proto& Proto::field_bytes(std::uint64_t field, std::string_view bytes) {
  key(field, 2).varint(bytes.size());
  bytes_.append(bytes);
  return *this;
}

Proto& Proto::fixed32(std::uint32_t v) {
  // Shifting gives little-endian order on any host.
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
  return *this;
}

Proto& Proto::raw(std::string_view bytes) {
  bytes_.append(bytes);
  return *this;
}

Proto tensor(std::string_view name, const std::vector<std::int64_t>& dims, std::uint64_t data_type,
             std::string_view raw_data) {
  Proto t;
  // One keyed entry for each dimension, in order; no dimensions describe a scalar.
  for (std::int64_t d : dims) t.field_varint(1, static_cast<std::uint64_t>(d));
  t.field_varint(2, data_type);
  t.field_bytes(8, name);
  t.field_bytes(9, raw_data);
  return t;
}

std::string f32_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  // Copies the host's byte order; raw_data is defined as little-endian, so this relies on a
  // little-endian host.
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

std::string i8_bytes(const std::vector<std::int8_t>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size());
}

std::string model_with(const std::vector<Proto>& tensors) {
  Proto graph;
  // Field 5 of the graph is the repeated initializer list, and field 7 of the model is the graph.
  for (const Proto& t : tensors) graph.field_message(5, t);
  Proto model;
  model.field_varint(1, 8);  // ir_version, skipped by the reader
  model.field_message(7, graph);
  return model.bytes();
}

namespace {
std::size_t count(const std::vector<std::int64_t>& dims) {
  // Starting from 1 gives a scalar's empty shape one element.
  std::size_t n = 1;
  for (auto d : dims) n *= static_cast<std::size_t>(d);
  return n;
}
}  // namespace

ModelBuilder& ModelBuilder::f32(std::string_view name, const std::vector<std::int64_t>& dims,
                                const std::vector<float>& values) {
  // Removing first keeps names unique; a replaced tensor moves to the end of the file's order.
  remove(name);
  tensors_.emplace_back(std::string(name), tensor(name, dims, kFloat, f32_bytes(values)));
  return *this;
}

ModelBuilder& ModelBuilder::f32_filled(std::string_view name,
                                       const std::vector<std::int64_t>& dims) {
  std::vector<float> v(count(dims));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.001f * static_cast<float>(i % 7);
  return f32(name, dims, v);
}

ModelBuilder& ModelBuilder::i8(std::string_view name, const std::vector<std::int64_t>& dims,
                               const std::vector<std::int8_t>& values) {
  remove(name);
  tensors_.emplace_back(std::string(name), tensor(name, dims, kInt8, i8_bytes(values)));
  return *this;
}

ModelBuilder& ModelBuilder::i32(std::string_view name, const std::vector<std::int64_t>& dims,
                                const std::vector<std::int32_t>& values) {
  remove(name);
  std::string raw(values.size() * 4, '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  tensors_.emplace_back(std::string(name), tensor(name, dims, kInt32, raw));
  return *this;
}

ModelBuilder& ModelBuilder::remove(std::string_view name) {
  std::erase_if(tensors_, [&](const auto& t) { return t.first == name; });
  return *this;
}

// Leaves the builder unchanged, so it can be altered and encoded again.
std::string ModelBuilder::bytes() const {
  std::vector<Proto> protos;
  for (const auto& t : tensors_) protos.push_back(t.second);
  return model_with(protos);
}

void ModelBuilder::write(const std::filesystem::path& path) const { write_bytes(path, bytes()); }

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace sentarill::kernels::testing
