"""The 8-bit operators as their definitions state them, and reference copies of 8-bit models
that the reference runtime computes exactly on any processor.

The runtime's own u8 × s8 MatMulInteger adds pairs of products in 16 bits with saturation on
processors without 8-bit dot-product instructions. A reference copy replaces it, and the
DynamicQuantizeLinear that feeds it, by plain operators whose results follow the definitions
on any processor: the quantisation by float arithmetic with Round (ties to even) and Clip, the
integer product by a double-precision MatMul of integer values, exact in any summation order.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F32 = np.float32


def dynamic_quantize_linear(x):
    """(y, y_scale, y_zero_point) of DynamicQuantizeLinear: uint8, ties to even, saturated.
    A range of zero takes scale 1.0, where the definition would divide by zero."""
    x = np.asarray(x, F32)
    lo = np.minimum(F32(0), x.min())
    hi = np.maximum(F32(0), x.max())
    scale = F32((hi - lo) / F32(255))
    if scale == 0:
        scale = F32(1)
    zero_point = np.clip(np.round(F32(0) - lo / scale), 0, 255)
    y = np.clip(np.round(x / scale) + zero_point, 0, 255)
    return y.astype(np.uint8), scale, np.uint8(zero_point)


def matmul_integer(a, b, a_zero_point=0, b_zero_point=0):
    """MatMulInteger in 64-bit integers, as int32; a per-column b_zero_point has B's last size."""
    a = np.asarray(a).astype(np.int64) - np.asarray(a_zero_point).astype(np.int64)
    b = np.asarray(b).astype(np.int64) - np.asarray(b_zero_point).astype(np.int64)
    return np.matmul(a, b).astype(np.int32)


_NUMPY_TYPES = {TensorProto.FLOAT: F32, TensorProto.INT32: np.int32, TensorProto.UINT8: np.uint8}


def evaluate(path, feeds):
    """Runs a graph of DynamicQuantizeLinear, MatMulInteger, Cast, Mul and Add nodes in numpy
    (float arithmetic in f32, integer products in 64 bits); returns every named value."""
    model = onnx.load(path)
    values = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    values.update(feeds)
    for node in model.graph.node:
        ins = [values[n] if n else None for n in node.input]
        if node.op_type == "DynamicQuantizeLinear":
            outs = dynamic_quantize_linear(ins[0])
        elif node.op_type == "MatMulInteger":
            zero_points = (ins + [0, 0])[2:4]
            outs = [matmul_integer(ins[0], ins[1], *(0 if z is None else z for z in zero_points))]
        elif node.op_type == "Cast":
            outs = [ins[0].astype(_NUMPY_TYPES[node.attribute[0].i])]
        elif node.op_type in ("Mul", "Add"):
            a, b = (np.asarray(v, F32) for v in ins)
            outs = [a * b if node.op_type == "Mul" else a + b]
        else:
            raise ValueError(f"{path}: no numpy form of {node.op_type}")
        values.update(zip(node.output, outs))
    return values


def _exact_nodes(node, constant):
    """The plain operators standing for one DynamicQuantizeLinear or MatMulInteger node."""
    out = []
    prefix = f"exact/{node.output[0]}/"

    def op(kind, ins, name, **attrs):
        out.append(helper.make_node(kind, ins, [prefix + name], **attrs))
        return prefix + name

    if node.op_type == "DynamicQuantizeLinear":
        x = node.input[0]
        y, y_scale, y_zero_point = node.output
        zero, one, top = constant("0", 0.0), constant("1", 1.0), constant("255", 255.0)
        lo = op("Min", [op("ReduceMin", [x], "min", keepdims=0), zero], "lo")
        hi = op("Max", [op("ReduceMax", [x], "max", keepdims=0), zero], "hi")
        scale = op("Div", [op("Sub", [hi, lo], "range"), top], "scale0")
        out.append(helper.make_node("Where", [op("Equal", [scale, zero], "empty"), one, scale], [y_scale]))
        zp = op("Clip", [op("Round", [op("Sub", [zero, op("Div", [lo, y_scale], "lo_steps")], "zp0")], "zp1"),
                         zero, top], "zp")
        out.append(helper.make_node("Cast", [zp], [y_zero_point], to=TensorProto.UINT8))
        q = op("Add", [op("Round", [op("Div", [x, y_scale], "steps")], "rounded"), zp], "shifted")
        out.append(helper.make_node("Cast", [op("Clip", [q, zero, top], "q")], [y], to=TensorProto.UINT8))
    elif node.op_type == "MatMulInteger":
        def centred(i, side):
            v = op("Cast", [node.input[i]], side, to=TensorProto.DOUBLE)
            if len(node.input) > i + 2 and node.input[i + 2]:
                zp = op("Cast", [node.input[i + 2]], side + "_zp", to=TensorProto.DOUBLE)
                v = op("Sub", [v, zp], side + "_centred")
            return v

        product = op("MatMul", [centred(0, "a"), centred(1, "b")], "product")
        out.append(helper.make_node("Cast", [product], [node.output[0]], to=TensorProto.INT32))
    else:
        return [node]
    return out


def write_exact_copy(src, dst):
    """Writes the model at src to dst with every DynamicQuantizeLinear and MatMulInteger in
    its exact form; everything else, initializers included, stays as it is."""
    model = onnx.load(src)
    graph = model.graph
    constants = {}

    def constant(label, value):
        name = f"exact/const_{label}"
        if name not in constants:
            constants[name] = numpy_helper.from_array(np.array(value, F32), name)
        return name

    nodes = [n for node in graph.node for n in _exact_nodes(node, constant)]
    del graph.node[:]
    graph.node.extend(nodes)
    graph.initializer.extend(constants.values())
    onnx.checker.check_model(model)
    onnx.save(model, dst)
