/*
 * Turns version text into SemVer values and puts two such values in order. The strict parser cuts
 * the text from the right: build metadata first, then the pre-release, then the three core
 * numbers, and one bad part refuses the whole text. The lenient entry point only rewrites its
 * input towards the strict form and hands it on, so both end in the same grammar. The comparison
 * relies on what parsing ensures, such as numeric identifiers without leading zeros.
 */
#include "infrastructure/update/semver.h"

#include <algorithm>
#include <charconv>

#include "infrastructure/provider/unicode_text.h"

namespace quorlen::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// The parts are views into text and must not outlive its buffer. Empty parts are kept, so "a..b"
// gives "a", "" and "b", and the callers can refuse it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // Overflow comes back through ec, so 18446744073709551616 is refused instead of wrapping to 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  for (std::string_view id : split_dots(text)) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return false;
    }
  }
  return true;
}

// Numeric identifiers (no leading zeros) by value, i.e. by length, then text.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger, so "11" orders after "2" with no
    // conversion and no limit on its digits.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a == b ? 0 : 1); }

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The "+" has to be cut before the "-" is looked for: in "1.0.0+x-y" the dash belongs to the
  // build metadata and starts no pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    for (std::string_view id : split_dots(pre)) version.pre_release.emplace_back(id);
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]);
  auto minor = parse_number(core[1]);
  auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  if (int c = compare_u64(a.major, b.major)) return c;
  if (int c = compare_u64(a.minor, b.minor)) return c;
  if (int c = compare_u64(a.patch, b.patch)) return c;
  // A version with a pre-release orders before the same version without one.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i])) return c;
  }
  // The shared identifiers are all equal here, so the shorter list comes first: "alpha" before
  // "alpha.1".
  if (int c = compare_u64(a.pre_release.size(), b.pre_release.size())) return c;
  if (a.build.has_value() != b.build.has_value()) return a.build ? 1 : -1;
  if (!a.build) return 0;
  const int c = a.build->compare(*b.build);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

std::optional<SemVer> parse_update_version(std::string_view text) {
  text = provider::trim_white_space(text);
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  // The core ends at whichever sign comes first, so dots after it are not counted: "1.2+build.7"
  // has one core dot and becomes "1.2.0+build.7".
  const std::size_t suffix = text.find_first_of("+-");
  std::string core(text.substr(0, suffix));
  const std::string_view rest =
      suffix == std::string_view::npos ? std::string_view() : text.substr(suffix);
  if (std::count(core.begin(), core.end(), '.') == 1) core += ".0";
  return parse_semver(core + std::string(rest));
}

}  // namespace quorlen::update
