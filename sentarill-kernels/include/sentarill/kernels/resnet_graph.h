#pragma once

// The compiled form of the embedding trunk. No compiled-model format exists on this platform,
// so the search still runs but compilation never yields a graph and every run declines; the
// callers then take their own layers.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "sentarill/kernels/conv.h"
#include "sentarill/kernels/kernel_error.h"

namespace sentarill::kernels {

// A folder holding a regular file model.mil or coremldata.bin.
bool is_compiled_model_dir(const std::filesystem::path& dir);

// None when SENTARILL_NO_BNNS_GRAPH is present (read once). Else SENTARILL_RESNET_MLMODELC (read
// each time) when it names a compiled folder or holds one named resnet34_bnns.mlmodelc, else
// the model file's sibling resnet34_bnns.mlmodelc or a compiled folder inside it.
std::optional<std::filesystem::path> find_resnet_mlmodelc(const std::filesystem::path& model_path);

// Process-wide once, whatever folder later calls pass.
void compile_resnet_graph_once(const std::filesystem::path& dir);

// Whether the once-compilation produced a graph.
bool resnet_graph_available();

// The trunk output (1 × 256 × 10 × T′) for a 1 × 1 × 80 × T input, none when the graph
// declines, or BadModel "resnet T does not fit i32".
KernelResult<std::optional<Tensor4>> run_resnet_graph(const std::filesystem::path& model_path,
                                                      const Tensor4& input, std::size_t t);

}  // namespace sentarill::kernels
