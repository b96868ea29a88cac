#!/usr/bin/python3
"""Writes a small ONNX model shaped like a wav2vec2 CTC model: "input_values" [1, n]
in, "logits" [1, T, 5] out (kernel 400, stride 320, as a wav2vec2 feature encoder).

Column 0 is a constant blank score; column k + 1 peaks at the frame where a tone of
440, 660, 880 or 1100 Hz (k = 0..3) starts: Hann-windowed cos/sin filters give the
energy per tone, and its rise from one frame to the next is the score. The scores must
be peaky: scores that stay high while a tone lasts would let the aligner place a
character anywhere inside it.

  tone_wav2vec2_onnx.py OUT.onnx [--output-name NAME] [--rank1] [--int64]

The options make the broken variants a real model can have: another output name, a
flat output, integer scores.
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

TONES_HZ = [440.0, 660.0, 880.0, 1100.0]
KERNEL, STRIDE, RATE = 400, 320, 16000
ONSET_GAIN = 40.0
BLANK_SCORE = 5.0


def filters():
    n = np.arange(KERNEL)
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * n / KERNEL)
    # Scaled so that a full-scale tone has energy about 1 in its own filter pair.
    scale = 2.0 / hann.sum()
    rows = []
    for hz in TONES_HZ:
        rows.append(hann * np.cos(2 * np.pi * hz * n / RATE) * scale)
        rows.append(hann * np.sin(2 * np.pi * hz * n / RATE) * scale)
    return np.array(rows, dtype=np.float32).reshape(len(rows), 1, KERNEL)


def build(output_name, rank1, int64):
    k = len(TONES_HZ)
    pair_sum = np.zeros((k, 2 * k, 1), dtype=np.float32)
    for i in range(k):
        pair_sum[i, 2 * i, 0] = pair_sum[i, 2 * i + 1, 0] = 1.0
    rise = np.tile(np.array([-1.0, 1.0], dtype=np.float32), (k, 1, 1))
    inits = [
        numpy_helper.from_array(np.array([1, 1, -1], dtype=np.int64), "wave_shape"),
        numpy_helper.from_array(filters(), "tone_filters"),
        numpy_helper.from_array(pair_sum, "pair_sum"),
        numpy_helper.from_array(rise, "rise"),
        numpy_helper.from_array(np.array(ONSET_GAIN, dtype=np.float32), "gain"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
        numpy_helper.from_array(np.array(BLANK_SCORE, dtype=np.float32), "blank_score"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "first"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "channel_axis"),
    ]
    nodes = [
        helper.make_node("Reshape", ["input_values", "wave_shape"], ["wave"]),
        helper.make_node("Conv", ["wave", "tone_filters"], ["parts"], kernel_shape=[KERNEL], strides=[STRIDE]),
        helper.make_node("Mul", ["parts", "parts"], ["parts_sq"]),
        helper.make_node("Conv", ["parts_sq", "pair_sum"], ["energy"], kernel_shape=[1]),
        # energy[t] - energy[t - 1], the frame before the first counting as silence.
        helper.make_node("Conv", ["energy", "rise"], ["delta"], kernel_shape=[2], pads=[1, 0], group=k),
        helper.make_node("Relu", ["delta"], ["onset"]),
        helper.make_node("Mul", ["onset", "gain"], ["tone_scores"]),
        helper.make_node("Slice", ["onset", "first", "one", "channel_axis"], ["one_channel"]),
        helper.make_node("Mul", ["one_channel", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "blank_score"], ["blank"]),
        helper.make_node("Concat", ["blank", "tone_scores"], ["columns"], axis=1),
        helper.make_node("Transpose", ["columns"], ["frames"], perm=[0, 2, 1]),
    ]
    last = "frames"
    if rank1:
        inits.append(numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat"))
        nodes.append(helper.make_node("Reshape", [last, "flat"], ["flat_frames"]))
        last = "flat_frames"
    if int64:
        nodes.append(helper.make_node("Cast", [last], ["int_frames"], to=TensorProto.INT64))
        last = "int_frames"
    nodes.append(helper.make_node("Identity", [last], [output_name]))
    out_type = TensorProto.INT64 if int64 else TensorProto.FLOAT
    out_shape = [None] if rank1 else [1, None, k + 1]
    graph = helper.make_graph(
        nodes,
        "tone_wav2vec2",
        [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, None])],
        [helper.make_tensor_value_info(output_name, out_type, out_shape)],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--output-name", default="logits")
    p.add_argument("--rank1", action="store_true")
    p.add_argument("--int64", action="store_true")
    a = p.parse_args()
    onnx.save(build(a.output_name, a.rank1, a.int64), a.out)


if __name__ == "__main__":
    main()
