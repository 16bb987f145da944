#pragma once

#include <string>
#include <string_view>

namespace quorlen::whisper {

// whisper's language code of a locale: the text before the first "-" or "_"
// (all of it when there is neither), ASCII letters lower-cased, other bytes
// kept. "zh-CN" gives "zh"; "-en" gives the empty text.
std::string locale_to_whisper_language(std::string_view locale);

}  // namespace quorlen::whisper
