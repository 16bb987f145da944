#include "sentarill/kernels/bnns_shim.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <string>

#include "bnns_shim_internal.h"
#include "sentarill/kernels/accelerate.h"

namespace {

using dnnl::memory;
using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

// One CPU engine for the process; null when the library cannot make one.
const dnnl::engine* cpu_engine() {
  static const std::unique_ptr<dnnl::engine> engine = []() -> std::unique_ptr<dnnl::engine> {
    sentarill::kernels::accelerate_init_once();
    try {
      return std::make_unique<dnnl::engine>(dnnl::engine::kind::cpu, 0);
    } catch (...) {
      return nullptr;
    }
  }();
  return engine.get();
}

// Streams are not shared between threads: each thread that applies a filter has its own.
dnnl::stream& thread_stream(const dnnl::engine& engine) {
  thread_local std::optional<dnnl::stream> stream;
  if (!stream) stream.emplace(engine);
  return *stream;
}

int32_t status_of(const dnnl::error& e) {
  return e.status == dnnl_success ? 1 : static_cast<int32_t>(e.status);
}

}  // namespace

struct sr_bnns_filter {
  dnnl::convolution_forward conv;
  // The caller's plain CHW images (a batch of one), pointed at each call, and the layouts the
  // filter chose with the reorders between them.
  memory user_in, user_out;
  memory src, dst, weights, bias;
  memory scratchpad;  // the filter's own: one filter runs on one thread at a time
  std::optional<dnnl::reorder> to_src, from_dst;
  int threads = 1;
  std::string implementation;

  int32_t run(const float* input, float* output) {
    omp_set_num_threads(threads);
    dnnl::stream& stream = thread_stream(*cpu_engine());
    user_in.set_data_handle(const_cast<float*>(input));
    user_out.set_data_handle(output);
    if (to_src) to_src->execute(stream, {{DNNL_ARG_FROM, user_in}, {DNNL_ARG_TO, src}});
    conv.execute(stream, {{DNNL_ARG_SRC, to_src ? src : user_in},
                          {DNNL_ARG_WEIGHTS, weights},
                          {DNNL_ARG_BIAS, bias},
                          {DNNL_ARG_DST, from_dst ? dst : user_out},
                          {DNNL_ARG_SCRATCHPAD, scratchpad}});
    if (from_dst) from_dst->execute(stream, {{DNNL_ARG_FROM, dst}, {DNNL_ARG_TO, user_out}});
    stream.wait();
    return 0;
  }
};

namespace sentarill::kernels {

sr_bnns_filter* create_conv_filter(bool try_winograd, int32_t c_in, int32_t h, int32_t w,
                                   int32_t c_out, int32_t kernel, int32_t stride, int32_t pad,
                                   int32_t relu, int32_t threads, const float* weights,
                                   const float* bias) {
  if (stride <= 0 || kernel <= 0 || c_out <= 0 || c_in <= 0) return nullptr;
  // 64-bit so that extreme arguments cannot overflow; the rule is the 32-bit truncating one.
  const int64_t ho1 = (int64_t{h} + 2 * int64_t{pad} - kernel) / stride;
  const int64_t wo1 = (int64_t{w} + 2 * int64_t{pad} - kernel) / stride;
  if (ho1 < 0 || wo1 < 0) return nullptr;
  if (!weights || !bias || h <= 0 || w <= 0) return nullptr;
  const dnnl::engine* engine = cpu_engine();
  if (!engine) return nullptr;
  const int64_t ho = ho1 + 1, wo = wo1 + 1;
  try {
    auto f = std::make_unique<sr_bnns_filter>();
    f->threads = threads > 0 ? threads : 1;
    omp_set_num_threads(f->threads);
    const memory::dims src_dims{1, c_in, h, w};
    const memory::dims dst_dims{1, c_out, ho, wo};
    const memory::dims w_dims{c_out, c_in, kernel, kernel};
    // The right and bottom padding that makes the last window end where the sizes say; it is
    // −1 when a stride-2 window skips the last row or column.
    const memory::dims pad_l{pad, pad};
    const memory::dims pad_r{(ho - 1) * stride + kernel - h - pad,
                             (wo - 1) * stride + kernel - w - pad};
    const memory::desc any_src(src_dims, dt::f32, tag::any);
    const memory::desc any_dst(dst_dims, dt::f32, tag::any);
    const memory::desc any_w(w_dims, dt::f32, tag::any);
    const memory::desc bias_md({c_out}, dt::f32, tag::x);
    dnnl::primitive_attr attr;
    // Work space per filter rather than the library's shared one, which crashed Winograd's
    // kernels when filters made on one thread ran on several others at once.
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (relu) {
      dnnl::post_ops ops;
      ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
      attr.set_post_ops(ops);
    }
    auto primitive_desc = [&](dnnl::algorithm algorithm) {
      const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, algorithm,
                                                 any_src, any_w, bias_md, any_dst, {stride, stride},
                                                 pad_l, pad_r);
      return dnnl::convolution_forward::primitive_desc(desc, attr, *engine);
    };
    // 3 × 3 stride-1 filters take Winograd's transform where the library has it for these
    // sizes and this processor; anything it refuses runs the direct convolution.
    std::optional<dnnl::convolution_forward::primitive_desc> chosen;
    if (try_winograd && kernel == 3 && stride == 1) {
      try {
        chosen.emplace(primitive_desc(dnnl::algorithm::convolution_winograd));
      } catch (const dnnl::error&) {
      }
    }
    if (!chosen) chosen.emplace(primitive_desc(dnnl::algorithm::convolution_direct));
    const dnnl::convolution_forward::primitive_desc& pd = *chosen;
    f->implementation = pd.impl_info_str();
    f->conv = dnnl::convolution_forward(pd);
    f->scratchpad = memory(pd.scratchpad_desc(), *engine);
    const memory::desc user_src(src_dims, dt::f32, tag::nchw);
    const memory::desc user_dst(dst_dims, dt::f32, tag::nchw);
    f->user_in = memory(user_src, *engine, DNNL_MEMORY_NONE);
    f->user_out = memory(user_dst, *engine, DNNL_MEMORY_NONE);
    f->src = f->user_in;
    f->dst = f->user_out;
    if (pd.src_desc() != user_src) {
      f->src = memory(pd.src_desc(), *engine);
      f->to_src.emplace(f->user_in, f->src);
    }
    if (pd.dst_desc() != user_dst) {
      f->dst = memory(pd.dst_desc(), *engine);
      f->from_dst.emplace(f->dst, f->user_out);
    }

    dnnl::stream& stream = thread_stream(*engine);
    memory user_w(memory::desc(w_dims, dt::f32, tag::oihw), *engine, const_cast<float*>(weights));
    f->weights = memory(pd.weights_desc(), *engine);
    dnnl::reorder(user_w, f->weights).execute(stream, user_w, f->weights);
    f->bias = memory(pd.bias_desc(), *engine);
    std::memcpy(f->bias.get_data_handle(), bias, sizeof(float) * static_cast<std::size_t>(c_out));
    stream.wait();
    return f.release();
  } catch (...) {
    return nullptr;
  }
}

const char* conv_filter_implementation(const sr_bnns_filter* filter) {
  return filter ? filter->implementation.c_str() : "";
}

}  // namespace sentarill::kernels

extern "C" {

sr_bnns_filter* sr_bnns_conv_create(int32_t c_in, int32_t h, int32_t w, int32_t c_out,
                                    int32_t kernel, int32_t stride, int32_t pad, int32_t relu,
                                    int32_t threads, const float* weights, const float* bias) {
  return sentarill::kernels::create_conv_filter(true, c_in, h, w, c_out, kernel, stride, pad, relu,
                                                threads, weights, bias);
}

int32_t sr_bnns_conv_apply(sr_bnns_filter* filter, const float* input, float* output) {
  if (!filter) return -1;
  if (!input || !output) return -1;
  try {
    return filter->run(input, output);
  } catch (const dnnl::error& e) {
    return status_of(e);
  } catch (...) {
    return 1;
  }
}

int32_t sr_bnns_conv_apply_n(sr_bnns_filter* filter, uint64_t count, const float* input,
                             uint64_t in_stride, float* output, uint64_t out_stride) {
  if (!filter) return -1;
  if (count > 0 && (!input || !output)) return -1;
  try {
    for (uint64_t i = 0; i < count; ++i) {
      const int32_t r = filter->run(input + i * in_stride, output + i * out_stride);
      if (r != 0) return r;
    }
    return 0;
  } catch (const dnnl::error& e) {
    return status_of(e);
  } catch (...) {
    return 1;
  }
}

void sr_bnns_conv_destroy(sr_bnns_filter* filter) { delete filter; }

}  // extern "C"

// Never made: see the header. The fields are those a compiled graph would need.
struct BnnsGraph {
  void* data = nullptr;
  uint64_t size = 0;
  int32_t mapped = 0;
};

struct BnnsGraphContext {
  int32_t last_t = -1;
  void* workspace = nullptr;
  uint64_t workspace_size = 0;
};

extern "C" {

BnnsGraph* sr_bnns_graph_compile(const char* folder) {
  if (!folder) return nullptr;
  char cache_path[4096];
  const int len = std::snprintf(cache_path, sizeof cache_path, "%s.bnnsgraph", folder);
  if (len <= 0 || len >= static_cast<int>(sizeof cache_path)) return nullptr;
  return nullptr;
}

BnnsGraphContext* sr_bnns_graph_context(BnnsGraph* graph) {
  if (!graph) return nullptr;
  return nullptr;
}

void sr_bnns_graph_context_free(BnnsGraphContext* context) {
  if (!context) return;
  std::free(context->workspace);
  delete context;
}

int32_t sr_bnns_graph_exec(BnnsGraphContext* context, int32_t t, const float* input, float* output,
                           int32_t* /*out_width*/) {
  if (!context || !input || !output || t < 8) return -1;
  return -1;
}

}  // extern "C"
