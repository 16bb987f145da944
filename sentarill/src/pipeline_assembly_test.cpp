/*
 * Builds pipelines through a fake registry and checks which components, thresholds and errors come
 * out. The registry logs the names it is asked for in a vector owned by the test, so the tests can
 * check lookups as well as results. Paths passed as extra replace the default models, which lets a
 * test break one model at a time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "sentarill/ahc.h"
#include "sentarill/native_embedder.h"
#include "sentarill/native_segmenter.h"
#include "sentarill/pipeline.h"
#include "testing/reference_data.h"

namespace sentarill {
namespace {

// Resolves the two networks to the generated test models and remembers what it was asked.
class ModelsRegistry final : public ModelRegistry {
 public:
  // The entries in extra win, because try_emplace leaves a key that is already there alone.
  explicit ModelsRegistry(std::vector<std::string>* asked,
                          std::map<std::string, std::filesystem::path> extra = {})
      : asked_(asked), paths_(std::move(extra)) {
    const auto dir = kernels::testing::models_dir();
    paths_.try_emplace("powerset_int8", dir / "segmentation_i8.onnx");
    paths_.try_emplace("resnet34_int8", dir / "embedding_qdq.onnx");
  }
  std::expected<std::filesystem::path, ModelError> resolve_model(std::string_view name) override {
    // Logged before the lookup, so names that are not found appear too.
    asked_->emplace_back(name);
    auto it = paths_.find(std::string(name));
    if (it == paths_.end()) return std::unexpected(ModelError::ModelNotFound{std::string(name)});
    return it->second;
  }

 private:
  // Not owned. It points outside the registry because the builder takes the registry over, and it
  // must outlive the build.
  std::vector<std::string>* asked_;
  std::map<std::string, std::filesystem::path> paths_;
};

// A profile other than custom, so build_pipeline takes the registry path.
PipelineConfig balanced() {
  PipelineConfig config = default_pipeline_config();
  config.profile = Profile::balanced;
  return config;
}

// Appends to asked without clearing it, so a test that builds more than once must clear it before
// checking the names.
std::expected<Pipeline, BuildError> build(PipelineConfig config, std::vector<std::string>* asked,
                                          std::map<std::string, std::filesystem::path> extra = {}) {
  return build_pipeline(PipelineBuilder(std::move(config))
                            .set_registry(std::make_unique<ModelsRegistry>(asked, extra)));
}

// Reads the threshold stored in the finished pipeline, after any calibration. It throws if the
// config holds another method.
float ahc_threshold(const Pipeline& p) {
  return std::get<ClusteringMethod::Ahc>(p.config.clustering.value).threshold;
}

TEST(PipelineAssembly, BuildsNativeComponentsFromTheRegistry) {
  std::vector<std::string> asked;
  auto got = build(balanced(), &asked);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(dynamic_cast<NativeSegmenter*>(got->segmenter.get()), nullptr);
  EXPECT_NE(dynamic_cast<NativeEmbedder*>(got->embedder.get()), nullptr);
  EXPECT_NE(dynamic_cast<AhcClusterer*>(got->clusterer.get()), nullptr);
  EXPECT_NE(got->scorer, nullptr);
  // No calibration is set, so this is the threshold from the default configuration.
  EXPECT_EQ(ahc_threshold(*got), 0.45f);
  // Checks order and count too: each model is asked for once, the segmenter first.
  EXPECT_EQ(asked, (std::vector<std::string>{"powerset_int8", "resnet34_int8"}));
  // The assembled pipeline runs.
  std::vector<float> samples(48000);
  // 48000 samples at 16000 a second are 3 s of a steady tone.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.07f * i);
  EXPECT_TRUE(run_pipeline(*got, samples, 16000));
}

TEST(PipelineAssembly, ClusteringChoices) {
  std::vector<std::string> asked;
  PipelineConfig vbx = balanced();
  // Both models load before the method is looked at, so the refusal comes from the clustering
  // check and not from a model.
  vbx.clustering = ClusteringMethod::Vbx{};
  auto unsupported = build(vbx, &asked);
  ASSERT_FALSE(unsupported);
  ASSERT_TRUE(unsupported.error().get_if<BuildError::Unsupported>());
  EXPECT_EQ(unsupported.error().get_if<BuildError::Unsupported>()->message,
            "vbx (requires the `vbx` feature)");

  PipelineConfig calibrated = balanced();
  // With no cohort the 0.6 is used in place of the configured threshold, and the empty field is
  // not consulted.
  calibrated.calibration = ThresholdCalibration{std::nullopt, 0.6f};
  auto got = build(calibrated, &asked);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ahc_threshold(*got), 0.6f);

  PipelineConfig wrapped = balanced();
  // 2 is the smallest size that adds the wrapper.
  wrapped.min_cluster_size = 2;
  got = build(wrapped, &asked);
  ASSERT_TRUE(got);
  EXPECT_NE(dynamic_cast<MinSizeClusterer*>(got->clusterer.get()), nullptr);
}

TEST(PipelineAssembly, CohortLookups) {
  std::vector<std::string> asked;
  PipelineConfig config = balanced();
  // The fake registry has no such name, so the lookup ends in ModelNotFound and the explanatory
  // text. This needs SENTARILL_ASNORM_COHORT to be unset in the test's environment.
  config.cohort = CohortSource::Model{"voices"};
  config.cohort_top_n = 10;
  auto unknown = build(config, &asked);
  ASSERT_FALSE(unknown);
  const auto* component = unknown.error().get_if<BuildError::Component>();
  ASSERT_TRUE(component);
  EXPECT_EQ(component->model, "asnorm_cohort");
  EXPECT_EQ(component->source->message(),
            "cohort model 'voices' is not in the manifest; pass an explicit cohort file (CLI: "
            "--cohort) or set SENTARILL_ASNORM_COHORT");

  // The setting wins over the registry: here it names a missing file.
  asked.clear();
  ::setenv("SENTARILL_ASNORM_COHORT", "/nonexistent/cohort.npy", 1);
  // The variable is read during this call, so it can be unset before the assertions. A fatal
  // assertion in between would leave it set for later tests.
  auto from_env = build(config, &asked);
  ::unsetenv("SENTARILL_ASNORM_COHORT");
  ASSERT_FALSE(from_env);
  ASSERT_TRUE(from_env.error().get_if<BuildError::Component>());
  EXPECT_EQ(from_env.error().get_if<BuildError::Component>()->model, "asnorm_cohort");
  // The name voices is missing from the log, which shows that the registry was not asked for the
  // cohort.
  EXPECT_EQ(asked, (std::vector<std::string>{"powerset_int8", "resnet34_int8"}));
}

TEST(PipelineAssembly, ModelsThatDoNotLoad) {
  std::vector<std::string> asked;
  // name is the registry entry sent to a missing file, and model is the component the error must
  // report.
  struct Case {
    const char* name;
    const char* model;
  };
  for (const Case& c :
       {Case{"powerset_int8", "powerset_int8"}, Case{"resnet34_int8", "resnet34_int8"}}) {
    // Only one entry is replaced, so the other model still points to its usual file and the error
    // can be tied to the broken one.
    auto got = build(balanced(), &asked, {{c.name, "/nonexistent/model.onnx"}});
    ASSERT_FALSE(got) << c.name;
    const auto* component = got.error().get_if<BuildError::Component>();
    ASSERT_TRUE(component) << c.name;
    EXPECT_EQ(component->model, c.model);
    // The loader's own error must survive inside the component error, with the path that failed.
    EXPECT_NE(component->source->message().find("/nonexistent/model.onnx"), std::string::npos)
        << component->source->message();
  }
}

}  // namespace
}  // namespace sentarill
