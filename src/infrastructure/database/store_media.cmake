# Pronunciations, engine profiles, artifacts and the transcription records.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(nlohmann_json 3.11 REQUIRED)

add_library(quorlen_store_media STATIC
  annotation_store.cpp
  artifact_store.cpp
  engine_profile_store.cpp
  pronunciation_rewrite.cpp
  pronunciation_store.cpp
  segment_store.cpp
  split_text.cpp
  stt_session_store.cpp
)
target_link_libraries(quorlen_store_media
  PUBLIC quorlen_store quorlen_database quorlen_bridge_records PkgConfig::ICU
  PRIVATE nlohmann_json::nlohmann_json)

quorlen_add_test(store_media_test
  SOURCES
    annotation_store_test.cpp
    artifact_store_test.cpp
    engine_profile_store_test.cpp
    pronunciation_rewrite_test.cpp
    pronunciation_store_test.cpp
    segment_store_test.cpp
    split_text_test.cpp
    stt_session_store_test.cpp
  LIBS quorlen_store_media)
