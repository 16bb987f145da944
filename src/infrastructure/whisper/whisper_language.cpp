/*
 * Cuts a locale to its leading part for whisper; without a separator substr receives npos and
 * keeps everything.
 */
#include "infrastructure/whisper/whisper_language.h"

namespace quorlen::whisper {

std::string locale_to_whisper_language(std::string_view locale) {
  std::string code(locale.substr(0, locale.find_first_of("-_")));
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code;
}

}  // namespace quorlen::whisper
