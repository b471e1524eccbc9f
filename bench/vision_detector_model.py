#!/usr/bin/python3
"""A MobileNet-sized detector graph (about 3.2 million parameters, random
weights) for the detection benchmark, written as argv[1]/vision_bench_detector.onnx."""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(1)
nodes, weights = [], []
BOXES, CLASSES = 10, 5


def conv(source, channels_in, channels_out, stride, group=1, kernel=3):
    name = f"conv{len(nodes)}"
    fan_in = channels_in // group * kernel * kernel
    w = rng.normal(0, np.sqrt(2.0 / fan_in), (channels_out, channels_in // group, kernel, kernel)).astype(np.float32)
    weights.append(numpy_helper.from_array(w, name + "_w"))
    weights.append(numpy_helper.from_array(np.zeros(channels_out, np.float32), name + "_b"))
    pad = kernel // 2
    nodes.append(helper.make_node("Conv", [source, name + "_w", name + "_b"], [name], strides=[stride, stride],
                                  pads=[pad] * 4, group=group, kernel_shape=[kernel, kernel]))
    nodes.append(helper.make_node("Relu", [name], [name + "_relu"]))
    return name + "_relu"


def dense(source, size_in, size_out, name):
    w = rng.normal(0, 0.05, (size_in, size_out)).astype(np.float32)
    weights.append(numpy_helper.from_array(w, name + "_w"))
    weights.append(numpy_helper.from_array(np.zeros((1, size_out), np.float32), name + "_b"))
    nodes.append(helper.make_node("MatMul", [source, name + "_w"], [name + "_mm"]))
    nodes.append(helper.make_node("Add", [name + "_mm", name + "_b"], [name + "_sum"]))
    nodes.append(helper.make_node("Sigmoid", [name + "_sum"], [name + "_sig"]))
    weights.append(numpy_helper.from_array(np.asarray([BOXES, size_out // BOXES], np.int64), name + "_shape"))
    nodes.append(helper.make_node("Reshape", [name + "_sig", name + "_shape"], [name]))


x = conv("image", 3, 32, 2)
channels = 32
for out, stride in [(64, 1), (128, 2), (128, 1), (256, 2), (256, 1), (512, 2)] + [(512, 1)] * 5 + [(1024, 2), (1024, 1)]:
    x = conv(x, channels, channels, stride, group=channels)  # depthwise
    x = conv(x, channels, out, 1, kernel=1)  # pointwise
    channels = out
nodes.append(helper.make_node("GlobalAveragePool", [x], ["pooled"]))
nodes.append(helper.make_node("Flatten", ["pooled"], ["features"], axis=1))
dense("features", channels, BOXES * CLASSES, "confidence")
dense("features", channels, BOXES * 4, "coordinates")

graph = helper.make_graph(
    nodes, "bench_detector", [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 224, 224])],
    [helper.make_tensor_value_info("confidence", TensorProto.FLOAT, [BOXES, CLASSES]),
     helper.make_tensor_value_info("coordinates", TensorProto.FLOAT, [BOXES, 4])], weights)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
model.ir_version = 6
entry = model.metadata_props.add()
entry.key, entry.value = "labels", json.dumps([f"class{i}" for i in range(CLASSES)])
onnx.checker.check_model(model)
onnx.save(model, os.path.join(sys.argv[1], "vision_bench_detector.onnx"))
print(sum(int(np.prod(w.dims)) for w in weights), "parameters")
