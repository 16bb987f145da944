/*
 * Decides whether a requested local file may be served. The data folder and the request are both
 * canonicalised, the request is reduced to a path relative to the folder, and that path is split
 * at slashes and matched recursively against the denied and allowed patterns. The target's file
 * type is looked up only after that, so a path the patterns refuse gets the same answer whether or
 * not it exists.
 */
#include "platform/shell/asset_scope.h"

#include <span>
#include <system_error>

namespace quorlen::shell {

namespace {

constexpr std::string_view kAppDataPrefix = "$APPDATA/";

std::vector<std::string_view> split_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    // Empty parts are dropped, so "a//b/" gives "a" and "b", and empty text gives no parts;
    // parts_match relies on this when it reads the first character of a part.
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// `*` within one part; a leading dot must be matched by a literal dot.
bool part_matches(std::string_view pattern, std::string_view part) {
  if (!part.empty() && part.front() == '.' && (pattern.empty() || pattern.front() != '.')) {
    return false;
  }
  // star remembers the last `*` and mark where its run ends. On a mismatch the run grows by one
  // character and matching resumes just after the star. With "*.wav" on "a.b.wav", the dot at
  // index 1 is tried first, "w" fails against "b", and the match succeeds from the dot at index 3.
  size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < part.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == part[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool parts_match(std::span<const std::string_view> pattern,
                 std::span<const std::string_view> path) {
  if (pattern.empty()) return path.empty();
  if (pattern.front() == "**") {
    // zero parts, or one more non-hidden part
    if (parts_match(pattern.subspan(1), path)) return true;
    return !path.empty() && path.front().front() != '.' && parts_match(pattern, path.subspan(1));
  }
  return !path.empty() && part_matches(pattern.front(), path.front()) &&
         parts_match(pattern.subspan(1), path.subspan(1));
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view relative) {
  for (const std::string& pattern : patterns) {
    std::string_view p = pattern;
    if (p.substr(0, kAppDataPrefix.size()) != kAppDataPrefix) continue;
    if (scope_pattern_matches(p.substr(kAppDataPrefix.size()), relative)) return true;
  }
  return false;
}

}  // namespace

bool scope_pattern_matches(std::string_view pattern, std::string_view relative_path) {
  std::vector<std::string_view> pattern_parts = split_parts(pattern);
  std::vector<std::string_view> path_parts = split_parts(relative_path);
  return parts_match(pattern_parts, path_parts);
}

AssetScope::AssetScope(std::filesystem::path app_data_dir, std::vector<std::string> allowed,
                       std::vector<std::string> denied)
    : app_data_dir_(std::move(app_data_dir)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)) {}

AssetScope::Decision AssetScope::check(std::string_view requested) const {
  namespace fs = std::filesystem;
  const Decision forbidden{Verdict::forbidden, {}};
  fs::path path(requested);
  if (requested.empty() || !path.is_absolute()) return forbidden;

  std::error_code ec;
  fs::path base = fs::weakly_canonical(app_data_dir_, ec);
  if (ec) return forbidden;
  // Resolves every symbolic link of the existing prefix and drops "." and "..".
  fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return forbidden;

  auto b = base.begin();
  auto t = target.begin();
  // Compares whole components, so "/data/app2" is not taken as lying under "/data/app".
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *t != *b) return forbidden;
  }
  std::string relative;
  for (; t != target.end(); ++t) {
    if (!relative.empty()) relative += '/';
    relative += t->string();
  }
  if (relative.empty()) return forbidden;
  if (any_matches(denied_, relative) || !any_matches(allowed_, relative)) return forbidden;

  fs::file_status status = fs::status(target, ec);
  // status follows links and symlink_status does not: a target that is itself a link leading
  // nowhere is forbidden, not missing.
  if (ec || !fs::exists(status)) {
    return fs::exists(fs::symlink_status(target, ec)) ? forbidden : Decision{Verdict::missing, {}};
  }
  if (!fs::is_regular_file(status)) return forbidden;
  return {Verdict::serve, target};
}

}  // namespace quorlen::shell
