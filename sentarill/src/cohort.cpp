/*
 * Loads a two-dimensional NPY file and returns its rows as float vectors, each passed through
 * l2_normalize. load_cohort reads the whole file into memory, checks the magic bytes and header,
 * converts the payload to double and cuts it into rows. The header, a Python dict literal, is not
 * parsed as one: field_after finds keys by text search and parse_shape picks the numbers out of
 * the tuple. File and format failures come back as CohortError::Io with the path and a detail
 * text.
 */
#include "sentarill/cohort.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "sentarill/numeric.h"

namespace sentarill {
namespace {

// Decodes each sequence and checks the code point, not just the bit patterns. C3 A9 gives (3 << 6)
// | 0x29 = 0xE9 and passes; surrogates and values above 0x10FFFF fail.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text is refused before text[i + k] is read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point for each count of extra bytes, which refuses overlong forms: C0 80
    // decodes to 0, below 0x80.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The text after the first `key` up to the next `stop`, or nothing.
std::optional<std::string_view> field_after(std::string_view header, std::string_view key,
                                            char stop) {
  // The result is a view into header and is valid only as long as the header's bytes are.
  const auto at = header.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = header.substr(at + key.size());
  const auto end = rest.find(stop);
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

std::string_view trim(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

constexpr std::string_view kWhite = " \t\n\r\f\v";

// Takes the tuple's text without its closing bracket: " (3, 2" gives [3, 2]. A piece that is empty
// or not a whole decimal number adds no dimension, so "(5," gives [5].
std::vector<std::size_t> parse_shape(std::string_view text) {
  // find_first_not_of gives npos when only spaces and brackets are present; min turns that into
  // removing the whole text, since remove_prefix must not go past the end.
  text.remove_prefix(std::min(text.find_first_not_of(" ("), text.size()));
  std::vector<std::size_t> shape;
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma), kWhite);
    // from_chars does not accept a leading plus sign.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t value = 0;
    if (!piece.empty()) {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // Comparing end with the end of the piece refuses trailing characters such as "2x", and ec
      // catches numbers beyond 64 bits.
      if (ec == std::errc() && end == piece.data() + piece.size()) shape.push_back(value);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return shape;
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

template <typename T>
T read_le(const unsigned char* p) {
  // Copied with memcpy because p can have any alignment: the payload starts wherever the header
  // ends.
  T value;
  std::memcpy(&value, p, sizeof value);
  static_assert(std::endian::native == std::endian::little);
  return value;
}

}  // namespace

std::expected<std::vector<std::vector<float>>, CohortError> load_cohort(
    const std::filesystem::path& path) {
  const std::string where = path.string();
  auto fail = [&](std::string detail) {
    return std::unexpected(CohortError(CohortError::Io{where, std::move(detail)}));
  };

  std::error_code ec;
  // The error_code overload reports a missing file as a value instead of throwing.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  // Checked before the file is read, so an oversized file never gets into memory. A file of
  // exactly the maximum is accepted.
  if (size > kMaxCohortBytes) {
    return fail("npy file is " + std::to_string(size) + " bytes; max is " +
                std::to_string(kMaxCohortBytes));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::error_code(errno, std::generic_category()).message());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());

  static constexpr unsigned char kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  // Ten bytes are the magic, two version bytes and the 16-bit length, so the reads of data[6] and
  // data + 8 below stay within the buffer.
  if (bytes.size() < 10 || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return fail("not an NPY file");
  }
  std::size_t header_len = 0;
  std::size_t header_start = 0;
  // Major version 1 has a 16-bit header length and text from byte 10; from version 2 the length
  // has 32 bits and the text starts at byte 12.
  if (data[6] < 2) {
    header_len = read_le<std::uint16_t>(data + 8);
    header_start = 10;
  } else {
    if (bytes.size() < 12) return fail("truncated NPY header");
    header_len = read_le<std::uint32_t>(data + 8);
    header_start = 12;
  }
  if (bytes.size() < header_start + header_len) return fail("truncated NPY header");
  const std::string_view header(bytes.data() + header_start, header_len);
  if (!valid_utf8(header)) return fail("non-utf8 NPY header");

  auto descr = field_after(header, "'descr':", ',');
  if (!descr) descr = field_after(header, "\"descr\":", ',');
  if (!descr) return fail("no descr in NPY header");
  // The inner trim drops white space and the outer one the quotes, so " '<f4'" becomes <f4.
  const std::string dtype(trim(trim(*descr, kWhite), "'\" "));

  if (header.find("'fortran_order': True") != std::string_view::npos ||
      header.find("\"fortran_order\": True") != std::string_view::npos) {
    return fail("fortran-order NPY unsupported");
  }

  auto shape_field = field_after(header, "'shape':", ')');
  if (!shape_field) shape_field = field_after(header, "\"shape\":", ')');
  if (!shape_field) return fail("no shape in NPY header");
  const std::vector<std::size_t> shape = parse_shape(*shape_field);

  std::size_t element = 0;
  if (dtype == "<f4") {
    element = 4;
  } else if (dtype == "<f8" || dtype == "<i8") {
    element = 8;
  } else {
    return fail("unsupported NPY dtype " + dtype + " (expected <f4, <f8 or <i8)");
  }

  // Cannot wrap below, since the header was checked to lie within the file.
  const std::size_t payload_start = header_start + header_len;
  const std::size_t payload_len = bytes.size() - payload_start;
  if (payload_len % element != 0) {
    return fail("NPY payload of " + std::to_string(payload_len) +
                " bytes is not a multiple of the " + std::to_string(element) +
                "-byte element size (" + dtype + ")");
  }
  const std::size_t count = payload_len / element;
  std::vector<double> values(count);
  const unsigned char* payload = data + payload_start;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* p = payload + i * element;
    if (dtype == "<f4") {
      values[i] = static_cast<double>(std::bit_cast<float>(read_le<std::uint32_t>(p)));
    } else if (dtype == "<f8") {
      values[i] = std::bit_cast<double>(read_le<std::uint64_t>(p));
    } else {
      values[i] = static_cast<double>(read_le<std::int64_t>(p));
    }
  }

  if (shape.size() != 2) return fail("expected a 2-D NPY matrix, got shape " + shape_text(shape));
  const std::size_t rows = shape[0];
  const std::size_t columns = shape[1];
  // A row of no values cannot be cut from the payload.
  if (columns == 0) return fail("NPY shape " + shape_text(shape) + " has no columns");
  // Tests rows * columns for overflow without multiplying. The division needs columns to be
  // nonzero, so the check above must stay first.
  if (rows > SIZE_MAX / columns) {
    return fail("NPY shape " + shape_text(shape) + " is too large");
  }
  if (count != rows * columns) {
    return fail("NPY payload holds " + std::to_string(count) + " values but shape " +
                shape_text(shape) + " needs " + std::to_string(rows * columns));
  }

  std::vector<std::vector<float>> cohort;
  cohort.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<float> row(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      // Row-major order: with 3 columns, row 1 and column 2 is value 1 * 3 + 2 = 5.
      row[c] = static_cast<float>(values[r * columns + c]);
    }
    cohort.push_back(std::move(row));
  }
  for (std::size_t r = 1; r < cohort.size(); ++r) {
    if (cohort[r].size() != cohort[0].size()) {
      return std::unexpected(
          CohortError(CohortError::RaggedRows{cohort[0].size(), r, cohort[r].size()}));
    }
  }
  for (auto& row : cohort) l2_normalize(row);
  return cohort;
}

}  // namespace sentarill
