/*
 * Runs the ResNet trunk through a compiled model directory by way of the BNNS shim. A run finds
 * the directory, compiles it once per process, then executes on one shared context under a lock,
 * so threads take turns. An empty optional means the graph declined and leaves the caller to
 * decide what to do instead; an error comes back just for a T beyond i32.
 */
#include "sentarill/kernels/resnet_graph.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "sentarill/kernels/bnns_shim.h"

namespace sentarill::kernels {
namespace {

constexpr const char* kCompiledFolderName = "resnet34_bnns.mlmodelc";

bool graph_disabled() {
  // Read on the first call and then fixed; a variable set to an empty string still disables the
  // graph.
  static const bool disabled = std::getenv("SENTARILL_NO_BNNS_GRAPH") != nullptr;
  return disabled;
}

BnnsGraph* g_compiled_graph = nullptr;
std::once_flag g_compile_once;

std::mutex g_graph_lock;
BnnsGraphContext* g_graph_context = nullptr;  // under g_graph_lock

std::optional<std::filesystem::path> compiled_at(const std::filesystem::path& p) {
  if (is_compiled_model_dir(p)) return p;
  if (is_compiled_model_dir(p / kCompiledFolderName)) return p / kCompiledFolderName;
  return std::nullopt;
}

}  // namespace

bool is_compiled_model_dir(const std::filesystem::path& dir) {
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "model.mil", ec) ||
         std::filesystem::is_regular_file(dir / "coremldata.bin", ec);
}

std::optional<std::filesystem::path> find_resnet_mlmodelc(const std::filesystem::path& model_path) {
  if (graph_disabled()) return std::nullopt;
  if (const char* v = std::getenv("SENTARILL_RESNET_MLMODELC")) {
    if (auto found = compiled_at(v)) return found;
  }
  return compiled_at(std::filesystem::path(model_path).replace_filename(kCompiledFolderName));
}

void compile_resnet_graph_once(const std::filesystem::path& dir) {
  std::call_once(g_compile_once, [&] {
    const std::string text = dir.string();
    // c_str() would end at an embedded NUL and name another path; the graph then stays null and is
    // not tried again.
    if (text.find('\0') != std::string::npos) return;
    g_compiled_graph = sr_bnns_graph_compile(text.c_str());
  });
}

bool resnet_graph_available() { return g_compiled_graph != nullptr; }

KernelResult<std::optional<Tensor4>> run_resnet_graph(const std::filesystem::path& model_path,
                                                      const Tensor4& input, std::size_t t) {
  if (t < 8) return std::nullopt;
  const auto dir = find_resnet_mlmodelc(model_path);
  if (!dir) return std::nullopt;
  compile_resnet_graph_once(*dir);
  if (!g_compiled_graph) return std::nullopt;
  std::lock_guard guard(g_graph_lock);
  if (!g_graph_context) g_graph_context = sr_bnns_graph_context(g_compiled_graph);
  if (!g_graph_context) return std::nullopt;
  if (t > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(KernelError::bad_model("resnet T does not fit i32"));
  }
  // Rounds T / 8 up: 200 frames give 25 and 37 give 5. This sizes the buffer before the real width
  // is known.
  const std::size_t frames = (t - 1) / 8 + 1;
  Tensor4 out;
  resize_tensor4(out, 1, 256, 10, frames);
  std::int32_t width = 0;
  if (sr_bnns_graph_exec(g_graph_context, static_cast<std::int32_t>(t), input.data.data(),
                         out.data.data(), &width) != 0) {
    return std::nullopt;
  }
  const std::size_t w = width >= 1 ? static_cast<std::size_t>(width) : width < 0 ? frames : 1;
  if (w < frames) resize_tensor4(out, 1, 256, 10, w);
  return out;
}

}  // namespace sentarill::kernels
