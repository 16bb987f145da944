"""Shared helpers of the random-weight model generators."""

import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
F32 = np.float32


def init(name, array):
    """An initializer holding the array (raw_data, little-endian)."""
    # np.ascontiguousarray would turn a rank-0 array into rank 1.
    return numpy_helper.from_array(np.asarray(array, order="C"), name)


def uniform(rng, shape, bound):
    return rng.uniform(-bound, bound, size=shape).astype(F32)


def save_model(path, nodes, inputs, outputs, initializers, extra_opsets=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=initializers)
    opsets = [helper.make_opsetid("", OPSET)] + [helper.make_opsetid(d, v) for d, v in extra_opsets]
    model = helper.make_model(graph, opset_imports=opsets, producer_name="quorlen-testmodels")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def f32_input(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def f32_output(name, dims=("d0", "d1", "d2")):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, list(dims))


def write_f32(path, array):
    np.ascontiguousarray(array, dtype="<f4").tofile(path)


class Manifest:
    """The runs the reference runner executes; written as manifest.json."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.runs = []

    def add_run(self, name, model, inputs, outputs, optimization=None):
        """inputs: list of (input name, numpy array); written as NAME.in.INPUT.f32.
        optimization: the reference runtime's graph optimisation level for this run
        ("disabled", "basic", "extended" or "all"; all when not given)."""
        entries = []
        for input_name, array in inputs:
            file = f"{name}.in.{input_name}.f32"
            write_f32(os.path.join(self.out_dir, file), array)
            entries.append({"name": input_name, "file": file, "dims": list(array.shape)})
        run = {"name": name, "model": model, "inputs": entries, "outputs": outputs}
        if optimization is not None:
            run["optimization"] = optimization
        self.runs.append(run)

    def write(self):
        with open(os.path.join(self.out_dir, "manifest.json"), "w") as f:
            json.dump({"runs": self.runs}, f, indent=1)
