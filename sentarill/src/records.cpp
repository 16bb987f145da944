/*
 * Formats a speaker number as a label with at least two digits: 3 gives SPEAKER_03.
 */
#include "sentarill/records.h"

#include <cstdio>

namespace sentarill {

std::string speaker_label(std::uint32_t speaker) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "SPEAKER_%02u", static_cast<unsigned>(speaker));
  return buffer;
}

}  // namespace sentarill
