#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorlen::whisper {

// One whisper model the program can download and run. Catalogue entries are
// fixed; nothing changes them at run time.
struct SttModel {
  std::string id;                // in commands, the marker and engine ids ("whisper.cpp:<id>")
  std::string file_name;         // inside the models folder
  std::string url;               // https; its last path segment is file_name
  std::string sha256;            // of the complete file: 64 lower-case hexadecimal digits
  std::uint64_t size_bytes = 0;  // of the complete file
  bool multilingual = false;     // false: English only

  bool operator==(const SttModel&) const = default;
};

// The three models in catalogue order, which is the order of every list and
// every lookup.
using SttCatalog = std::array<SttModel, 3>;

// The built-in catalogue.
const SttCatalog& default_stt_catalog();

// The host of the catalogue's download addresses, and the short domain its
// redirects lead to for file content; a download follows redirects only to
// these (and subdomains of the second).
inline constexpr std::string_view kModelHost = "huggingface.co";
inline constexpr std::string_view kModelContentDomain = "hf.co";

}  // namespace quorlen::whisper
