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
  auto guard = database::lock_database(*db);
  check(guard.has_value(), "lock");
  database::Connection& conn = **guard;
  check(conn.execute_batch(
                "INSERT INTO projects(id, project_type, title, status, locale, created_at, "
                "updated_at) VALUES ('p1', 'stt_import', 'Bench', 'active', 'en', 1, 1);"
                "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
                "raw_recording_enabled, created_at, updated_at) VALUES ('s1', 'p1', 'import', "
                "'en', 'completed', 0, 1, 1);")
            .has_value(),
        "seed session");
  auto tx = database::begin_transaction(conn);
  check(tx.has_value(), "begin");
  auto stmt = conn.prepare(
      "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
      "original_text, edited_text, confidence, speaker_label) "
      "VALUES (?1, 's1', ?2, ?3, ?4, ?5, ?5, 0.875, 'Speaker 1')");
  check(stmt.has_value(), "prepare insert");
  for (int i = 0; i < segments; ++i) {
    std::string text = "segment " + std::to_string(i) + " ";
    while (text.size() < 80) text += static_cast<char>('a' + text.size() % 26);
    stmt->reset();
    stmt->bind(1, "seg-" + std::to_string(i))
        .bind(2, std::int64_t{i})
        .bind(3, std::int64_t{i} * 1000)
        .bind(4, std::int64_t{i} * 1000 + 900)
        .bind(5, text);
    check(stmt->run().has_value(), "insert");
  }
  check(tx->commit().has_value(), "commit");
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
