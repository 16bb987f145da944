/*
 * Compares the header packets byte by byte with hand-written expectations, covering empty, plain
 * and multi-byte text.
 */
#include "infrastructure/audio/opus_headers.h"

#include <gtest/gtest.h>

namespace quorlen::audio {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes magic() { return {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'}; }

TEST(OpusTagsPacket, EmptyVendorIsSixteenBytes) {
  Bytes expected = magic();
  // After the magic come a zero vendor length and a zero comment count, four bytes each.
  expected.resize(16, 0);
  EXPECT_EQ(build_opus_tags({}), expected);
}

TEST(OpusTagsPacket, VendorAndCommentsAreLengthPrefixedInBytes) {
  Bytes fifteen = build_opus_tags({"fifteen bytes!!", {}});
  // The 16 fixed bytes plus 15 of vendor text; the length sits at offset 8 and the comment count
  // in the last four bytes.
  ASSERT_EQ(fifteen.size(), 31u);
  EXPECT_EQ(Bytes(fifteen.begin() + 8, fifteen.begin() + 12), (Bytes{0x0F, 0, 0, 0}));
  EXPECT_EQ(Bytes(fifteen.end() - 4, fifteen.end()), (Bytes{0, 0, 0, 0}));

  // "é" and "语" are two and three bytes.
  Bytes utf8 = build_opus_tags({"\xC3\xA9\xE8\xAF\xAD", {}});
  ASSERT_EQ(utf8.size(), 21u);
  EXPECT_EQ(utf8[8], 5);

  Bytes two = build_opus_tags({"v", {"A=1", "TITLE=xy"}});
  Bytes expected = magic();
  // The bytes up to the second comment's length: vendor length 1, two comments, then 3 bytes for
  // the first and 8 for the second.
  for (uint8_t b : Bytes{1, 0, 0, 0, 'v', 2, 0, 0, 0, 3, 0, 0, 0, 'A', '=', '1', 8, 0, 0, 0}) {
    expected.push_back(b);
  }
  for (char c : std::string("TITLE=xy")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(two, expected);
}

TEST(OpusTagsPacket, VendorNamesTheLinkedLibrary) {
  const std::string vendor = opus_vendor_string();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(vendor.rfind("libopus ", 0), 0u);
  Bytes packet = build_opus_tags({vendor, {}});
  EXPECT_EQ(packet.size(), 16 + vendor.size());
}

TEST(OpusHeadPacket, NineteenBytesForFamilyZero) {
  Bytes expected = {'O',  'p',  'u',  's',  'H',  'e',  'a', 'd', 1, 2,
                    0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0,   0,   0};
  EXPECT_EQ(build_opus_head(2, 312), expected);
}

}  // namespace
}  // namespace quorlen::audio
