/*
 * Tests load_cohort on files made in a temporary folder. run_numpy has numpy itself write the
 * well-formed files, while npy_v1 and write_bytes make broken headers and payloads byte by byte.
 * io_detail reduces a result to one string, so that a test can compare the exact reason for a
 * refusal and see an unexpected load as well.
 */
#include "sentarill/cohort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "common/testing/temp_dir.h"

namespace sentarill {
namespace {

using quorlen::testing::TempDir;

// Writes NPY fixtures with numpy: `body` is Python with `np` and `out` (the folder).
void run_numpy(const TempDir& dir, const std::string& body) {
  // The script gets the folder as its first argument, and the quotes in the command keep paths
  // with spaces whole. It needs numpy to be installed for /usr/bin/python3.
  const auto script = dir / "make.py";
  quorlen::testing::write_text(script, "import sys, numpy as np\nout = sys.argv[1]\n" + body);
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + dir.path().string() + "'";
  // A fatal assertion returns only from this helper; the calling test goes on and then fails on
  // the files that were not written.
  ASSERT_EQ(std::system(command.c_str()), 0) << body;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A version 1 file with the given header text and payload bytes.
std::string npy_v1(const std::string& header, const std::string& payload) {
  // The explicit length keeps the NUL of the minor version byte, which would otherwise end the
  // literal.
  std::string out("\x93NUMPY\x01\x00", 8);
  // The header length as 16 bits, low byte first, so the header must be shorter than 65536 bytes.
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  return out + header + payload;
}

// "(loaded)" matches none of the expected details, so a file that loads by mistake fails the
// comparison. An error other than Io falls back to its full message.
std::string io_detail(const std::expected<std::vector<std::vector<float>>, CohortError>& got) {
  if (got.has_value()) return "(loaded)";
  const auto* io = got.error().get_if<CohortError::Io>();
  return io ? io->detail : got.error().message();
}

// The row [3, 4, 0] has length 5 and becomes [0.6, 0.8, 0], and [0, 0, 2] becomes [0, 0, 1]. The
// floats are compared exactly, so all three element types must round to the same values. Versions
// 2 and 3 take the path with the 32-bit header length.
TEST(CohortTest, ReadsEveryVersionAndTypeAsNormalisedRows) {
  TempDir dir;
  run_numpy(dir, R"(
a = np.array([[3, 4, 0], [0, 0, 2]])
np.lib.format.write_array(open(out + '/v1f4.npy', 'wb'), a.astype('<f4'), version=(1, 0))
np.lib.format.write_array(open(out + '/v2f8.npy', 'wb'), a.astype('<f8'), version=(2, 0))
np.lib.format.write_array(open(out + '/v3i8.npy', 'wb'), a.astype('<i8'), version=(3, 0))
)");
  for (const char* name : {"v1f4.npy", "v2f8.npy", "v3i8.npy"}) {
    SCOPED_TRACE(name);
    auto got = load_cohort(dir / name);
    ASSERT_TRUE(got.has_value()) << io_detail(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], (std::vector<float>{0.6f, 0.8f, 0.0f}));
    EXPECT_EQ((*got)[1], (std::vector<float>{0.0f, 0.0f, 1.0f}));
  }
}

// Covers memory order, element type and rank. cfalse.npy is the counterpart of fortran.npy: the
// same values with fortran_order False must load. The whole message is compared here, so its
// prefix and path are covered too.
TEST(CohortTest, RefusesWhatItDoesNotRead) {
  TempDir dir;
  run_numpy(dir, R"(
np.save(out + '/fortran.npy', np.asfortranarray(np.ones((2, 3), '<f4')))
np.save(out + '/cfalse.npy', np.ones((2, 3), '<f4'))
np.save(out + '/f2.npy', np.ones((2, 3), '<f2'))
np.save(out + '/bigendian.npy', np.ones((2, 3), '>f4'))
np.save(out + '/u1.npy', np.ones((2, 3), 'u1'))
np.save(out + '/oned.npy', np.ones(5, '<f4'))
np.save(out + '/empty.npy', np.zeros((0, 256), '<f4'))
)");
  struct Case {
    const char* name;
    std::string detail;
  };
  const Case cases[] = {
      {"fortran.npy", "fortran-order NPY unsupported"},
      {"f2.npy", "unsupported NPY dtype <f2 (expected <f4, <f8 or <i8)"},
      {"bigendian.npy", "unsupported NPY dtype >f4 (expected <f4, <f8 or <i8)"},
      {"u1.npy", "unsupported NPY dtype |u1 (expected <f4, <f8 or <i8)"},
      {"oned.npy", "expected a 2-D NPY matrix, got shape [5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load_cohort(dir / c.name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "as-norm cohort io error on " + (dir / c.name).string() + ": " + c.detail);
  }
  EXPECT_TRUE(load_cohort(dir / "cfalse.npy").has_value());
  // Zero rows of 256 columns need 0 * 256 = 0 values, which the empty payload has, so the result
  // is an empty cohort and not an error.
  auto empty = load_cohort(dir / "empty.npy");
  ASSERT_TRUE(empty.has_value()) << io_detail(empty);
  EXPECT_TRUE(empty->empty());
}

// 65535 x 32 x 4 = 8388480 bytes, and the 128 of the header bring it to 8388608. The extra byte in
// over.npy would also break the element size check, so the expected text shows that the cap is
// tested first.
TEST(CohortTest, SizeCapIsInclusive) {
  TempDir dir;
  // 128 header bytes + 65535 x 32 floats = exactly 8 MiB.
  run_numpy(dir, R"(
np.save(out + '/cap.npy', np.ones((65535, 32), '<f4'))
data = open(out + '/cap.npy', 'rb').read()
open(out + '/over.npy', 'wb').write(data + b'\0')
)");
  ASSERT_EQ(std::filesystem::file_size(dir / "cap.npy"), kMaxCohortBytes);
  auto cap = load_cohort(dir / "cap.npy");
  ASSERT_TRUE(cap.has_value()) << io_detail(cap);
  EXPECT_EQ(cap->size(), 65535u);
  EXPECT_EQ(io_detail(load_cohort(dir / "over.npy")), "npy file is 8388609 bytes; max is 8388608");
}

TEST(CohortTest, HeaderAndPayloadChecks) {
  TempDir dir;
  // Sixteen bytes make four <f4 values, just enough for a 2 x 2 shape.
  const std::string four_floats(16, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::string detail;  // empty: loads
  };
  // Most of these get past the earlier checks and fail at one. v2short has 11 bytes, enough for
  // version 1 but not for the 12 of version 2. nocolumns would pass the count check, as 3 * 0
  // matches its empty payload, and overflow has a product that does not fit in 64 bits. dquote
  // loads: double quotes, a plus sign and a trailing comma still give the shape [2, 2].
  const Case cases[] = {
      {"text.npy", "hello world, not numpy", "not an NPY file"},
      {"short.npy", std::string("\x93NUMPY\x01\x00", 8), "not an NPY file"},
      {"v2short.npy", std::string("\x93NUMPY\x02\x00\x10\x00", 10) + "x", "truncated NPY header"},
      {"cut.npy", npy_v1("{'descr': '<f4', 'shape': (2, 2), }", "").substr(0, 20),
       "truncated NPY header"},
      {"nodescr.npy", npy_v1("{'shape': (2, 2), }", four_floats), "no descr in NPY header"},
      {"noshape.npy", npy_v1("{'descr': '<f4', }", four_floats), "no shape in NPY header"},
      {"utf8.npy", npy_v1("{'descr': '<f4', 'shape': (2, 2), '\xff': 1}", four_floats),
       "non-utf8 NPY header"},
      {"odd.npy", npy_v1("{'descr': '<f4', 'shape': (2, 2), }", std::string(10, '\0')),
       "NPY payload of 10 bytes is not a multiple of the 4-byte element size (<f4)"},
      {"count.npy", npy_v1("{'descr': '<f4', 'shape': (3, 2), }", four_floats),
       "NPY payload holds 4 values but shape [3, 2] needs 6"},
      {"nocolumns.npy", npy_v1("{'descr': '<f4', 'shape': (3, 0), }", ""),
       "NPY shape [3, 0] has no columns"},
      {"overflow.npy",
       npy_v1("{'descr': '<f4', 'shape': (18446744073709551615, 2), }", four_floats),
       "NPY shape [18446744073709551615, 2] is too large"},
      {"dquote.npy",
       npy_v1("{\"descr\": \"<f4\", \"fortran_order\": False, \"shape\": (2, +2,), }", four_floats),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    auto got = load_cohort(dir / c.name);
    if (c.detail.empty()) {
      ASSERT_TRUE(got.has_value()) << io_detail(got);
      EXPECT_EQ(got->size(), 2u);
    } else {
      EXPECT_EQ(io_detail(got), c.detail);
    }
  }
}

// The text is the system's own for a missing file, passed on from the file size query, which comes
// before the file is opened.
TEST(CohortTest, MissingFileGivesTheSystemMessage) {
  TempDir dir;
  auto got = load_cohort(dir / "absent.npy");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(io_detail(got), "No such file or directory");
  EXPECT_EQ(got.error().get_if<CohortError::Io>()->path, (dir / "absent.npy").string());
}

}  // namespace
}  // namespace sentarill
