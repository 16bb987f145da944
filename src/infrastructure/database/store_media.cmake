# Pronunciations, engine profiles, artifacts and the transcription records.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)

add_library(quorlen_store_media STATIC
  pronunciation_rewrite.cpp
  split_text.cpp
)
target_link_libraries(quorlen_store_media PUBLIC quorlen_common PkgConfig::ICU)

quorlen_add_test(store_media_text_test
  SOURCES pronunciation_rewrite_test.cpp split_text_test.cpp
  LIBS quorlen_store_media)
