#!/usr/bin/python3
"""Converts a Silero-form voice-activity ONNX model (16 kHz) into the engine's VAD model file.

usage: silero_vad_convert.py MODEL.onnx OUT.bin [--version X.Y.Z]

The file: "lmgg" magic, type name, version, window and context sizes, the encoder's layer
sizes, the LSTM and head sizes, then one record per tensor (dims, name length, ggml type,
extents innermost first, name, raw little-endian data). Everything is stored as f32 (the
engine also reads half-precision convolution kernels, but those move the probabilities by
more than 1e-3 from the model's own); the LSTM gates keep the ONNX order (i, f, g, o).
"""

import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

GGML_F32 = 0
GGML_F16 = 1

N_WINDOW = 512
CONTEXT = 64
HOP = 128


def load_weights(path):
    model = onnx.load(path)
    weights = {}
    for init in model.graph.initializer:
        name = init.name
        if name.startswith("model."):
            name = name[len("model."):]
        weights[name] = numpy_helper.to_array(init).astype(np.float32)
    return weights


def record(out, name, array, ggml_type):
    full = ("_model." + name).encode()
    extents = list(reversed(array.shape))  # innermost first
    out.write(struct.pack("<iii", len(extents), len(full), ggml_type))
    out.write(struct.pack("<%di" % len(extents), *extents))
    out.write(full)
    dtype = "<f2" if ggml_type == GGML_F16 else "<f4"
    out.write(np.ascontiguousarray(array, dtype=dtype).tobytes())


def main(argv):
    args = [a for a in argv[1:]]
    version = "6.2.0"
    if "--version" in args:
        i = args.index("--version")
        version = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        sys.stderr.write(__doc__)
        return 2
    src, dst = args
    w = load_weights(src)
    need = ["stft.forward_basis_buffer", "decoder.rnn.weight_ih", "decoder.rnn.weight_hh", "decoder.rnn.bias_ih",
            "decoder.rnn.bias_hh", "decoder.decoder.2.weight", "decoder.decoder.2.bias"]
    need += ["encoder.%d.reparam_conv.%s" % (i, k) for i in range(4) for k in ("weight", "bias")]
    missing = [n for n in need if n not in w]
    if missing:
        sys.stderr.write("%s: not a supported model, missing %s\n" % (src, ", ".join(missing)))
        return 1
    hidden = w["decoder.rnn.weight_hh"].shape[1]
    head = w["decoder.decoder.2.weight"]
    major, minor, patch = (int(x) for x in version.split("."))
    with open(dst, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        name = b"silero-16k"
        out.write(struct.pack("<i", len(name)))
        out.write(name)
        out.write(struct.pack("<iii", major, minor, patch))
        out.write(struct.pack("<ii", N_WINDOW, CONTEXT))
        out.write(struct.pack("<i", 4))
        for i in range(4):
            c_out, c_in, k = w["encoder.%d.reparam_conv.weight" % i].shape
            out.write(struct.pack("<iii", c_in, c_out, k))
        out.write(struct.pack("<iiii", HOP, hidden, head.shape[1], head.shape[0]))

        record(out, "stft.forward_basis_buffer", w["stft.forward_basis_buffer"], GGML_F32)
        for i in range(4):
            record(out, "encoder.%d.reparam_conv.weight" % i, w["encoder.%d.reparam_conv.weight" % i], GGML_F32)
            record(out, "encoder.%d.reparam_conv.bias" % i, w["encoder.%d.reparam_conv.bias" % i], GGML_F32)
        for n in ("weight_ih", "bias_ih", "weight_hh", "bias_hh"):
            record(out, "decoder.rnn." + n, w["decoder.rnn." + n], GGML_F32)
        record(out, "decoder.decoder.2.weight", head.reshape(head.shape[0], head.shape[1]), GGML_F32)
        record(out, "decoder.decoder.2.bias", w["decoder.decoder.2.bias"], GGML_F32)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
