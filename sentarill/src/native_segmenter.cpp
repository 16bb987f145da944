/*
 * Finds speech segments by cutting audio into overlapping windows, running the segmentation
 * network over them and handing the per-window scores to a decoder. A plan made from the window
 * and processor counts picks one of three ways to run: serial batches, one block per thread, or a
 * shared queue of small blocks. All three use the same batch function and store results in slots
 * indexed by window, so the decoder gets its windows in time order whatever the threads did.
 * Failures travel as error values, and exceptions in workers are turned into such errors after the
 * threads are joined.
 */
#include "sentarill/native_segmenter.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "sentarill/kernels/powerset.h"
#include "sentarill/numeric.h"
#include "sentarill/processors.h"

namespace sentarill {
namespace {

// At 16000 samples a second this is 0.1 s.
constexpr std::size_t kMinSamples = 1600;
// Scores per frame, and so the stride used to cut the flat network output into windows.
constexpr std::size_t kClasses = 7;
// A lone thread runs the windows in batches of this many: one batch of an hour's windows
// would need gigabytes of activations.
constexpr std::size_t kSerialBatch = 16;

// Holds the windows in batch order, all with the same frame count.
struct BatchOutput {
  std::vector<std::vector<float>> windows;  // frames × 7 each
  std::size_t frames = 0;
};

using BatchResult = std::expected<BatchOutput, SegmentationError>;

}  // namespace

// Window starts are the multiples of hop below n, plus start 0 even when n is 0, so the result is
// never empty. With a hop of 32000, n = 160000 gives starts 0 to 128000. Windows near the end may
// reach past n, and the caller has to pad them.
std::vector<Window> window_schedule(std::size_t n, std::size_t win, std::size_t hop) {
  std::string text;
  if (win == 0) {
    text = "win must be > 0";
  } else if (hop == 0) {
    // A zero hop would keep the loop below at start 0 forever.
    text = "hop must be > 0";
  } else if (hop > win) {
    text = "hop (" + std::to_string(hop) + ") must be <= win (" + std::to_string(win) + ")";
  }
  if (!text.empty()) {
    // The geometry comes from the constructor: a bad one is a programming error.
    std::fprintf(stderr, "WindowIter::new: %s\n", text.c_str());
    std::abort();
  }
  std::vector<Window> out;
  for (std::size_t start = 0, i = 0; start == 0 || start < n; start += hop, ++i) {
    out.push_back({i, start});
  }
  return out;
}

// For 100 windows on 8 processors the share is 13, which makes 8 blocks, one for each thread. For
// 1800 windows the share is 225, above 16, so blocks of 4 are used; these are 450, far more than
// the threads, and go through the queue. Zero windows or one processor fall back to the serial
// plan.
WindowPlan plan_windows(std::size_t windows, std::size_t processors) {
  const std::size_t threads = std::min(windows, processors);
  if (threads < 2) return {1, kSerialBatch, false};
  const std::size_t per_thread = (windows + threads - 1) / threads;
  const std::size_t block = per_thread <= 16 ? per_thread : 4;
  const std::size_t blocks = (windows + block - 1) / block;
  // Fewer blocks than threads can come out: 9 windows on 8 processors have a share of 2 and make 5
  // blocks.
  if (blocks <= threads) return {threads, block, false};
  return {threads, 4, true};
}

std::expected<std::unique_ptr<NativeSegmenter>, SegmentationError> NativeSegmenter::load(
    const std::filesystem::path& model_path) {
  auto weights = kernels::load_segmentation_model(model_path);
  if (!weights) return std::unexpected(SegmentationError::model_io(model_path, weights.error()));
  return std::make_unique<NativeSegmenter>(std::move(*weights));
}

// Refuses short audio, runs every window by the chosen plan, checks that the slots are filled with
// equal shapes, then decodes. The first error found ends the call and no partial result is
// returned.
std::expected<std::vector<SpeechSegment>, SegmentationError> NativeSegmenter::segment(
    std::span<const float> samples) const {
  const std::size_t n = samples.size();
  if (n < kMinSamples) {
    return std::unexpected(SegmentationError::AudioTooShort{
        static_cast<float>(n) / static_cast<float>(sample_rate),
        static_cast<float>(kMinSamples) / static_cast<float>(sample_rate)});
  }
  // The product is truncated to whole samples. A zero, negative or NaN setting becomes 0, which
  // makes window_schedule abort.
  const std::size_t win = saturating_index(window_secs * static_cast<float>(sample_rate));
  const std::size_t hop = saturating_index(hop_secs * static_cast<float>(sample_rate));
  const std::vector<Window> windows = window_schedule(n, win, hop);

  // Runs count windows starting at index first. Worker threads call this at the same time, so it
  // writes only to its own locals and just reads the samples, the schedule and the weights.
  auto run_batch = [&](std::size_t first, std::size_t count) -> BatchResult {
    // The zero fill pads a window that runs past the end of the audio, since only the samples up
    // to n are copied over it.
    std::vector<float> buffer(count * win, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t start = windows[first + i].start;
      const std::size_t end = std::min(n, start + win);
      std::copy(samples.begin() + start, samples.begin() + end, buffer.begin() + i * win);
    }
    auto output = kernels::segmentation_forward(weights, buffer, count, win);
    if (!output) return std::unexpected(SegmentationError::from_kernel_error(output.error()));
    BatchOutput out;
    out.frames = output->frames;
    // The output is one flat array, with window i at i × per_window.
    const std::size_t per_window = output->frames * kClasses;
    for (std::size_t i = 0; i < count; ++i) {
      auto from = output->values.begin() + static_cast<std::ptrdiff_t>(i * per_window);
      out.windows.emplace_back(from, from + static_cast<std::ptrdiff_t>(per_window));
    }
    return out;
  };

  const WindowPlan plan = plan_windows(windows.size(), available_processors());
  // One slot per window; an empty one means that no result has arrived.
  std::vector<std::optional<std::vector<float>>> slots(windows.size());
  // Stays empty until the first block is placed, which then sets the count the others must match.
  std::optional<std::size_t> frames;
  // Blocks in window order: a differing frame count is a shape error.
  auto place = [&](std::size_t first,
                   BatchOutput& batch) -> std::expected<void, SegmentationError> {
    if (frames && *frames != batch.frames) {
      return std::unexpected(
          SegmentationError::InvalidOutputShape{{batch.windows.size(), batch.frames, kClasses}});
    }
    frames = batch.frames;
    for (std::size_t i = 0; i < batch.windows.size(); ++i)
      slots[first + i] = std::move(batch.windows[i]);
    return {};
  };

  if (plan.threads < 2) {
    for (std::size_t first = 0; first < windows.size(); first += plan.block) {
      // The last batch may be smaller: 40 windows run as 16, 16 and 8.
      auto batch = run_batch(first, std::min(plan.block, windows.size() - first));
      if (!batch) return std::unexpected(batch.error());
      if (auto placed = place(first, *batch); !placed) return std::unexpected(placed.error());
    }
  } else if (!plan.shared_queue) {
    const std::size_t blocks = (windows.size() + plan.block - 1) / plan.block;
    // Sized before any thread starts, so each thread writes its own element without a lock and
    // nothing is reallocated under it.
    std::vector<std::optional<BatchResult>> results(blocks);
    std::vector<std::thread> threads;
    for (std::size_t b = 0; b < blocks; ++b) {
      // b is captured by value because the loop changes it while the thread runs.
      threads.emplace_back([&, b] {
        try {
          const std::size_t first = b * plan.block;
          results[b] = run_batch(first, std::min(plan.block, windows.size() - first));
        } catch (...) {
          // An exception leaving a thread would end the process. The empty element marks the throw
          // instead, apart from an error that run_batch returned.
          results[b].reset();
        }
      });
    }
    // The results may be read only after this join, which also keeps the captured locals alive for
    // the threads.
    for (auto& t : threads) t.join();
    for (std::size_t b = 0; b < blocks; ++b) {
      if (!results[b]) {
        return std::unexpected(
            SegmentationError::InferenceFailed{b * plan.block, "native window worker panicked"});
      }
      if (!*results[b]) return std::unexpected(results[b]->error());
      if (auto placed = place(b * plan.block, **results[b]); !placed) {
        return std::unexpected(placed.error());
      }
    }
  } else {
    std::deque<std::size_t> queue;
    // Holds the first window of each block, so 10 windows in blocks of 4 queue 0, 4 and 8.
    for (std::size_t first = 0; first < windows.size(); first += plan.block) queue.push_back(first);
    std::mutex mutex;
    // Guarded by the mutex, like the queue. It stops the other workers from taking more blocks
    // once one has thrown.
    bool broken = false;
    // Each worker fills its own entry, so finished blocks need no lock.
    struct WorkerResult {
      bool panicked = false;
      std::optional<SegmentationError> error;
      std::vector<std::pair<std::size_t, BatchOutput>> blocks;
    };
    std::vector<WorkerResult> workers(plan.threads);
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < plan.threads; ++w) {
      threads.emplace_back([&, w] {
        try {
          for (;;) {
            std::size_t first;
            {
              // The lock covers only the taking of an index. Holding it during inference would
              // make the workers run one at a time.
              std::lock_guard lock(mutex);
              if (broken || queue.empty()) return;
              first = queue.front();
              queue.pop_front();
            }
            auto batch = run_batch(first, std::min(plan.block, windows.size() - first));
            if (!batch) {
              // Ends this worker only. The others go on with the queue, and the error is returned
              // after the join.
              workers[w].error = batch.error();
              return;
            }
            workers[w].blocks.emplace_back(first, std::move(*batch));
          }
        } catch (...) {
          // The lock taken in the loop was released as the exception left its scope, so locking
          // again here cannot deadlock.
          std::lock_guard lock(mutex);
          broken = true;
          workers[w].panicked = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& worker : workers) {
      if (worker.panicked) {
        return std::unexpected(
            SegmentationError::InferenceFailed{0, "native window worker panicked"});
      }
      if (worker.error) return std::unexpected(*worker.error);
      // A worker's blocks need not be neighbours, so first says which slots each block fills.
      for (auto& [first, batch] : worker.blocks) {
        if (auto placed = place(first, batch); !placed) return std::unexpected(placed.error());
      }
    }
    // An empty slot must be caught here, because the code below dereferences all of them.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) {
        return std::unexpected(
            SegmentationError::InferenceFailed{i, "native window worker dropped a pack"});
      }
    }
  }

  if (!frames || *frames == 0) {
    return std::unexpected(SegmentationError::InvalidOutputShape{{windows.size(), 0, kClasses}});
  }
  std::vector<WindowOutput> outputs;
  outputs.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (slots[i]->size() != *frames * kClasses) {
      return std::unexpected(SegmentationError::InvalidOutputShape{{slots[i]->size()}});
    }
    // The end time is that of the full window, so for a padded last window it lies past the end of
    // the audio.
    outputs.push_back(
        {std::move(*slots[i]), *frames,
         static_cast<float>(windows[i].start) / static_cast<float>(sample_rate),
         static_cast<float>(windows[i].start + win) / static_cast<float>(sample_rate)});
  }
  return decode_and_aggregate(local_speakers, binarize, min_segment_secs, outputs);
}

}  // namespace sentarill
