// What the start's look at the store costs: inspect_store on a store that
// ended cleanly (its owner read) and on one whose last run did not (a "-wal"
// left, so every page is checked), against reading the store file's bytes
// once, on stores of 100,000 and 1,000,000 transcript segments of 80
// characters. 11 runs each, the three taking turns; medians of wall time.
// Last line per size: "ratio <unclean inspection / file read>".
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "infrastructure/database/database.h"
#include "transcript_seed.h"

using namespace quorlen;

namespace {

constexpr int kRuns = 11;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store_check: %s failed\n", what);
    std::exit(1);
  }
}

void seed(const std::filesystem::path& path, int segments) {
  auto db = database::open_database(path);
  check(db.has_value(), "open");
  bench::seed_transcript(*db, segments);
}

std::size_t read_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open store file");
  std::vector<char> block(1 << 20);
  std::size_t total = 0;
  for (ssize_t got; (got = ::read(fd, block.data(), block.size())) > 0;) {
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return total;
}

}  // namespace

int main() {
  for (const int segments : {100'000, 1'000'000}) {
    bench::ScratchDir dir;
    const std::filesystem::path store = dir.path() / "quorlen.sqlite3";
    seed(store, segments);
    const std::filesystem::path log = store.string() + "-wal";
    std::vector<double> clean, unclean, file;
    std::size_t size = 0;
    for (int run = 0; run < kRuns; ++run) {
      const std::array<std::function<void()>, 3> steps = {
          [&] {
            clean.push_back(bench::time_seconds([&] {
              check(database::inspect_store(store).refusal.empty(), "clean inspection");
            }));
          },
          [&] {
            {
              std::FILE* made = std::fopen(log.c_str(), "w");
              check(made != nullptr, "log");
              std::fclose(made);
            }
            unclean.push_back(bench::time_seconds([&] {
              check(database::inspect_store(store).refusal.empty(), "unclean inspection");
            }));
            std::filesystem::remove(log);
          },
          [&] { file.push_back(bench::time_seconds([&] { size = read_bytes(store); })); },
      };
      for (std::size_t i = 0; i < steps.size(); ++i) steps[(i + run) % steps.size()]();
    }
    std::printf("segments %d, store %zu bytes\n", segments, size);
    std::printf("inspection, clean end %.3f ms\n", bench::median(clean) * 1000);
    std::printf("inspection, unclean end (quick check) %.3f ms\n", bench::median(unclean) * 1000);
    std::printf("reading the store file once %.3f ms\n", bench::median(file) * 1000);
    std::printf("ratio %.2f\n", bench::median(unclean) / bench::median(file));
  }
  return 0;
}
