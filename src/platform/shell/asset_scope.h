#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::shell {

// Which local files the page may load through the asset protocol. Patterns begin with
// "$APPDATA/", which stands for the application-data folder and is matched literally after
// canonicalisation; the rest is matched part by part: `*` is any run of characters within
// one part, `**` any number of whole parts, and no wildcard matches a part that begins
// with a dot.
class AssetScope {
 public:
  enum class Verdict { serve, forbidden, missing };

  AssetScope(std::filesystem::path app_data_dir, std::vector<std::string> allowed,
             std::vector<std::string> denied);

  struct Decision {
    Verdict verdict;
    std::filesystem::path file;  // the canonical path, when served
  };

  // Canonicalises requested (which must be absolute) and decides. A denied pattern wins
  // over an allowed one; a path inside the scope that names no regular file is missing
  // when nothing exists there, forbidden otherwise.
  Decision check(std::string_view requested) const;

 private:
  std::filesystem::path app_data_dir_;
  std::vector<std::string> allowed_;
  std::vector<std::string> denied_;
};

// Matches relative path parts against a relative pattern by the rules above.
bool scope_pattern_matches(std::string_view pattern, std::string_view relative_path);

}  // namespace quorlen::shell
