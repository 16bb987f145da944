/*
 * Replaces entry sources in UTF-8 text in a single pass from left to right. At each character the
 * entries are tried in the order given and the first match wins; its replacement is appended and
 * the scan jumps past the matched source, so replaced text is never matched again. The order
 * therefore matters, and longer sources must come first. ICU lower-casing is used only for
 * case-insensitive entries whose source is not ASCII.
 */
#include "infrastructure/database/pronunciation_rewrite.h"

#include <unicode/ucasemap.h>

#include <memory>
#include <vector>

namespace quorlen::database {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9), A9 & C0 gives 80, so only the
// second byte counts as one.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Counts code points by skipping continuation bytes, so "é" counts as 1 although it takes two
// bytes.
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if (!is_continuation(c)) ++count;
  }
  return count;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};
using CaseMap = std::unique_ptr<UCaseMap, CaseMapCloser>;

// Full lower-case mapping of the root locale (final sigma included).
class Lowerer {
 public:
  Lowerer() {
    UErrorCode status = U_ZERO_ERROR;
    map_.reset(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) map_.reset();
  }

  // The constructor cannot return an error, so this must be checked before lower() is called.
  bool ok() const { return map_ != nullptr; }

  bool lower(std::string_view text, std::string& out) {
    // Lower-casing can change the byte length, so the buffer starts out generous: 5 bytes of text
    // get 19.
    out.resize(text.size() * 3 + 4);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      int32_t length =
          ucasemap_utf8ToLower(map_.get(), out.data(), static_cast<int32_t>(out.size()),
                               text.data(), static_cast<int32_t>(text.size()), &status);
      // ICU reports the length it needs on overflow, so the second attempt runs with a buffer of
      // that size.
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (U_FAILURE(status)) return false;
      out.resize(static_cast<std::size_t>(length));
      return true;
    }
    return false;
  }

 private:
  CaseMap map_;
};

// Worked out once per entry so the scan does not repeat it at each position. The entry pointer
// refers to the caller's span and is used only during the call.
struct PreparedEntry {
  const PronunciationEntry* entry;
  bool ascii_source;
  std::string lowered_source;  // only for case-insensitive entries
  std::size_t replacement_chars;
};

}  // namespace

Result<std::string> rewrite_text(std::span<const PronunciationEntry> entries,
                                 std::string_view text) {
  if (text.empty()) return std::string();
  Lowerer lowerer;
  if (!lowerer.ok())
    return fail(make_error("pronunciation_rewrite_failed", "error.generic", false));

  std::vector<PreparedEntry> prepared;
  prepared.reserve(entries.size());
  for (const PronunciationEntry& entry : entries) {
    if (entry.source.empty()) continue;  // can never match a span of zero bytes
    PreparedEntry p{&entry, is_ascii(entry.source), {}, count_chars(entry.replacement)};
    if (!entry.case_sensitive && !p.ascii_source &&
        !lowerer.lower(entry.source, p.lowered_source)) {
      return fail(make_error("pronunciation_rewrite_failed", "error.generic", false));
    }
    prepared.push_back(std::move(p));
  }

  std::string out;
  std::size_t out_chars = 0;
  std::string lowered_span;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const PreparedEntry* match = nullptr;
    std::size_t lowered_length = 0;  // byte length of the span in lowered_span; 0: none
    bool lowered_ok = false;
    for (const PreparedEntry& p : prepared) {
      const std::string& source = p.entry->source;
      std::size_t length = source.size();
      // pos is below text.size() here, so the subtraction cannot wrap around.
      if (length > text.size() - pos) continue;
      std::size_t end = pos + length;
      // Skips a span that would end in the middle of a character.
      if (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) continue;
      std::string_view span = text.substr(pos, length);
      bool matched;
      if (p.entry->case_sensitive) {
        matched = span == source;
      } else if (p.ascii_source) {
        // A lower-cased span holding any non-ASCII character is either non-ASCII
        // or shorter than the span, so it cannot equal an ASCII source.
        matched = is_ascii(span);
        for (std::size_t i = 0; matched && i < length; ++i) {
          matched = ascii_lower(span[i]) == ascii_lower(source[i]);
        }
      } else {
        // Entries come longest first, so equal lengths at one position are neighbours.
        if (lowered_length != length) {
          lowered_ok = lowerer.lower(span, lowered_span);
          lowered_length = length;
        }
        matched = lowered_ok && lowered_span == p.lowered_source;
      }
      if (matched) {
        match = &p;
        break;
      }
    }
    if (match != nullptr) {
      out += match->entry->replacement;
      out_chars += match->replacement_chars;
      pos += match->entry->source.size();
    } else {
      // Nothing matched, so one whole character is copied, with all its continuation bytes.
      std::size_t next = pos + 1;
      while (next < text.size() && is_continuation(static_cast<unsigned char>(text[next]))) ++next;
      out.append(text.substr(pos, next - pos));
      out_chars += 1;
      pos = next;
    }
    // Checked after each step, so oversized output stops early. Reaching the limit exactly is
    // still allowed.
    if (out_chars > kMaxPronunciationOutputChars) {
      return fail(validation_error("pronunciation_output"));
    }
  }
  return out;
}

}  // namespace quorlen::database
