"""The speaker-embedding network (ResNet34 trunk with 32 base channels over 80 mel bins,
statistics pooling, a 5120 → 256 head and a mean vector) with random weights. Convolution
weights are INT8 with one scale per output channel and zero zero points; every activation a
convolution reads, and every pooling step, carries a rank-0 scale and an INT8 zero point."""

import numpy as np
from onnx import TensorProto, helper

from common import F32, init, save_model, uniform, f32_input, f32_output

# (c_out, c_in, kernel, stride, input tensor); row i uses onnx::Conv_{367+3i} and _{368+3i}.
_INPUTS = [None, 3, 11, 19, 27, 35, 43, 51, 59, 51, 71, 79, 87, 95, 103, 111, 119, 127, 119,
           139, 147, 155, 163, 171, 179, 187, 195, 203, 211, 219, 227, 219, 239, 247, 255, 263]


def _rows():
    rows, blocks = [(32, 1, 3, 1)], []
    c_prev = 32
    for si, (c, count) in enumerate([(32, 3), (64, 4), (128, 6), (256, 3)]):
        for b in range(count):
            first = b == 0 and si > 0
            rows.append((c, c_prev if first else c, 3, 2 if first else 1))
            rows.append((c, c, 3, 1))
            idx = [len(rows) - 2, len(rows) - 1]
            if first:
                rows.append((c, c_prev, 1, 2))
                idx.append(len(rows) - 1)
            blocks.append(idx)
        c_prev = c
    named = [row + (None if n is None else f"input.{n}",) for row, n in zip(rows, _INPUTS)]
    return named, blocks


CONV_TABLE, BLOCKS = _rows()
assert len(CONV_TABLE) == 36 and CONV_TABLE[35][4] == "input.263" and CONV_TABLE[9][4] == "input.51"

# name, scale, zero point
POOL_QUANT = {
    "centred": ("onnx::Mul_350", 0.02, 0),
    "variance": ("onnx::Mul_352", 0.01, -128),
    "frames": ("onnx::Mul_353", 1.0, -128),
    "unbiased": ("onnx::Add_357", 0.01, -128),
    "epsilon": ("onnx::Add_358", 1e-9, -128),
}
MEANS_QUANT = ("onnx::Concat_361", 0.02, -128)
STDS_QUANT = ("onnx::Concat_362", 0.01, -128)
GEMM_QUANT = ("onnx::Gemm_363", 0.02, -128)
HEAD_QUANT = ("onnx::Sub_364", 0.02, 0)
ACT_SCALE, ACT_ZERO = 0.04, -128


def build(path, seed):
    rng = np.random.default_rng(seed)
    inits, nodes = [], []
    counter = [0]

    def tmp(prefix):
        counter[0] += 1
        return f"{prefix}_{counter[0]}"

    def node(op, ins, out=None, **attrs):
        out = out or tmp(op.lower())
        nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    def act_quant(name, scale, zero_point):
        inits.append(init(name + "_scale", np.array(scale, F32)))
        inits.append(init(name + "_zero_point", np.array(zero_point, np.int8)))

    def qdq(name):
        q = node("QuantizeLinear", [name, name + "_scale", name + "_zero_point"])
        return node("DequantizeLinear", [q, name + "_scale", name + "_zero_point"])

    quantized_inputs = {}

    def conv(row, x_float, relu, out_name=None):
        c_out, c_in, k, stride, input_name = CONV_TABLE[row]
        wname, bname = f"onnx::Conv_{367 + 3 * row}", f"onnx::Conv_{368 + 3 * row}"
        w = (rng.standard_normal((c_out, c_in, k, k)) * np.sqrt(2.0 / (c_in * k * k)) * 0.6).astype(F32)
        scale = (np.abs(w).reshape(c_out, -1).max(axis=1) / 127.0).astype(F32)
        q = np.clip(np.round(w / scale[:, None, None, None]), -127, 127).astype(np.int8)
        inits.append(init(wname + "_quantized", q))
        inits.append(init(wname + "_scale", scale))
        inits.append(init(wname + "_zero_point", np.zeros(c_out, np.int8)))
        inits.append(init(bname, uniform(rng, (c_out,), 0.05)))
        wdq = node("DequantizeLinear", [wname + "_quantized", wname + "_scale", wname + "_zero_point"], axis=0)
        if input_name is not None:
            if input_name not in quantized_inputs:
                act_quant(input_name, ACT_SCALE, ACT_ZERO)
                quantized_inputs[input_name] = qdq(input_name)
            x = quantized_inputs[input_name]
        else:
            x = x_float
        pad = 1 if k == 3 else 0
        y = node("Conv", [x, wdq, bname], None if relu else out_name, kernel_shape=[k, k],
                 strides=[stride, stride], pads=[pad] * 4)
        return node("Relu", [y], out_name) if relu else y

    x = node("Unsqueeze", [node("Transpose", ["feats"], perm=[0, 2, 1]), "axes_1"])
    inits.append(init("axes_1", np.array([1], np.int64)))
    inits.append(init("axes_2", np.array([2], np.int64)))
    y = conv(0, x, True, CONV_TABLE[1][4])
    for bi, idx in enumerate(BLOCKS):
        t1 = conv(idx[0], y, True, CONV_TABLE[idx[1]][4])
        t2 = conv(idx[1], t1, False)
        r = conv(idx[2], y, False) if len(idx) == 3 else y
        out_name = CONV_TABLE[BLOCKS[bi + 1][0]][4] if bi + 1 < len(BLOCKS) else "trunk_out"
        y = node("Relu", [node("Add", [t2, r])], out_name)

    # Statistics pooling over frames of [N, 256·10, T'].
    inits.append(init("pool_shape", np.array([0, 2560, -1], np.int64)))
    inits.append(init("flat_shape", np.array([0, 2560], np.int64)))
    inits.append(init("one", np.array(1.0, F32)))
    for name, s, z in list(POOL_QUANT.values()) + [MEANS_QUANT, STDS_QUANT, GEMM_QUANT, HEAD_QUANT]:
        act_quant(name, s, z)
    z = node("Reshape", [y, "pool_shape"])
    mean = node("ReduceMean", [z], axes=[2], keepdims=1)
    centred = qdq(node("Sub", [z, mean], POOL_QUANT["centred"][0]))
    acc = node("ReduceSum", [node("Mul", [centred, centred]), "axes_2"], keepdims=1)
    nf = node("Cast", [node("Gather", [node("Shape", [z]), "gather_2"], axis=0)], to=TensorProto.FLOAT)
    inits.append(init("gather_2", np.array(2, np.int64)))
    nq = qdq(node("Identity", [nf], POOL_QUANT["frames"][0]))
    var = qdq(node("Div", [acc, nf], POOL_QUANT["variance"][0]))
    unbiased = qdq(node("Div", [node("Mul", [var, nq]), node("Sub", [nq, "one"])], POOL_QUANT["unbiased"][0]))
    nodes.append(helper.make_node("Constant", [], [POOL_QUANT["epsilon"][0]],
                                  value=helper.make_tensor("eps", TensorProto.FLOAT, [], [1e-7])))
    eps = qdq(POOL_QUANT["epsilon"][0])
    dev = node("Sqrt", [node("Add", [unbiased, eps])])
    means = qdq(node("Reshape", [mean, "flat_shape"], MEANS_QUANT[0]))
    stds = qdq(node("Reshape", [dev, "flat_shape"], STDS_QUANT[0]))
    pooled = qdq(node("Concat", [means, stds], GEMM_QUANT[0], axis=1))
    inits.append(init("model.seg_1.weight", uniform(rng, (256, 5120), 1.0 / np.sqrt(5120))))
    inits.append(init("model.seg_1.bias", uniform(rng, (256,), 0.05)))
    inits.append(init("mean_vec", (0.01 * rng.standard_normal(256)).astype(F32)))
    head = qdq(node("Gemm", [pooled, "model.seg_1.weight", "model.seg_1.bias"], HEAD_QUANT[0], transB=1))
    node("Sub", [head, "mean_vec"], "embs")

    save_model(path, nodes, [f32_input("feats", ["batch", "frames", 80])],
               [f32_output("embs", ["batch", 256])], inits)


def features(seed, count, frames):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((count, frames, 80)) * 2.0 - 4.0).astype(F32)
