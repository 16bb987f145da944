/*
 * Declares the tools that make ONNX model bytes for tests. Proto is the low-level encoder, whose
 * calls chain because each returns the object itself; the free functions form tensors and whole
 * models from it. ModelBuilder sits on top and is enough for files that only need named tensors.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sentarill::kernels::testing {

// Protobuf wire encoding for hand-made model files.
class Proto {
 public:
  Proto& varint(std::uint64_t v);
  Proto& key(std::uint64_t field, std::uint64_t wire_type) {
    // The low three bits hold the wire type: field 5 with type 2 gives 42.
    return varint(field << 3 | wire_type);
  }
  Proto& field_varint(std::uint64_t field, std::uint64_t v) { return key(field, 0).varint(v); }
  Proto& field_bytes(std::uint64_t field, std::string_view bytes);
  Proto& field_message(std::uint64_t field, const Proto& m) {
    // Copies m's bytes as they are now; later changes to m do not reach this message.
    return field_bytes(field, m.bytes());
  }
  // Writes the value alone; key(field, 5) has to come first.
  Proto& fixed32(std::uint32_t v);
  // Adds neither key nor length, so the bytes must bring their own framing.
  Proto& raw(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The values are ONNX's own type numbers and go into the file as they are.
enum DataType : std::uint64_t { kFloat = 1, kUint8 = 2, kInt8 = 3, kInt32 = 6, kInt64 = 7 };

// TensorProto pieces.
Proto tensor(std::string_view name, const std::vector<std::int64_t>& dims, std::uint64_t data_type,
             std::string_view raw_data);
std::string f32_bytes(const std::vector<float>& values);
std::string i8_bytes(const std::vector<std::int8_t>& values);

// A model whose graph holds the given tensors.
std::string model_with(const std::vector<Proto>& tensors);

// Accumulates named tensors and writes a model file.
class ModelBuilder {
 public:
  ModelBuilder& f32(std::string_view name, const std::vector<std::int64_t>& dims,
                    const std::vector<float>& values);
  // Float tensor of the given shape, values 0.001·i (mod 7) so that transposes show.
  ModelBuilder& f32_filled(std::string_view name, const std::vector<std::int64_t>& dims);
  ModelBuilder& i8(std::string_view name, const std::vector<std::int64_t>& dims,
                   const std::vector<std::int8_t>& values);
  ModelBuilder& i32(std::string_view name, const std::vector<std::int64_t>& dims,
                    const std::vector<std::int32_t>& values);
  // An unknown name changes nothing.
  ModelBuilder& remove(std::string_view name);
  std::string bytes() const;
  void write(const std::filesystem::path& path) const;

 private:
  // A vector keeps the order of insertion, which is the order in the file.
  std::vector<std::pair<std::string, Proto>> tensors_;
};

void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace sentarill::kernels::testing
