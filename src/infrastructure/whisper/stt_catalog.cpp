/*
 * Holds the built-in model list; each download address is the folder address followed by the file
 * name.
 */
#include "infrastructure/whisper/stt_catalog.h"

namespace quorlen::whisper {
namespace {

constexpr std::string_view kModelFolderUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

SttModel entry(std::string id, std::string file_name, std::string sha256, std::uint64_t size,
               bool multilingual) {
  // Must come before the return, which moves file_name away.
  std::string url = std::string(kModelFolderUrl) + file_name;
  return SttModel{std::move(id), std::move(file_name), std::move(url), std::move(sha256),
                  size,          multilingual};
}

}  // namespace

const SttCatalog& default_stt_catalog() {
  // Built once, at the first call, even when several threads arrive together; callers share this
  // one object, so references to it stay valid.
  static const SttCatalog catalog{
      entry("base-en-q5", "ggml-base.en-q5_1.bin",
            "4baf70dd0d7c4247ba2b81fafd9c01005ac77c2f9ef064e00dcf195d0e2fdd2f", 59721011, false),
      entry("small-multilingual-q5", "ggml-small-q5_1.bin",
            "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb", 190085487, true),
      entry("medium-multilingual-q5", "ggml-medium-q5_0.bin",
            "19fea4b380c3a618ec4723c3eef2eb785ffba0d0538cf43f8f235e7b3b34220f", 539212467, true),
  };
  return catalog;
}

}  // namespace quorlen::whisper
