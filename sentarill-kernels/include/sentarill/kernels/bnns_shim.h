#pragma once

// The accelerator shim: a flat interface of plain values, pointers and opaque handles over the
// neural-network routines (oneDNN here). Every function accepts a null handle and then does
// nothing or reports failure; nothing is printed and no exception leaves it.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One 2-D convolution over images of c_in × H × W floats (CHW) into c_out × Ho × Wo.
typedef struct sr_bnns_filter sr_bnns_filter;

// Null unless stride, kernel, c_out and c_in are positive and (H + 2·pad − kernel) / stride and
// its width counterpart are not negative, or when the routines refuse. Weights are c_out ×
// c_in × kernel × kernel (OIHW), bias c_out values; both are copied. `threads` below 1 means
// one thread.
sr_bnns_filter* sr_bnns_conv_create(int32_t c_in, int32_t h, int32_t w, int32_t c_out,
                                    int32_t kernel, int32_t stride, int32_t pad, int32_t relu,
                                    int32_t threads, const float* weights, const float* bias);

// 0 on success, −1 for a null filter, another non-zero value when the routines fail. A filter
// may be applied by one thread at a time.
int32_t sr_bnns_conv_apply(sr_bnns_filter* filter, const float* input, float* output);

// `count` images; image i starts at input + i·in_stride and output + i·out_stride values.
int32_t sr_bnns_conv_apply_n(sr_bnns_filter* filter, uint64_t count, const float* input,
                             uint64_t in_stride, float* output, uint64_t out_stride);

void sr_bnns_conv_destroy(sr_bnns_filter* filter);

// A compiled graph of the embedding trunk and its execution context. No compiled-model format
// exists on this platform: compilation always answers null, so no graph or context is ever
// made; the functions keep their argument checks.
typedef struct BnnsGraph BnnsGraph;
typedef struct BnnsGraphContext BnnsGraphContext;

// Null for a null folder or one whose cache path ("<folder>.bnnsgraph") does not fit 4096
// bytes; otherwise null as well, touching no file.
BnnsGraph* sr_bnns_graph_compile(const char* folder);

BnnsGraphContext* sr_bnns_graph_context(BnnsGraph* graph);

void sr_bnns_graph_context_free(BnnsGraphContext* context);

// −1 for a null context, input or output, or t < 8.
int32_t sr_bnns_graph_exec(BnnsGraphContext* context, int32_t t, const float* input, float* output,
                           int32_t* out_width);

#ifdef __cplusplus
}
#endif
