"""The speaker-embedding network (ResNet34 trunk with 32 base channels over 80 mel bins,
statistics pooling, a 5120 → 256 head and a mean vector) with random weights, in two forms:

- "qdq": convolution weights INT8 with one scale per output channel and zero zero points; every
  activation a convolution reads, and every pooling step, carries a rank-0 scale and an INT8
  zero point, applied in the graph as QuantizeLinear/DequantizeLinear pairs. The scales come
  from a float run of the same weights on calibration features (max |x| / 127).
- "f32": the same weights dequantised into plain float initializers, and no quantisation.
"""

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

# Pooling and head activations: name and zero point; the scale comes from the float run,
# except for the frame count and the epsilon, whose values are exact constants.
POOL_QUANT = {
    "centred": ("onnx::Mul_350", 0),
    "variance": ("onnx::Mul_352", -128),
    "frames": ("onnx::Mul_353", -128),
    "unbiased": ("onnx::Add_357", -128),
    "epsilon": ("onnx::Add_358", -128),
}
FIXED_SCALES = {"onnx::Mul_353": 1.0, "onnx::Add_358": 1e-9}
MEANS_QUANT = ("onnx::Concat_361", -128)
STDS_QUANT = ("onnx::Concat_362", -128)
GEMM_QUANT = ("onnx::Gemm_363", -128)
HEAD_QUANT = ("onnx::Sub_364", 0)
ACT_ZERO = -128  # convolution inputs follow a ReLU
EPSILON = 1e-7


def random_weights(seed):
    """Per convolution row: (INT8 weights, per-channel scales, float bias); then the head."""
    rng = np.random.default_rng(seed)
    convs = []
    for c_out, c_in, k, _, _ in CONV_TABLE:
        w = (rng.standard_normal((c_out, c_in, k, k)) * np.sqrt(2.0 / (c_in * k * k)) * 0.6).astype(F32)
        scale = (np.abs(w).reshape(c_out, -1).max(axis=1) / 127.0).astype(F32)
        q = np.clip(np.round(w / scale[:, None, None, None]), -127, 127).astype(np.int8)
        convs.append((q, scale, uniform(rng, (c_out,), 0.05)))
    head_w = uniform(rng, (256, 5120), 1.0 / np.sqrt(5120))
    head_b = uniform(rng, (256,), 0.05)
    mean_vec = (0.01 * rng.standard_normal(256)).astype(F32)
    return convs, head_w, head_b, mean_vec


def dequantised(conv):
    q, scale, _ = conv
    return (q.astype(F32) * scale[:, None, None, None]).astype(F32)


def _conv2d(x, w, b, stride, pad):
    n, c, h, wd = x.shape
    o, _, k, _ = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    ho, wo = (h + 2 * pad - k) // stride + 1, (wd + 2 * pad - k) // stride + 1
    cols = np.empty((n, c, k, k, ho, wo), F32)
    for i in range(k):
        for j in range(k):
            cols[:, :, i, j] = xp[:, :, i:i + stride * (ho - 1) + 1:stride, j:j + stride * (wo - 1) + 1:stride]
    y = np.matmul(w.reshape(o, -1), cols.reshape(n, c * k * k, ho * wo))
    return y.reshape(n, o, ho, wo) + b[None, :, None, None]


def activation_scales(weights, feats):
    """max |x| / 127 of every quantised tensor in a float run of the network on feats."""
    convs, head_w, head_b, _ = weights
    seen = {}

    def note(name, x):
        seen[name] = max(seen.get(name, 0.0), float(np.max(np.abs(x))))

    def conv(row, x, relu):
        w = dequantised(convs[row])
        y = _conv2d(x, w, convs[row][2], CONV_TABLE[row][3], 1 if CONV_TABLE[row][2] == 3 else 0)
        return np.maximum(y, 0) if relu else y

    y = conv(0, np.transpose(feats, (0, 2, 1))[:, None], True)
    note(CONV_TABLE[1][4], y)
    for bi, idx in enumerate(BLOCKS):
        t1 = conv(idx[0], y, True)
        note(CONV_TABLE[idx[1]][4], t1)
        r = conv(idx[2], y, False) if len(idx) == 3 else y
        y = np.maximum(conv(idx[1], t1, False) + r, 0)
        if bi + 1 < len(BLOCKS):
            note(CONV_TABLE[BLOCKS[bi + 1][0]][4], y)
    z = y.reshape(y.shape[0], 2560, -1)
    nf = F32(z.shape[2])
    mean = z.mean(axis=2, keepdims=True)
    centred = z - mean
    var = (centred * centred).sum(axis=2, keepdims=True) / nf
    unbiased = var * nf / (nf - 1)
    dev = np.sqrt(unbiased + F32(EPSILON))
    pooled = np.concatenate([mean[:, :, 0], dev[:, :, 0]], axis=1)
    for name, x in [(POOL_QUANT["centred"][0], centred), (POOL_QUANT["variance"][0], var),
                    (POOL_QUANT["unbiased"][0], unbiased), (MEANS_QUANT[0], mean),
                    (STDS_QUANT[0], dev), (GEMM_QUANT[0], pooled),
                    (HEAD_QUANT[0], pooled @ head_w.T + head_b)]:
        note(name, x)
    return {name: F32(max(m, 1e-6) / 127.0) for name, m in seen.items()}


def build(path, seed, form, calibration=None):
    """form "qdq" needs calibration features [N, T, 80] for its activation scales."""
    assert form in ("qdq", "f32")
    quantised = form == "qdq"
    weights = random_weights(seed)
    convs, head_w, head_b, mean_vec = weights
    scales = activation_scales(weights, calibration) if quantised else {}
    scales.update(FIXED_SCALES)
    inits, nodes = [], []
    counter = [0]

    def tmp(prefix):
        counter[0] += 1
        return f"{prefix}_{counter[0]}"

    def node(op, ins, out=None, **attrs):
        out = out or tmp(op.lower())
        nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    def act_quant(name, zero_point):
        inits.append(init(name + "_scale", np.array(scales[name], F32)))
        inits.append(init(name + "_zero_point", np.array(zero_point, np.int8)))

    def qdq(name, zero_point):
        """The tensor `name` quantise-dequantised (qdq form), else itself."""
        if not quantised:
            return name
        act_quant(name, zero_point)
        q = node("QuantizeLinear", [name, name + "_scale", name + "_zero_point"])
        return node("DequantizeLinear", [q, name + "_scale", name + "_zero_point"])

    quantized_inputs = {}

    def conv(row, x_float, relu, out_name=None):
        c_out, c_in, k, stride, input_name = CONV_TABLE[row]
        wname, bname = f"onnx::Conv_{367 + 3 * row}", f"onnx::Conv_{368 + 3 * row}"
        q, scale, bias = convs[row]
        inits.append(init(bname, bias))
        if quantised:
            inits.append(init(wname + "_quantized", q))
            inits.append(init(wname + "_scale", scale))
            inits.append(init(wname + "_zero_point", np.zeros(c_out, np.int8)))
            w = node("DequantizeLinear", [wname + "_quantized", wname + "_scale", wname + "_zero_point"], axis=0)
        else:
            inits.append(init(wname, dequantised(convs[row])))
            w = wname
        if input_name is not None:
            if input_name not in quantized_inputs:
                quantized_inputs[input_name] = qdq(input_name, ACT_ZERO)
            x = quantized_inputs[input_name]
        else:
            x = x_float
        pad = 1 if k == 3 else 0
        y = node("Conv", [x, w, bname], None if relu else out_name, kernel_shape=[k, k],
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
    inits.append(init("gather_2", np.array(2, np.int64)))
    z = node("Reshape", [y, "pool_shape"])
    mean = node("ReduceMean", [z], axes=[2], keepdims=1)
    centred = qdq(node("Sub", [z, mean], POOL_QUANT["centred"][0]), POOL_QUANT["centred"][1])
    acc = node("ReduceSum", [node("Mul", [centred, centred]), "axes_2"], keepdims=1)
    nf = node("Cast", [node("Gather", [node("Shape", [z]), "gather_2"], axis=0)], to=TensorProto.FLOAT)
    nq = qdq(node("Identity", [nf], POOL_QUANT["frames"][0]), POOL_QUANT["frames"][1])
    var = qdq(node("Div", [acc, nf], POOL_QUANT["variance"][0]), POOL_QUANT["variance"][1])
    unbiased = qdq(node("Div", [node("Mul", [var, nq]), node("Sub", [nq, "one"])], POOL_QUANT["unbiased"][0]),
                   POOL_QUANT["unbiased"][1])
    nodes.append(helper.make_node("Constant", [], [POOL_QUANT["epsilon"][0]],
                                  value=helper.make_tensor("eps", TensorProto.FLOAT, [], [EPSILON])))
    eps = qdq(POOL_QUANT["epsilon"][0], POOL_QUANT["epsilon"][1])
    dev = node("Sqrt", [node("Add", [unbiased, eps])])
    means = qdq(node("Reshape", [mean, "flat_shape"], MEANS_QUANT[0]), MEANS_QUANT[1])
    stds = qdq(node("Reshape", [dev, "flat_shape"], STDS_QUANT[0]), STDS_QUANT[1])
    pooled = qdq(node("Concat", [means, stds], GEMM_QUANT[0], axis=1), GEMM_QUANT[1])
    inits.append(init("model.seg_1.weight", head_w))
    inits.append(init("model.seg_1.bias", head_b))
    inits.append(init("mean_vec", mean_vec))
    head = qdq(node("Gemm", [pooled, "model.seg_1.weight", "model.seg_1.bias"], HEAD_QUANT[0], transB=1),
               HEAD_QUANT[1])
    node("Sub", [head, "mean_vec"], "embs")

    save_model(path, nodes, [f32_input("feats", ["batch", "frames", 80])],
               [f32_output("embs", ["batch", 256])], inits)


def features(seed, count, frames):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((count, frames, 80)) * 2.0 - 4.0).astype(F32)
