"""Small one-operator graphs for the sequence kernels, with their inputs."""

import numpy as np
from onnx import TensorProto, helper

from common import F32, init, save_model, uniform, f32_input, f32_output
from exact import write_exact_copy


def _single(path, nodes, inputs, inits, output="y"):
    save_model(path, nodes, [f32_input(n, list(a.shape)) for n, a in inputs], [f32_output(output)], inits)


def build_all(out_dir, manifest, seed):
    rng = np.random.default_rng(seed)
    p = lambda name: f"{out_dir}/{name}.onnx"

    # Instance normalisation; the last channel of item 0 is constant.
    x = rng.standard_normal((2, 3, 17)).astype(F32)
    x[0, 2, :] = 0.75
    _single(p("instnorm"), [helper.make_node("InstanceNormalization", ["x", "scale", "bias"], ["y"], epsilon=1e-5)],
            [("x", x)], [init("scale", uniform(rng, (3,), 2.0)), init("bias", uniform(rng, (3,), 1.0))])
    manifest.add_run("instnorm", "instnorm.onnx", [("x", x)], ["y"])

    # Convolutions: one input channel over two column chunks, five taps, any other width.
    for name, xs, ws, stride, bias in [("conv_c1", (1, 1, 4200), (4, 1, 9), 2, False),
                                       ("conv_k5", (2, 3, 40), (5, 3, 5), 2, True),
                                       ("conv_k7", (2, 3, 30), (4, 3, 7), 1, True)]:
        x = rng.standard_normal(xs).astype(F32)
        inits = [init("W", uniform(rng, ws, 0.5))]
        ins = ["x", "W"]
        if bias:
            inits.append(init("B", uniform(rng, (ws[0],), 0.5)))
            ins.append("B")
        _single(p(name), [helper.make_node("Conv", ins, ["y"], kernel_shape=[ws[2]], strides=[stride])],
                [("x", x)], inits)
        manifest.add_run(name, f"{name}.onnx", [("x", x)], ["y"])

    x = rng.standard_normal((2, 3, 20)).astype(F32)
    _single(p("maxpool"), [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[3], strides=[3])], [("x", x)],
            [init("unused", np.zeros(1, F32))])
    manifest.add_run("maxpool", "maxpool.onnx", [("x", x)], ["y"])

    # Bidirectional LSTM layers: own-kernel steps (H 8), tiled steps with a vector tail (H 20),
    # BLAS steps (H 128).
    for name, t, b, i, h in [("lstm_h8", 9, 2, 5, 8), ("lstm_h20", 6, 9, 7, 20), ("lstm_h128", 5, 1, 6, 128)]:
        x = rng.standard_normal((t, b, i)).astype(F32)
        bound = 1.0 / np.sqrt(h)
        inits = [init("W", uniform(rng, (2, 4 * h, i), 2 * bound)), init("R", uniform(rng, (2, 4 * h, h), 2 * bound)),
                 init("B", uniform(rng, (2, 8 * h), bound)), init("shape", np.array([0, 0, 2 * h], np.int64))]
        nodes = [helper.make_node("LSTM", ["x", "W", "R", "B"], ["Y"], hidden_size=h, direction="bidirectional"),
                 helper.make_node("Transpose", ["Y"], ["Yt"], perm=[0, 2, 1, 3]),
                 helper.make_node("Reshape", ["Yt", "shape"], ["y"])]
        _single(p(name), nodes, [("x", x)], inits)
        manifest.add_run(name, f"{name}.onnx", [("x", x)], ["y"])

    # Linear layers: float, and 8-bit with per-output and per-tensor parameters (one group);
    # the reference runs the 8-bit models' exact copies.
    x = rng.standard_normal((2, 5, 12)).astype(F32)
    _single(p("linear_f32"), [helper.make_node("MatMul", ["x", "W"], ["m"]), helper.make_node("Add", ["m", "bias"], ["y"])],
            [("x", x)], [init("W", uniform(rng, (12, 9), 0.5)), init("bias", uniform(rng, (9,), 0.5))])
    manifest.add_run("linear_f32", "linear_f32.onnx", [("x", x)], ["y"])
    for name, per_output in [("linear_i8_channel", True), ("linear_i8_tensor", False)]:
        x = (rng.standard_normal((1, 6, 12)) + 0.3).astype(F32)
        q = rng.integers(-127, 128, size=(12, 9)).astype(np.int8)
        if per_output:
            scale, zp = uniform(rng, (9,), 0.01) + 0.011, rng.integers(-5, 6, size=9).astype(np.int8)
        else:
            scale, zp = np.array(0.007, F32), np.array(-3, np.int8)
        inits = [init("W_quantized", q), init("W_scale", scale), init("W_zero_point", zp),
                 init("bias", uniform(rng, (9,), 0.5))]
        nodes = [helper.make_node("DynamicQuantizeLinear", ["x"], ["xq", "xs", "xz"]),
                 helper.make_node("MatMulInteger", ["xq", "W_quantized", "xz", "W_zero_point"], ["acc"]),
                 helper.make_node("Cast", ["acc"], ["accf"], to=TensorProto.FLOAT),
                 helper.make_node("Mul", ["accf", "xs"], ["m1"]),
                 helper.make_node("Mul", ["m1", "W_scale"], ["m2"]),
                 helper.make_node("Add", ["m2", "bias"], ["y"])]
        _single(p(name), nodes, [("x", x)], inits)
        write_exact_copy(p(name), p(f"{name}.exact"))
        manifest.add_run(name, f"{name}.exact.onnx", [("x", x)], ["y"])
