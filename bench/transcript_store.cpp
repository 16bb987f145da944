// One page of a long transcript: list_transcript_segments (limit 250 after
// position 50,000, JSON answer included) against the same SELECT prepared and
// stepped by the SQLite C interface with its twelve columns read, on one
// session of 100,000 segments of 80 characters. 51 runs each, the two taking
// turns to go first; medians of wall and processor time. Last line:
// "ratio <ours / bare>" of the wall medians.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "infrastructure/database/database.h"
#include "ipc/stt/transcript_workspace.h"
#include "transcript_seed.h"

using namespace quorlen;

namespace {

constexpr int kSegments = 100'000;
constexpr int kRuns = 51;
// Half the session lies before this position, so the page starts deep in the transcript rather
// than at its first rows.
constexpr std::int64_t kAfter = 50'000;
constexpr int kLimit = 250;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "transcript_store: %s failed\n", what);
    std::exit(1);
  }
}

// The same page through the C interface: prepare, bind, step, read each column.
std::size_t bare_page(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  // The length goes to prepare along with the pointer, so the view need not end in a zero byte.
  const std::string_view sql = ipc::kTranscriptPageSql;
  check(
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) == SQLITE_OK,
      "bare prepare");
  // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds here because a string
  // literal outlives the statement.
  sqlite3_bind_text(stmt, 1, "s1", -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 2, kAfter);
  // Binds 251, one more than the page size of 250.
  sqlite3_bind_int64(stmt, 3, kLimit + 1);
  // Text lengths and numeric values are added alike, so the total is a checksum that uses every
  // column read, not a size.
  std::size_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c : {0, 1, 5, 6, 8}) {
      // The text is fetched before its length, so that sqlite3_column_bytes reports the size of
      // that same UTF-8 form; a NULL column counts as 0.
      const unsigned char* text = sqlite3_column_text(stmt, c);
      bytes += text != nullptr ? static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)) : 0;
    }
    for (int c : {2, 3, 4, 9, 10, 11})
      bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, c));
    // The cast drops the fraction, so 0.875 adds 0 although the column is still read.
    bytes += static_cast<std::size_t>(sqlite3_column_double(stmt, 7));
  }
  sqlite3_finalize(stmt);
  return bytes;
}

}  // namespace

int main() {
  bench::ScratchDir dir;
  const std::filesystem::path data_root = dir.path() / "QuorlenData";
  std::filesystem::create_directories(data_root);
  auto database = database::open_database(application::database_path_in(data_root));
  check(database.has_value(), "open");
  // The state takes over the open database here, so everything after this line reaches it through
  // state.
  application::AppState state(data_root, application::database_path_in(data_root),
                              std::move(*database));
  bench::seed_transcript(state.database_handle, kSegments);

  // The id has to match the session that seed_transcript inserts.
  const TranscriptPageRequest request{"s1", kAfter, kLimit};
  std::size_t answer_bytes = 0;
  std::size_t sink = 0;
  const auto ours_run = [&] {
    auto page = ipc::list_transcript_segments(state, request);
    check(page.has_value(), "list_transcript_segments");
    answer_bytes = page->size();
  };
  // Locking is part of the timed call, and the guard is held until bare_page has finalized its
  // statement.
  const auto bare_run = [&] {
    auto guard = database::lock_database(state.database_handle);
    check(guard.has_value(), "lock");
    sink += bare_page((*guard)->raw());
  };
  std::vector<double> ours_wall, ours_cpu, bare_wall, bare_cpu;
  for (int run = 0; run < kRuns; ++run) {
    const auto time_ours = [&] {
      const bench::Timing t = bench::time_call(ours_run);
      ours_wall.push_back(t.wall);
      ours_cpu.push_back(t.cpu);
    };
    const auto time_bare = [&] {
      const bench::Timing t = bench::time_call(bare_run);
      bare_wall.push_back(t.wall);
      bare_cpu.push_back(t.cpu);
    };
    bench::run_in_turn(run, time_ours, time_bare);
  }

  // Takes seconds and gives milliseconds; v must not be empty, because the smallest and largest
  // elements are dereferenced.
  const auto range = [](const std::vector<double>& v) {
    return std::make_pair(*std::min_element(v.begin(), v.end()) * 1000,
                          *std::max_element(v.begin(), v.end()) * 1000);
  };
  // answer_bytes is the size from the latest run, while sink has grown over all the bare runs and
  // is cut to its last three digits.
  std::printf("segments %d, page %d after position %lld, answer %zu bytes (checksum %zu)\n",
              kSegments, kLimit, static_cast<long long>(kAfter), answer_bytes, sink % 1000);
  const auto [ours_lo, ours_hi] = range(ours_wall);
  const auto [bare_lo, bare_hi] = range(bare_wall);
  std::printf("list_transcript_segments %.3f ms wall (range %.3f-%.3f), %.3f ms processor\n",
              bench::median(ours_wall) * 1000, ours_lo, ours_hi, bench::median(ours_cpu) * 1000);
  std::printf("bare select %.3f ms wall (range %.3f-%.3f), %.3f ms processor\n",
              bench::median(bare_wall) * 1000, bare_lo, bare_hi, bench::median(bare_cpu) * 1000);
  std::printf("processor ratio %.3f\n", bench::median(ours_cpu) / bench::median(bare_cpu));
  // Divides the two medians rather than taking the median of per-run ratios: 1.2 ms against 1.0 ms
  // prints 1.200.
  std::printf("ratio %.3f\n", bench::median(ours_wall) / bench::median(bare_wall));
  return 0;
}
