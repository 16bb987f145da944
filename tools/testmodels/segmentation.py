"""The segmentation network (SincNet, four bidirectional LSTM layers, three linear layers,
log-softmax over 7 powerset classes) with random weights, in float and 8-bit forms."""

import numpy as np
from onnx import TensorProto, helper

from common import F32, init, save_model, uniform, f32_input, f32_output

HIDDEN = 128
LSTM_NAMES = [
    ("onnx::LSTM_784", "onnx::LSTM_785", "onnx::LSTM_783", 60),
    ("onnx::LSTM_827", "onnx::LSTM_828", "onnx::LSTM_826", 256),
    ("onnx::LSTM_870", "onnx::LSTM_871", "onnx::LSTM_869", 256),
    ("onnx::LSTM_913", "onnx::LSTM_914", "onnx::LSTM_912", 256),
]
LINEAR_NAMES = [
    ("onnx::MatMul_915", "linear.0.bias", 256, 128),
    ("onnx::MatMul_916", "linear.1.bias", 128, 128),
    ("onnx::MatMul_917", "ortshared_1_1_7_0_token_109", 128, 7),
]


def random_weights(seed):
    rng = np.random.default_rng(seed)
    w = {}
    w["ortshared_1_1_1_1_token_110"] = np.array([1.0 + 0.1 * rng.standard_normal()], F32)
    w["ortshared_1_1_1_0_token_107"] = np.array([0.05 * rng.standard_normal()], F32)
    # SincNet's band-pass filters are symmetric: a left half, a centre tap and its mirror.
    left = rng.standard_normal((80, 1, 125))
    centre = rng.standard_normal((80, 1, 1))
    sinc = np.concatenate([left, centre, left[:, :, ::-1]], axis=2)
    w["/sincnet/conv1d.0/Concat_2_output_0"] = (sinc / np.sqrt(251)).astype(F32)
    for i, c in ((0, 80), (1, 60), (2, 60)):
        w[f"sincnet.norm1d.{i}.weight"] = (1.0 + 0.1 * rng.standard_normal(c)).astype(F32)
        w[f"sincnet.norm1d.{i}.bias"] = (0.1 * rng.standard_normal(c)).astype(F32)
    for i, c_in in ((1, 80), (2, 60)):
        w[f"sincnet.conv1d.{i}.weight"] = uniform(rng, (60, c_in, 5), 1.0 / np.sqrt(c_in * 5))
        w[f"sincnet.conv1d.{i}.bias"] = uniform(rng, (60,), 0.1)
    bound = 1.0 / np.sqrt(HIDDEN)
    for wn, rn, bn, i in LSTM_NAMES:
        w[wn] = uniform(rng, (2, 4 * HIDDEN, i), 2 * bound)
        w[rn] = uniform(rng, (2, 4 * HIDDEN, HIDDEN), 2 * bound)
        w[bn] = uniform(rng, (2, 8 * HIDDEN), bound)
    for wn, bn, i, o in LINEAR_NAMES:
        w[wn] = uniform(rng, (i, o), 3.0 / np.sqrt(i))
        w[bn] = uniform(rng, (o,), 1.0 / np.sqrt(i))
    return w


def quantize_symmetric(values, scale, zero_point):
    return np.clip(np.round(values / scale) + zero_point, -128, 127).astype(np.int8)


def build(path, seed, form):
    """form: "f32" or "i8". The 8-bit form stores every LSTM input and recurrent weight as
    NAME_quantized (INT8, [2, in, 512] as the quantised LSTM keeps it) with [2, 512] scales and
    INT8 zero points, and the three linear weights as INT8 with per-output, per-tensor or no
    zero points; the graph dequantises the LSTM weights and runs the linear layers on
    dynamically quantised activations."""
    rng = np.random.default_rng(seed + 1000)
    w = random_weights(seed)
    inits, nodes = [], []
    counter = [0]

    def tmp(prefix):
        counter[0] += 1
        return f"{prefix}_{counter[0]}"

    def node(op, ins, outs=None, **attrs):
        outs = outs or [tmp(op.lower())]
        nodes.append(helper.make_node(op, ins, outs, **attrs))
        return outs[0] if len(outs) == 1 else outs

    for name in ["ortshared_1_1_1_1_token_110", "ortshared_1_1_1_0_token_107",
                 "/sincnet/conv1d.0/Concat_2_output_0"] + \
            [f"sincnet.{k}.{i}.{p}" for i in range(3) for k in ("norm1d",) for p in ("weight", "bias")] + \
            [f"sincnet.conv1d.{i}.{p}" for i in (1, 2) for p in ("weight", "bias")]:
        inits.append(init(name, w[name]))
    inits.append(init("reshape_256", np.array([0, 0, 2 * HIDDEN], np.int64)))
    inits.append(init("axes_1", np.array([1], np.int64)))

    x = node("InstanceNormalization", ["input_values", "ortshared_1_1_1_1_token_110",
                                       "ortshared_1_1_1_0_token_107"], epsilon=1e-5)
    x = node("Conv", [x, "/sincnet/conv1d.0/Concat_2_output_0"], kernel_shape=[251], strides=[10])
    x = node("Abs", [x])
    for i in range(3):
        if i > 0:
            x = node("Conv", [x, f"sincnet.conv1d.{i}.weight", f"sincnet.conv1d.{i}.bias"],
                     kernel_shape=[5], strides=[1])
        x = node("MaxPool", [x], kernel_shape=[3], strides=[3])
        x = node("InstanceNormalization", [x, f"sincnet.norm1d.{i}.weight", f"sincnet.norm1d.{i}.bias"],
                 epsilon=1e-5)
        x = node("LeakyRelu", [x], alpha=0.01)
    x = node("Transpose", [x], perm=[2, 0, 1])  # frames × batch × 60

    def lstm_weight(name):
        if form == "f32":
            inits.append(init(name, w[name]))
            return name
        values = w[name]  # [2, 512, in]
        scale = (np.abs(values).max(axis=2) / 120.0).astype(F32)  # [2, 512]
        zero_point = rng.integers(-3, 4, size=scale.shape).astype(np.int8)
        q = quantize_symmetric(values, scale[:, :, None], zero_point[:, :, None])
        inits.append(init(name + "_quantized", q.transpose(0, 2, 1)))  # [2, in, 512]
        inits.append(init(name + "_scale", scale))
        inits.append(init(name + "_zero_point", zero_point))
        deq = node("Sub", [node("Cast", [name + "_quantized"], to=TensorProto.FLOAT),
                           node("Unsqueeze", [node("Cast", [name + "_zero_point"], to=TensorProto.FLOAT),
                                              "axes_1"])])
        deq = node("Mul", [deq, node("Unsqueeze", [name + "_scale", "axes_1"])])
        return node("Transpose", [deq], perm=[0, 2, 1])

    for wn, rn, bn, _ in LSTM_NAMES:
        wi, ri = lstm_weight(wn), lstm_weight(rn)
        inits.append(init(bn, w[bn]))
        y = node("LSTM", [x, wi, ri, bn], [tmp("lstm_y")], hidden_size=HIDDEN,
                 direction="bidirectional")
        y = node("Transpose", [y], perm=[0, 2, 1, 3])  # frames × batch × 2 × H
        x = node("Reshape", [y, "reshape_256"])
    x = node("Transpose", [x], perm=[1, 0, 2])  # batch × frames × 256

    for li, (wn, bn, i, o) in enumerate(LINEAR_NAMES):
        inits.append(init(bn, w[bn]))
        if form == "f32":
            inits.append(init(wn, w[wn]))
            x = node("Add", [node("MatMul", [x, wn]), bn])
        else:
            values = w[wn]
            if li == 0:  # one scale and zero point per output
                scale = (np.abs(values).max(axis=0) / 120.0).astype(F32)
                zero_point = rng.integers(-3, 4, size=o).astype(np.int8)
                q = quantize_symmetric(values, scale[None, :], zero_point[None, :])
            else:  # one rank-0 scale; a zero point on the second layer only
                scale = np.array(np.abs(values).max() / 120.0, F32)
                zero_point = np.array(2 if li == 1 else 0, np.int8)
                q = quantize_symmetric(values, scale, zero_point)
            inits.append(init(wn + "_quantized", q))
            inits.append(init(wn + "_scale", scale))
            xq, xs, xz = node("DynamicQuantizeLinear", [x], [tmp("xq"), tmp("xs"), tmp("xz")])
            if li < 2:
                inits.append(init(wn + "_zero_point", zero_point))
                acc = node("MatMulInteger", [xq, wn + "_quantized", xz, wn + "_zero_point"])
            else:
                acc = node("MatMulInteger", [xq, wn + "_quantized", xz])
            y = node("Mul", [node("Mul", [node("Cast", [acc], to=TensorProto.FLOAT), xs]), wn + "_scale"])
            x = node("Add", [y, bn])
        if li < 2:
            x = node("LeakyRelu", [x], alpha=0.01)
    node("LogSoftmax", [x], ["log_probabilities"], axis=-1)

    save_model(path, nodes, [f32_input("input_values", ["batch", 1, "samples"])],
               [f32_output("log_probabilities", ["batch", "frames", 7])], inits)


def windows(seed, count, samples=160000, rate=16000):
    """Speech-like test windows: a few gliding tones in noise, different for every window."""
    rng = np.random.default_rng(seed)
    t = np.arange(samples) / rate
    out = np.empty((count, 1, samples), F32)
    for i in range(count):
        sig = 0.02 * rng.standard_normal(samples)
        for _ in range(3):
            f0 = rng.uniform(90, 300)
            env = (np.sin(2 * np.pi * rng.uniform(0.2, 2.0) * t + rng.uniform(0, 6.3)) > 0.2)
            sig += 0.1 * env * np.sin(2 * np.pi * f0 * t * (1 + 0.05 * np.sin(2 * np.pi * 0.5 * t)))
        out[i, 0] = sig
    return out
