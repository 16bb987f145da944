// make_whisper_model OUT [--multilingual] [--layers N] [--state N] [--heads N] [--seed N]
// Writes a random-weight ggml whisper model (the tests' tiny shape by default).
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "whisper_model.h"

namespace {

// The whole text must be a number: for "12x" from_chars stops at the x, so the end check fails.
// Overflow sets ec, and an empty text fails too.
bool parse(std::string_view text, auto& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

int usage() {
  std::fputs(
      "usage: make_whisper_model OUT [--multilingual] [--layers N] [--state N] [--heads N] "
      "[--seed N]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using quorlen::testmodels::WhisperModelShape;
  // The output path must come first, so a leading dash there is read as a misplaced flag, not a
  // file name.
  if (argc < 2 || argv[1][0] == '-') return usage();
  WhisperModelShape shape = quorlen::testmodels::kTinyWhisperShape;
  std::uint64_t seed = 1;
  for (int i = 2; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--multilingual") {
      shape.multilingual = true;
      continue;
    }
    // Every flag but --multilingual takes a value, so one in last place is a usage error.
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    bool ok = flag == "--layers"  ? parse(value, shape.n_layer)
              : flag == "--state" ? parse(value, shape.n_state)
              : flag == "--heads" ? parse(value, shape.n_head)
              : flag == "--seed"  ? parse(value, seed)
                                  : false;
    if (!ok) return usage();
  }
  // Ranges are checked in here, not while parsing: --layers 5 parses, then exits with 1, not 2.
  auto written = quorlen::testmodels::write_whisper_model(argv[1], shape, seed);
  if (!written) {
    std::fprintf(stderr, "make_whisper_model: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
