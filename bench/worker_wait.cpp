// The job worker's cost around the system voice: 20 queued system-voice jobs of
// 200 words each, run by the job worker (a store in a scratch folder, build/say
// as the program runs it), against a shell loop running build/say with the same
// arguments on the same 20 texts (their input files written untimed). Six runs
// each, the two taking turns to go first; medians of wall time, of this
// process's processor time and of its children's (say, and the shell). Last
// line: "ratio <worker / shell loop>" of the wall medians.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/testing/manual_app_handle.h"
#include "app/testing/queued_speech.h"
#include "bench_util.h"
#include "infrastructure/database/database.h"
#include "infrastructure/provider/system_voice.h"
#include "ipc/job_worker.h"

using namespace quorlen;
namespace fs = std::filesystem;

namespace {

constexpr int kJobs = 20;
constexpr int kWords = 200;
constexpr int kRuns = 6;
// The space and parentheses are why the shell loop puts this name in single quotes.
constexpr const char* kVoice = "English (America)";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "worker_wait: %s failed\n", what);
    std::exit(1);
  }
}

// kWords words of plain English from a fixed seed, a full stop every twelve.
std::string story(bench::Noise& noise) {
  static const char* const kWordList[] = {
      "the",    "river",  "morning", "quiet", "station", "carried", "letters", "across",
      "a",      "bright", "field",   "where", "old",     "friends", "waited",  "for",
      "summer", "rain",   "and",     "long",  "roads",   "turned",  "toward",  "home"};
  constexpr int kListed = sizeof kWordList / sizeof kWordList[0];
  std::string text;
  for (int w = 0; w < kWords; ++w) {
    // Maps a sample between -1 and 1 onto the list: 0 gives 12, the word "old". A sample of
    // exactly 1 would give 24, one past the end, and the remainder brings it back to 0.
    const int pick = static_cast<int>((noise.next() + 1.0f) / 2.0f * kListed) % kListed;
    std::string word = kWordList[pick];
    // Words 0, 12, 24 and so on open a sentence; the arithmetic relies on each listed word
    // starting with a lower-case ASCII letter.
    if (w % 12 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (!text.empty()) text += ' ';
    text += word;
    // 200 words make 16 sentences of twelve and a last one of eight, which the second condition
    // closes.
    if (w % 12 == 11 || w == kWords - 1) text += '.';
  }
  return text;
}

// Run 2, job 5 gives "job-2-5". The run number keeps ids unique across runs, and both the
// completion count and the name of the spoken file are built on this form.
std::string job_id(int run, int job) {
  return "job-" + std::to_string(run) + "-" + std::to_string(job);
}

// One side's timings, with the same index in each vector belonging to the same run.
struct Side {
  std::vector<double> wall, cpu, children;
  void add(const bench::Timing& t) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
    children.push_back(t.children);
  }
};

}  // namespace

int main() {
  bench::ScratchDir dir;
  const fs::path data_root = dir.path() / "QuorlenData";
  const fs::path shell_dir = dir.path() / "shell";
  fs::create_directories(data_root);
  fs::create_directories(shell_dir);
  auto database = database::open_database(application::database_path_in(data_root));
  check(database.has_value(), "open");
  auto state = std::make_shared<application::AppState>(
      data_root, application::database_path_in(data_root), std::move(*database));
  // The shell loop is given the same SAY_BIN, so both sides start the same tool.
  state->say_tool = SAY_BIN;
  // The queued requests name this project, and its id is also the folder under projects where the
  // spoken files are looked for.
  check(app::testing::execute_sql(
            state->database_handle,
            "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
            "VALUES ('p1', 'tts_document', 'Story', 'active', 'en-US', 1, 1)")
            .has_value(),
        "seed project");
  auto app = std::make_shared<app::testing::ManualAppHandle>(state);

  // The fixed seed repeats the same texts each time the program runs, while the generator's state
  // carries on from one story to the next within it.
  bench::Noise noise(42);
  std::vector<std::string> texts;
  for (int i = 0; i < kJobs; ++i) {
    texts.push_back(story(noise));
    // The temporary stream closes at the end of the statement, so each input file is complete
    // before the shell loop reads it.
    std::ofstream(shell_dir / ("in-" + std::to_string(i) + ".txt"), std::ios::binary)
        << texts.back();
  }
  const std::string rate = provider::say_rate_wpm(1.0f);
  // The worker's argument list (run_say), one text after another.
  const std::string loop =
      "i=0; while [ $i -lt " + std::to_string(kJobs) + " ]; do \"$1\" -v '" + kVoice + "' -r " +
      rate + " --file-format WAVE -o \"$2/out-$i.wav\" -f \"$2/in-$i.txt\" || exit 1; " +
      "i=$((i + 1)); done";

  Side worker, shell;
  const fs::path generated = data_root / "projects/p1/generated";
  std::uintmax_t worker_bytes = 0, shell_bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Jobs are queued before either side is timed, so the worker's figure leaves out the cost of
    // enqueueing.
    for (int i = 0; i < kJobs; ++i) {
      check(app::testing::enqueue_speech_job(
                state->database_handle, job_id(run, i),
                app::testing::system_voice_request("p1", texts[i],
                                                   std::string("macos-native-tts:") + kVoice))
                .has_value(),
            "enqueue");
    }
    const auto time_worker = [&] {
      // Both calls are timed together. The count below requires all 20 jobs to be completed by the
      // time run_queued returns.
      worker.add(bench::time_call([&] {
        ipc::ensure_job_worker(app);
        app->run_queued();
      }));
      auto guard = database::lock_database(state->database_handle);
      check(guard.has_value(), "lock");
      // Rows of earlier runs are not deleted here, so the pattern picks out this run. The dash
      // after the number matters: 'job-1-%' does not match "job-10-3".
      auto done = (*guard)->query_one<std::int64_t>(
          "SELECT count(*) FROM jobs WHERE status = 'completed' AND id LIKE 'job-" +
          std::to_string(run) + "-%'");
      check(done.has_value() && *done == kJobs, "every job completing");
    };
    const auto time_shell = [&] {
      int status = -1;
      shell.add(bench::time_call([&] {
        // The argument after the script becomes $0, so "sh" fills that place and SAY_BIN and the
        // folder arrive as $1 and $2. A failing say makes the loop exit with 1, which the check
        // below turns into a stop.
        status = bench::run_quietly({"/bin/sh", "-c", loop, "sh", SAY_BIN, shell_dir.string()});
      }));
      check(status == 0, "the shell loop");
    };
    bench::run_in_turn(run, time_worker, time_shell);
    // The "first" label repeats the even and odd rule of run_in_turn and has to change along with
    // it.
    std::printf(
        "run %d (%s first): worker %.3f s (cpu %.3f s, children %.3f s); "
        "shell loop %.3f s (cpu %.3f s, children %.3f s)\n",
        run + 1, run % 2 == 0 ? "worker" : "shell", worker.wall.back(), worker.cpu.back(),
        worker.children.back(), shell.wall.back(), shell.cpu.back(), shell.children.back());
    // Output to a pipe or file is block buffered, so without the flush a finished run's line could
    // stay unseen until much later.
    std::fflush(stdout);
    // The totals start again for each run, so the sizes printed at the end are those of the last
    // one.
    worker_bytes = shell_bytes = 0;
    for (int i = 0; i < kJobs; ++i) {
      // file_size throws when the file is missing, so a job without audio ends the program. The
      // worker's files have new names in each run and are removed, while the shell loop uses its
      // out files again.
      const fs::path spoken = generated / (job_id(run, i) + ".wav");
      worker_bytes += fs::file_size(spoken);
      fs::remove(spoken);
      shell_bytes += fs::file_size(shell_dir / ("out-" + std::to_string(i) + ".wav"));
    }
  }

  // Stays in seconds; v must hold at least one run, since both results are dereferenced.
  const auto range = [](const std::vector<double>& v) {
    return std::make_pair(*std::min_element(v.begin(), v.end()),
                          *std::max_element(v.begin(), v.end()));
  };
  std::printf("jobs %d of %d words, audio %ju bytes (worker) and %ju bytes (shell loop)\n", kJobs,
              kWords, worker_bytes, shell_bytes);
  // The pairs hold pointers, so the vectors of timings are not copied into the list.
  for (const auto& [label, side] : {std::pair<const char*, const Side*>{"worker", &worker},
                                    std::pair<const char*, const Side*>{"shell loop", &shell}}) {
    const auto [lo, hi] = range(side->wall);
    std::printf("%s %.3f s wall (range %.3f-%.3f), %.3f s processor, %.3f s children\n", label,
                bench::median(side->wall), lo, hi, bench::median(side->cpu),
                bench::median(side->children));
  }
  // A worker median of 11 s against 10 s for the shell loop prints 1.100; above 1 the worker is
  // slower.
  std::printf("ratio %.3f\n", bench::median(worker.wall) / bench::median(shell.wall));
  return 0;
}
