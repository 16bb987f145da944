/*
 * Turns audio clips into 256-value embeddings by computing filterbank features and running a
 * network on them. NativeEmbedder::load reads the model and builds the Fbank, and embed handles
 * one clip on the calling thread. embed_batch groups clips with equal frame counts into jobs,
 * which worker threads take from a shared list under a mutex. Results carry their clip's index, so
 * the output follows the input order whichever worker finishes first, and one failed clip fails
 * the whole batch.
 */
#include "sentarill/native_embedder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "sentarill/kernels/conv_f32.h"
#include "sentarill/kernels/resnet34.h"
#include "sentarill/kernels/resnet_graph.h"
#include "sentarill/numeric.h"
#include "sentarill/processors.h"

namespace sentarill {
namespace {

using Embedding = std::expected<std::vector<float>, EmbedderError>;

// Accepts only a complete decimal number. One leading plus is removed first because
// std::from_chars rejects it, so "+4" gives 4, while "4x", "-2" and an empty value count as not
// set.
std::optional<std::size_t> embed_threads_setting() {
  const char* raw = std::getenv("SENTARILL_EMBED_THREADS");
  if (!raw) return std::nullopt;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Holds indices into the chunks given to embed_batch. Those in one job share a frame count, which
// lets their features go through the network together.
struct Job {
  std::vector<std::size_t> chunks;  // one chunk: a single job
};

}  // namespace

Embedding finish_embedding(std::vector<float> values) {
  if (values.size() != 256) return std::unexpected(EmbedderError::DimMismatch{256, values.size()});
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  // A NaN or infinite length cannot be scaled to 1, so such values go back unchanged instead of as
  // an error.
  if (!std::isfinite(std::sqrt(sum))) return values;
  l2_normalize(values);
  return values;
}

// An unreadable model and a refused filterbank configuration give different error kinds; nothing
// is assembled until both parts exist.
std::expected<std::unique_ptr<NativeEmbedder>, EmbedderError> NativeEmbedder::load(
    const std::filesystem::path& model_path) {
  auto model = kernels::load_embedding_model(model_path);
  if (!model) return std::unexpected(EmbedderError::model_io(model_path, model.error()));
  auto fbank = Fbank::create(speaker_fbank_config());
  if (!fbank) return std::unexpected(EmbedderError::InferenceFailed{fbank.error().message()});
  return assemble(std::move(*model), std::move(*fbank), model_path);
}

std::unique_ptr<NativeEmbedder> NativeEmbedder::assemble(kernels::EmbeddingModel model, Fbank fbank,
                                                         std::filesystem::path model_path) {
  return std::unique_ptr<NativeEmbedder>(
      new NativeEmbedder(std::move(model), std::move(fbank), std::move(model_path)));
}

Embedding NativeEmbedder::embed(std::span<const float> samples) const {
  auto features = fbank_.compute(samples);
  if (!features) return std::unexpected(features.error());
  auto values = kernels::embed_fbank_resnet34(model_, features->values, features->n_frames);
  if (!values) return std::unexpected(EmbedderError::from_kernel_error(values.error()));
  return finish_embedding(std::move(*values));
}

std::expected<std::vector<std::optional<std::vector<float>>>, EmbedderError>
NativeEmbedder::embed_batch(std::span<const std::span<const float>> chunks) const {
  std::vector<std::optional<std::vector<float>>> out;
  // Zero or one clip needs no threads. An empty input gives an empty result, not an error.
  if (chunks.size() < 2) {
    for (auto chunk : chunks) {
      auto e = embed(chunk);
      if (!e) return std::unexpected(e.error());
      out.emplace_back(std::move(*e));
    }
    return out;
  }

  // The map is ordered by frame count and workers take jobs from the back of the list, so the
  // longest clips start first and short ones fill the remaining time.
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    groups[fbank_.frame_count(chunks[i].size())].push_back(i);
  }
  std::vector<Job> jobs;
  std::size_t singles = 0;
  for (auto& [frames, members] : groups) {
    if (members.size() == 1) {
      jobs.push_back({members});
      ++singles;
      continue;
    }
    // Ten clips of 300 frames become jobs of 8 and 2; from 800 frames on, a job holds at most 4.
    const std::size_t per_job = frames < 800 ? 8 : 4;
    for (std::size_t at = 0; at < members.size(); at += per_job) {
      const std::size_t end = std::min(members.size(), at + per_job);
      jobs.push_back({{members.begin() + at, members.begin() + end}});
    }
  }

  const std::size_t cores = available_processors();
  std::size_t workers;
  if (auto setting = embed_threads_setting()) {
    workers = *setting;
  } else if (kernels::winograd_convolutions()) {
    // The trunk's convolutions then keep to their worker's thread: one worker a processor.
    workers = std::min<std::size_t>(cores, 8);
  } else {
    // With 8 processors and 5 jobs, of which 3 are singles, 5 < 6 selects the floor of 4, which
    // beats 8 / 3 = 2. With 2 singles the floor would be 3.
    workers = std::min<std::size_t>(
        std::max<std::size_t>(jobs.size() < 2 * singles ? 4 : 3, cores / 3), 8);
  }
  // A setting of 0 becomes 1, and threads beyond the number of processors or jobs are not started.
  workers = std::min({std::max<std::size_t>(workers, 1), cores, jobs.size()});

  using Results = std::vector<std::pair<std::size_t, Embedding>>;
  std::mutex mutex;
  bool broken = false;
  // Appends only to the result list of the calling worker, so it needs no lock.
  auto run_job = [&](const Job& job, Results& results) {
    if (job.chunks.size() == 1) {
      results.emplace_back(job.chunks[0], embed(chunks[job.chunks[0]]));
      return;
    }
    // computed[i] is the chunk whose features are features[i]. A clip that fails is added to
    // neither, which keeps the two aligned.
    std::vector<std::size_t> computed;
    std::vector<std::vector<float>> features;
    std::size_t frames = 0;
    for (std::size_t c : job.chunks) {
      auto f = fbank_.compute(chunks[c]);
      if (!f) {
        results.emplace_back(c, std::unexpected(f.error()));
        continue;
      }
      computed.push_back(c);
      frames = f->n_frames;
      features.push_back(std::move(f->values));
    }
    if (computed.empty()) return;
    std::vector<std::vector<float>> embeddings;
    // The batch call needs at least two remaining clips, a model that is not graph_only and no hit
    // from find_resnet_mlmodelc.
    const bool one_by_one = computed.size() == 1 || model_.graph_only ||
                            kernels::find_resnet_mlmodelc(model_.model_path).has_value();
    if (one_by_one) {
      for (const auto& f : features) {
        auto e = kernels::embed_fbank_resnet34(model_, f, frames);
        if (!e) {
          // One failure drops the whole job. The error is stored under computed[0], the lowest
          // index in computed, so finish meets it before the slots this job leaves empty.
          results.emplace_back(computed[0],
                               std::unexpected(EmbedderError::from_kernel_error(e.error())));
          return;
        }
        embeddings.push_back(std::move(*e));
      }
    } else {
      embeddings = kernels::embed_fbank_batch(model_, features);
    }
    for (std::size_t i = 0; i < computed.size(); ++i) {
      results.emplace_back(computed[i], finish_embedding(std::move(embeddings[i])));
    }
  };

  std::vector<Results> collected(workers);
  std::vector<char> failed(workers, 0);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // An exception leaving a thread function would end the process. It is recorded instead, and
      // broken stops the other workers from taking further jobs, though running ones finish.
      try {
        for (;;) {
          Job job;
          {
            // The lock covers only taking a job, so the computation itself runs in parallel.
            std::lock_guard lock(mutex);
            if (broken || jobs.empty()) return;
            job = std::move(jobs.back());
            jobs.pop_back();
          }
          run_job(job, collected[w]);
        }
      } catch (...) {
        std::lock_guard lock(mutex);
        broken = true;
        failed[w] = 1;
      }
    });
  }
  // After the joins no worker is running, so failed and collected can be read without the lock.
  for (auto& t : threads) t.join();

  auto finish =
      [&]() -> std::expected<std::vector<std::optional<std::vector<float>>>, EmbedderError> {
    // Checked before the slots, because an aborted run also leaves slots empty and would otherwise
    // be reported as a dropped clip.
    if (std::ranges::any_of(failed, [](char f) { return f != 0; })) {
      return std::unexpected(EmbedderError::InferenceFailed{"native embed worker panicked"});
    }
    std::vector<std::optional<Embedding>> slots(chunks.size());
    for (auto& results : collected) {
      for (auto& [chunk, result] : results) slots[chunk] = std::move(result);
    }
    // Scanning in input order makes the error of the earliest failed clip the one returned,
    // regardless of thread timing.
    for (auto& slot : slots) {
      if (!slot)
        return std::unexpected(EmbedderError::InferenceFailed{"native embed dropped a clip"});
      if (!*slot) return std::unexpected(slot->error());
      out.emplace_back(std::move(**slot));
    }
    // out belongs to the enclosing function, so without the explicit move it would be copied.
    return std::move(out);
  };
  auto result = finish();
  // finish has already run, so the counters are printed for failed batches as well. Batches of
  // fewer than two clips return before this point.
  if (std::getenv("SENTARILL_BNNS_PROF")) {
    const auto stats = kernels::bnns_conv_stats();
    std::fprintf(stderr, "bnns prof creates=%llu hits=%llu create_ms=%.1f\n",
                 static_cast<unsigned long long>(stats.creates),
                 static_cast<unsigned long long>(stats.hits),
                 static_cast<double>(stats.create_ns) / 1e6);
  }
  return result;
}

}  // namespace sentarill
