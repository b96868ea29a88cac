#!/usr/bin/python3
"""Exports the conformer encoder of a parakeet or cohere GGUF model (as the peer bench writes
them) to ONNX for conformer_peer_bench.

    conformer_onnx_export.py MODEL.gguf OUTDIR [int8]

Writes OUTDIR/encoder_{fp32,int8}.onnx (with "int8", that one only), each with its weights in a .bin beside it: the
GGUF weights dequantised, or every matrix product in the dynamic-int8 form (gguf_onnx.py),
convolutions kept in fp32 as that form keeps them. The batch norms are folded into the
depthwise convolutions, as ONNX Runtime itself would fold them.

Inputs: the frame-major features (frames x mels) and the relative-position sinusoids of the
subsampled length (2T' - 1 rows, position T' - 1 first). Output "encoded" (T' x d); a cohere
graph also gives the projection to the decoder's width and each decoder layer's
cross-attention keys and values ("ck.N", "cv.N": heads x T' x head_dim), as the engine's
encoder does.

Run with Debian's /usr/bin/python3 (python3-onnx, python3-numpy). A bench tool only.
"""

import os
import sys

import numpy as np

from gguf_onnx import Graph, read_gguf

EPS = 1e-5

# The tensor names of each family's encoder, after the layer prefix.
PARAKEET = {
    "pre": "encoder.pre.", "layer": "encoder.layers.{}.",
    "ff1": ("norm_ff1", "ff1.linear1", "ff1.linear2"), "ff2": ("norm_ff2", "ff2.linear1", "ff2.linear2"),
    "attn_norm": "norm_attn", "conv_norm": "norm_conv", "out_norm": "norm_out",
    "bn_mean": "conv.bn.running_mean", "bn_var": "conv.bn.running_var",
}
COHERE = {
    "pre": "enc.pre.", "layer": "enc.blk.{}.",
    "ff1": ("ff1.norm", "ff1.up", "ff1.down"), "ff2": ("ff2.norm", "ff2.up", "ff2.down"),
    "attn_norm": "attn.norm", "conv_norm": "conv.norm", "out_norm": "out_norm",
    "bn_mean": "conv.bn.mean", "bn_var": "conv.bn.var",
}


def export(keys, get, has, path, int8):
    if "parakeet.d_model" in keys:
        names, pre = PARAKEET, "parakeet."
        L, d, H = keys[pre + "n_layers"], keys[pre + "d_model"], keys[pre + "n_heads"]
        mels, xscaling = keys[pre + "n_mels"], bool(keys.get(pre + "xscaling", True))
    else:
        names, pre = COHERE, "cohere_transcribe.encoder."
        L, d, H = keys[pre + "n_layers"], keys[pre + "d_model"], keys[pre + "n_heads"]
        mels, xscaling = keys["cohere_transcribe.audio.n_mels"], False
    hd = d // H
    g = Graph(path, int8)
    feats = g.input("features", ["frames", mels])
    pos = g.input("pos", ["positions", d])

    def linear(x, name):
        w = get(name + ".weight")
        return g.matmul(x, w.reshape(w.shape[0], -1), get(name + ".bias") if has(name + ".bias") else None)

    def norm(x, name):
        return g.layer_norm(x, get(name + ".weight"), get(name + ".bias"), EPS)

    def silu(x):
        return g.op("Mul", [x, g.op("Sigmoid", [x])])

    # subsampling: an image of time down and frequency across, one channel
    x = g.reshape(feats, [1, 1, -1, mels])
    p = names["pre"] + "conv."
    for i, (stride, pad, group) in zip((0, 2, 3, 5, 6), ((2, 1, 1), (2, 1, 0), (1, 0, 1), (2, 1, 0), (1, 0, 1))):
        w = get(f"{p}{i}.weight")
        x = g.op("Conv", [x, g.weight(w), g.weight(get(f"{p}{i}.bias"))], strides=[stride, stride],
                 pads=[pad] * 4, group=group or w.shape[0])
        if group:
            x = g.op("Relu", [x])
    # 1 × C × T′ × F′ → T′ × (C · F′), frequency fastest within each channel
    x = g.reshape(g.op("Transpose", [x], perm=[0, 2, 1, 3]), [0, 0, -1])
    x = g.reshape(linear(x, names["pre"] + "out"), [-1, d])
    if xscaling:
        x = g.op("Mul", [x, g.weight(np.array(np.sqrt(d), np.float32))])

    scale = g.weight(np.array(1.0 / np.sqrt(hd), np.float32))
    zero_col = g.const([0, 0, 1, 0, 0, 0])
    # T′ and 2T′ from the rows of x, for the relative shift's reshapes
    t = g.op("Slice", [g.op("Shape", [x]), g.const([0]), g.const([1])])
    t2 = g.op("Mul", [t, g.const([2])])
    heads = g.const([H])

    def split(y):  # rows × d → H × rows × hd
        return g.op("Transpose", [g.reshape(y, [-1, H, hd])], perm=[1, 0, 2])

    def ffn_half(x, b, parts):
        n, up, down = parts
        y = linear(silu(linear(norm(x, b + n), b + up)), b + down)
        return g.op("Add", [x, g.op("Mul", [y, g.weight(np.array(0.5, np.float32))])])

    for i in range(L):
        b = names["layer"].format(i)
        x = ffn_half(x, b, names["ff1"])
        y = norm(x, b + names["attn_norm"])
        q = linear(y, b + "attn.q")
        k, v = split(linear(y, b + "attn.k")), split(linear(y, b + "attn.v"))
        qu = split(g.op("Add", [q, g.weight(get(b + "attn.pos_bias_u").reshape(-1))]))
        qv = split(g.op("Add", [q, g.weight(get(b + "attn.pos_bias_v").reshape(-1))]))
        pe = split(g.matmul(pos, get(b + "attn.pos.weight")))
        ac = g.op("MatMul", [qu, g.op("Transpose", [k], perm=[0, 2, 1])])
        bd = g.op("MatMul", [qv, g.op("Transpose", [pe], perm=[0, 2, 1])])  # H × T′ × (2T′ − 1)
        # query i reads column T′ − 1 − i + j for key j: a zero column in front, rows of T′,
        # the first dropped, rows of 2T′ − 1 again, the first T′ columns kept
        bd = g.op("Pad", [bd, zero_col])
        bd = g.op("Reshape", [bd, g.op("Concat", [heads, t2, t], axis=0)])
        bd = g.op("Slice", [bd, g.const([1]), g.const([2**62]), g.const([1])])
        bd = g.op("Reshape", [bd, g.op("Concat", [heads, t, g.op("Sub", [t2, g.const([1])])], axis=0)])
        bd = g.op("Slice", [bd, g.const([0]), t, g.const([2])])
        s = g.op("Softmax", [g.op("Mul", [g.op("Add", [ac, bd]), scale])], axis=-1)
        o = g.reshape(g.op("Transpose", [g.op("MatMul", [s, v])], perm=[1, 0, 2]), [-1, d])
        x = g.op("Add", [x, linear(o, b + "attn.out")])

        # convolution module: norm, pointwise up, GLU, depthwise over time (batch norm
        # folded in), SiLU, pointwise down
        y = linear(norm(x, b + names["conv_norm"]), b + "conv.pw1")
        a, gate = g.op("Split", [y, g.const([d, d])], n_out=2, axis=1)
        y = g.op("Mul", [a, g.op("Sigmoid", [gate])])
        taps = get(b + "conv.dw.weight").reshape(d, 1, -1)
        s = get(b + "conv.bn.weight") / np.sqrt(get(b + names["bn_var"]) + EPS)
        bias = (get(b + "conv.dw.bias") - get(b + names["bn_mean"])) * s + get(b + "conv.bn.bias")
        K = taps.shape[2]
        y = g.reshape(g.op("Transpose", [y], perm=[1, 0]), [1, d, -1])
        y = g.op("Conv", [y, g.weight(taps * s[:, None, None]), g.weight(bias.astype(np.float32))],
                 pads=[K // 2, K // 2], group=d)
        y = g.op("Transpose", [g.reshape(y, [d, -1])], perm=[1, 0])
        x = g.op("Add", [x, linear(silu(y), b + "conv.pw2")])
        x = ffn_half(x, b, names["ff2"])
        x = norm(x, b + names["out_norm"])

    if names is COHERE:
        x = linear(x, "enc.proj")
        dec = "cohere_transcribe.decoder."
        dh, dL = keys[dec + "n_heads"], keys[dec + "n_layers"]
        dd = keys[dec + "d_model"]
        g.output(x, "encoded", ["t", dd])
        for i in range(dL):
            for kind, name in (("ck", "cross_k"), ("cv", "cross_v")):
                y = g.op("Transpose", [g.reshape(linear(x, f"dec.blk.{i}.{name}"), [-1, dh, dd // dh])], perm=[1, 0, 2])
                g.output(y, f"{kind}.{i}", [dh, "t", dd // dh])
    else:
        g.output(x, "encoded", ["t", d])
    g.save()


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["int8"]):
        raise SystemExit(__doc__)
    keys, get, has = read_gguf(sys.argv[1])
    os.makedirs(sys.argv[2], exist_ok=True)
    for int8 in (True,) if sys.argv[3:] else (False, True):
        export(keys, get, has, os.path.join(sys.argv[2], f"encoder_{'int8' if int8 else 'fp32'}.onnx"), int8)


if __name__ == "__main__":
    main()
