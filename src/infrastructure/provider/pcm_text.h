#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlen::provider {

// How many leading bytes of a raw PCM answer are looked at for text.
inline constexpr std::size_t kTextLead = 512;

// Whether lead, the first bytes of an answer that should be raw 16-bit PCM,
// is text instead: a page, a JSON document or words, in UTF-8, Latin-1 or
// Windows-1252, or UTF-16 or UTF-32 with or without a byte-order mark, words
// followed by a page included. Quiet, loud, offset or noisy sound, read as
// any of these, is no text.
bool begins_as_text(std::span<const std::uint8_t> lead);

}  // namespace quorlen::provider
