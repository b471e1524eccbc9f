#!/usr/bin/python3
"""Writes a sound classifier graph of about MEGABYTES MB (10^6 bytes) into FILE.

Usage: large_graph.py MEGABYTES FILE

A 32 x 32 picture, averaged to 3 values, then a 1 x 1 convolution of K
filters: K scores. Nearly all of the file is that constant, streamed out in blocks, so
that a graph of gigabytes is written without holding it in memory.
"""
import sys

import onnx
from onnx import TensorProto, helper


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, length):
    """The tag and length of a length-delimited field."""
    return varint(number << 3 | 2) + varint(length)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    wanted = int(float(sys.argv[1]) * 1000 * 1000)
    columns = max(1, wanted // 12)
    raw_bytes = 3 * columns * 4

    graph = helper.make_graph(
        [helper.make_node("GlobalAveragePool", ["image"], ["pooled"]),
         helper.make_node("Conv", ["pooled", "weights"], ["filtered"], kernel_shape=[1, 1]),
         helper.make_node("Flatten", ["filtered"], ["scores"])],
        "large_classifier",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 32, 32])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, columns])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    graph_bytes = model.graph.SerializeToString()
    model.ClearField("graph")
    model_bytes = model.SerializeToString()

    # The constant without its data; raw_data (field 9) follows it in blocks.
    header = TensorProto(name="weights", data_type=TensorProto.FLOAT, dims=[columns, 3, 1, 1]).SerializeToString()
    tensor_length = len(header) + len(field(9, raw_bytes)) + raw_bytes
    initializer = field(5, tensor_length)
    graph_length = len(graph_bytes) + len(initializer) + tensor_length

    block_floats = 1 << 20
    block = (b"\x6f\x12\x83\x3a" * block_floats)  # 0.001f, little-endian
    with open(sys.argv[2], "wb") as out:
        out.write(model_bytes)
        out.write(field(7, graph_length))
        out.write(graph_bytes)
        out.write(initializer)
        out.write(header)
        out.write(field(9, raw_bytes))
        left = raw_bytes
        while left:
            part = block[:min(left, len(block))]
            out.write(part)
            left -= len(part)


main()
