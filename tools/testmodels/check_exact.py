#!/usr/bin/python3
"""Checks the reference outputs of the 8-bit linear cases against the same graphs computed in
numpy from the operators' definitions; they must agree bit for bit.

  check_exact.py DIR
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import exact  # noqa: E402

CASES = ("linear_i8_channel", "linear_i8_tensor")


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "manifest.json")) as f:
        runs = {run["name"]: run for run in json.load(f)["runs"]}
    failed = False
    for name in CASES:
        dims = runs[name]["inputs"][0]["dims"]
        x = np.fromfile(os.path.join(folder, f"{name}.in.x.f32"), "<f4").reshape(dims)
        want = exact.evaluate(os.path.join(folder, f"{name}.onnx"), {"x": x})["y"]
        got = np.fromfile(os.path.join(folder, f"{name}.y.f32"), "<f4")
        if got.shape != (want.size,) or not np.array_equal(got, want.reshape(-1)):
            diff = np.abs(got - want.reshape(-1)).max() if got.size == want.size else "sizes differ"
            print(f"{name}: the reference differs from the exact computation ({diff})")
            failed = True
        else:
            print(f"{name}: {want.size} values equal the exact computation")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
