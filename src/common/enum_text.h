#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quorlen {

// Fixed texts of an enumeration whose enumerators run 0..N-1 in declaration
// order. Specialise with `static constexpr std::array<std::string_view, N> kTexts`
// and `static constexpr std::string_view kName` (the type's name).
template <typename E>
struct EnumTexts;

template <typename E>
concept TextEnum = requires {
  EnumTexts<E>::kTexts;
  EnumTexts<E>::kName;
};

template <TextEnum E>
constexpr std::string_view enum_text(E value) {
  return EnumTexts<E>::kTexts[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive match; no trimming.
template <TextEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::kTexts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace quorlen
