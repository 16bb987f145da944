// The program takes up a job queued in its data folder and speaks it with the
// system voice (build/say beside build/quorlen).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/testing/queued_speech.h"
#include "common/hashing.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/audio/test_oracles.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/database/database.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;

// Seeds a project and a queued job in the store of a temporary data home, then runs the real
// program on that home and polls the job's row until it ends. The store carries both the work and
// the result; the child's standard output serves only to hold the polling back until a first line
// or end of file. Once the child is stopped, the artifact row is checked against the wave file it
// names: path, size, hash, format and length.
TEST(SpeechEndToEnd, AQueuedJobBecomesASpokenWaveArtifact) {
  testing::TempDir home;
  const fs::path data_root = home.path() / "com.halvicor.quorlen/QuorlenData";
  fs::create_directories(data_root);
  {
    auto store = database::open_database(data_root / "quorlen.sqlite3");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(app::testing::execute_sql(
        *store,
        "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
        "VALUES ('p1', 'tts_document', 'Story', 'active', 'en-US', 1, 1)"));
  }
  {
    auto store = database::open_database(data_root / "quorlen.sqlite3");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(app::testing::enqueue_speech_job(
        *store, "job-1",
        app::testing::system_voice_request("p1", "Hello from the queue.",
                                           "macos-native-tts:English (America)")));
  }

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string bin = QUORLEN_BIN, serve = "--serve";
  std::string data_home = "XDG_DATA_HOME=" + home.path().string(), path = "PATH=/usr/bin:/bin";
  char* argv[] = {bin.data(), serve.data(), nullptr};
  // The child sees just these two variables, so its data home is the temporary one and not the
  // user's.
  char* envp[] = {data_home.data(), path.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, QUORLEN_BIN, &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The test must drop its own write end: if the child exits without printing a line, the read
  // below then meets end of file instead of blocking forever.
  close(out[1]);
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
  }

  // The job's end, read from the store the program writes.
  std::string status;
  {
    auto store = database::open_database(data_root / "quorlen.sqlite3");
    ASSERT_TRUE(store.has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock lasts for one query and is released at the end of this block, so it is not held
        // through the sleep.
        auto guard = database::lock_database(*store);
        ASSERT_TRUE(guard.has_value());
        auto read = (*guard)->query_one<std::string>("SELECT status FROM jobs WHERE id = 'job-1'");
        // A failed query or another status leaves this empty and the loop goes on; after 120
        // seconds an empty status fails the check below.
        if (read && (*read == "completed" || *read == "failed")) status = *read;
      }
      if (!status.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Stopped and reaped before the status is judged, because a failing ASSERT returns at once and
  // would leave the child running.
  kill(pid, SIGTERM);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  close(out[0]);
  ASSERT_EQ(status, "completed");

  auto store = database::open_database(data_root / "quorlen.sqlite3");
  ASSERT_TRUE(store.has_value());
  auto guard = database::lock_database(*store);
  ASSERT_TRUE(guard.has_value());
  auto row = (*guard)->prepare(
      "SELECT artifact_kind, relative_path, byte_size, sha256 FROM job_artifacts WHERE job_id = "
      "'job-1'");
  ASSERT_TRUE(row.has_value());
  // An error while stepping counts the same as no row.
  ASSERT_TRUE(row->step().value_or(false));
  auto columns = row->columns<std::string, std::string, std::int64_t, std::string>();
  ASSERT_TRUE(columns.has_value());
  const auto& [kind, relative, size, digest] = *columns;
  EXPECT_EQ(kind, "audio");
  EXPECT_EQ(relative, "projects/p1/generated/job-1.wav");
  const fs::path file = data_root / relative;
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(size, static_cast<std::int64_t>(bytes.str().size()));
  EXPECT_EQ(digest, sha256_hex(bytes.str()));
  EXPECT_TRUE(audio::validate_wav_file(file).has_value());
  EXPECT_EQ(audio::oracle::ffprobe_stream(file, "codec_name"), "pcm_s16le");
  EXPECT_GT(std::stod(audio::oracle::ffprobe_format(file, "duration")), 0.5);
}

}  // namespace
}  // namespace quorlen
