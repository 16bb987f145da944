#!/usr/bin/python3
"""Writes random-weight test models (fixed seeds) and their inputs into a folder, and runs the
reference runtime on them.

  generate.py --out DIR [--set kernels,segmentation,embedding] [--no-reference]

The sets "bench" and "embedding_bench" write what the benchmarks read.

DIR receives the models (the 8-bit ones also as NAME.exact.onnx, which the reference runs),
NAME.in.INPUT.f32 inputs, manifest.json, and from the reference runner NAME.OUTPUT.f32 with
NAME.OUTPUT.shape.
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import embedding  # noqa: E402
import exact  # noqa: E402
import kernel_cases  # noqa: E402
import segmentation  # noqa: E402
from common import Manifest, write_f32  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "reference", "run.js")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--set", default="kernels,segmentation,embedding")
    ap.add_argument("--windows", type=int, default=3, help="segmentation test windows")
    ap.add_argument("--bench-count", type=int, default=40, help="embedding benchmark inputs")
    ap.add_argument("--no-reference", action="store_true")
    args = ap.parse_args()
    sets = set(args.set.split(","))
    os.makedirs(args.out, exist_ok=True)
    manifest = Manifest(args.out)

    if "kernels" in sets:
        kernel_cases.build_all(args.out, manifest, seed=11)
    if "segmentation" in sets:
        segmentation.build(os.path.join(args.out, "segmentation_f32.onnx"), seed=21, form="f32")
        segmentation.build(os.path.join(args.out, "segmentation_i8.onnx"), seed=22, form="i8")
        exact.write_exact_copy(os.path.join(args.out, "segmentation_i8.onnx"),
                               os.path.join(args.out, "segmentation_i8.exact.onnx"))
        w = segmentation.windows(seed=23, count=args.windows)
        # Float: two windows in one batch; 8-bit: one window per run, since the reference
        # quantises a whole input tensor at once, and on the exact copy, whose integer
        # products do not depend on the processor.
        manifest.add_run("seg_f32_batch", "segmentation_f32.onnx", [("input_values", w[:2])], ["log_probabilities"])
        for i in range(args.windows):
            manifest.add_run(f"seg_i8_w{i}", "segmentation_i8.exact.onnx", [("input_values", w[i:i + 1])],
                             ["log_probabilities"])
    if "embedding" in sets or "embedding_bench" in sets:
        # One set of weights in both forms; the 8-bit form's activation scales come from a
        # float run on features of their own. The reference runs the 8-bit form without graph
        # optimisations, which would fuse its quantise-dequantise pairs into integer operators.
        calibration = embedding.features(33, 2, 200)
        embedding.build(os.path.join(args.out, "embedding_f32.onnx"), seed=31, form="f32")
        embedding.build(os.path.join(args.out, "embedding_qdq.onnx"), seed=31, form="qdq",
                        calibration=calibration)
    if "embedding" in sets:
        for name, feats in [("t200", embedding.features(32, 2, 200)), ("t37", embedding.features(34, 1, 37))]:
            for form in ("f32", "qdq"):
                manifest.add_run(f"emb_{form}_{name}", f"embedding_{form}.onnx", [("feats", feats)], ["embs"],
                                 optimization="disabled")
    if "embedding_bench" in sets:
        feats = embedding.features(41, args.bench_count, 200)
        write_f32(os.path.join(args.out, "bench_feats.f32"), feats)
        for form in ("f32", "qdq"):
            manifest.add_run(f"bench_{form}", f"embedding_{form}.onnx", [("feats", feats)], ["embs"],
                             optimization="disabled")
    if "bench" in sets:
        segmentation.build(os.path.join(args.out, "segmentation_f32.onnx"), seed=21, form="f32")
        segmentation.build(os.path.join(args.out, "segmentation_i8.onnx"), seed=22, form="i8")
        write_f32(os.path.join(args.out, "bench_windows.f32"), segmentation.windows(seed=41, count=args.windows))
    manifest.write()

    if not args.no_reference and manifest.runs:
        subprocess.run(["node", RUNNER, os.path.join(args.out, "manifest.json")], check=True)


if __name__ == "__main__":
    main()
