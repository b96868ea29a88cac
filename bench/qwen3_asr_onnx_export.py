#!/usr/bin/python3
"""Exports a qwen3-asr GGUF model (as qwen3_asr_bench writes it) to ONNX for the peer bench.

    qwen3_asr_onnx_export.py MODEL.gguf OUTDIR

Writes OUTDIR/{encoder,lm}_{fp32,int8}.onnx, each with its weights in a .bin beside it. The
fp32 graphs carry the GGUF weights dequantised; the int8 graphs carry every matrix product
in the form ONNX Runtime's dynamic quantisation writes (DynamicQuantizeLinear, then
MatMulInteger on symmetric per-tensor int8 weights, then the two scales), convolutions
kept in fp32 as it keeps them.

The encoder takes the chunked spectrogram (chunks x 1 x mels x frames), the position rows of
one chunk and the additive attention mask, and gives the audio embeddings. The language
model is one cached step: input rows, the rotary cos/sin rows, the additive causal mask and
each layer's past keys and values (kv heads x positions x head_dim); it gives the last
row's logits and each layer's present keys and values.

Run with Debian's /usr/bin/python3 (python3-onnx, python3-numpy). A bench tool only.
"""

import os
import sys

import numpy as np

from gguf_onnx import Graph, read_gguf


def export_encoder(keys, get, has, path, int8):
    g = Graph(path, int8)
    pre = "qwen3asr.audio."
    L, H, hd = keys[pre + "n_layers"], keys[pre + "n_heads"], keys[pre + "head_dim"]
    mels = keys["qwen3asr.n_mels"]
    mel = g.input("mel", ["chunks", 1, mels, "frames"])
    pe = g.input("pe", ["tokens", "d"])
    mask = g.input("mask", ["n", "n"])
    x = mel
    for i in (1, 2, 3):
        x = g.op("Conv", [x, g.weight(get(f"audio.conv.{i}.weight")), g.weight(get(f"audio.conv.{i}.bias"))],
                 strides=[2, 2], pads=[1, 1, 1, 1])
        x = g.gelu(x)
    # chunks × channels × frequency × time → chunks × time × (channels · frequency)
    x = g.op("Transpose", [x], perm=[0, 3, 1, 2])
    x = g.reshape(x, [0, 0, -1])
    x = g.matmul(x, get("audio.conv_out.weight"), get("audio.conv_out.bias") if has("audio.conv_out.bias") else None)
    x = g.op("Add", [x, pe])
    D = get("audio.conv_out.weight").shape[0]
    x = g.reshape(x, [-1, D])
    scale = g.weight(np.array(1.0 / np.sqrt(hd), np.float32))
    for i in range(L):
        b = f"audio.blk.{i}."
        y = g.layer_norm(x, get(b + "attn_norm.weight"), get(b + "attn_norm.bias"), 1e-5)
        heads = lambda w: g.op("Transpose", [g.reshape(g.matmul(y, get(b + w + ".weight"), get(b + w + ".bias")),
                                                       [-1, H, hd])], perm=[1, 0, 2])
        q, k, v = heads("attn_q"), heads("attn_k"), heads("attn_v")
        s = g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 2, 1])])
        s = g.op("Softmax", [g.op("Add", [g.op("Mul", [s, scale]), mask])], axis=-1)
        o = g.op("Transpose", [g.op("MatMul", [s, v])], perm=[1, 0, 2])
        o = g.reshape(o, [-1, H * hd])
        x = g.op("Add", [x, g.matmul(o, get(b + "attn_out.weight"), get(b + "attn_out.bias"))])
        y = g.layer_norm(x, get(b + "ffn_norm.weight"), get(b + "ffn_norm.bias"), 1e-5)
        y = g.gelu(g.matmul(y, get(b + "ffn_up.weight"), get(b + "ffn_up.bias")))
        x = g.op("Add", [x, g.matmul(y, get(b + "ffn_down.weight"), get(b + "ffn_down.bias"))])
    x = g.layer_norm(x, get("audio.ln_post.weight"), get("audio.ln_post.bias"), 1e-5)
    x = g.gelu(g.matmul(x, get("audio.proj1.weight"), get("audio.proj1.bias")))
    x = g.matmul(x, get("audio.proj2.weight"), get("audio.proj2.bias"))
    g.output(x, "embeddings", ["n", "out"])
    g.save()


def export_lm(keys, get, path, int8):
    g = Graph(path, int8)
    pre = "qwen3asr.llm."
    L, H, KV, hd = keys[pre + "n_layers"], keys[pre + "n_heads"], keys[pre + "n_kv_heads"], keys[pre + "head_dim"]
    D, eps = keys[pre + "d_model"], keys[pre + "rms_norm_eps"]
    x = g.input("x", ["t", D])
    cos = g.input("cos", ["t", hd])
    sin = g.input("sin", ["t", hd])
    mask = g.input("mask", ["t", "m"])
    scale = g.weight(np.array(1.0 / np.sqrt(hd), np.float32))
    half = hd // 2

    def rope(t):  # t: heads × T × hd, halves rotated (the neox order)
        a = g.op("Slice", [t, g.const([0]), g.const([half]), g.const([2])])
        b = g.op("Slice", [t, g.const([half]), g.const([hd]), g.const([2])])
        rot = g.op("Concat", [g.op("Neg", [b]), a], axis=2)
        return g.op("Add", [g.op("Mul", [t, cos]), g.op("Mul", [rot, sin])])

    presents = []
    for i in range(L):
        b = f"blk.{i}."
        pk = g.input(f"past_k.{i}", [KV, "p", hd])
        pv = g.input(f"past_v.{i}", [KV, "p", hd])
        h = g.rms_norm(x, get(b + "attn_norm.weight"), eps)
        q = g.rms_norm(g.reshape(g.matmul(h, get(b + "attn_q.weight")), [-1, H, hd]), get(b + "attn_q_norm.weight"), eps)
        k = g.rms_norm(g.reshape(g.matmul(h, get(b + "attn_k.weight")), [-1, KV, hd]), get(b + "attn_k_norm.weight"), eps)
        v = g.reshape(g.matmul(h, get(b + "attn_v.weight")), [-1, KV, hd])
        q = rope(g.op("Transpose", [q], perm=[1, 0, 2]))
        k = rope(g.op("Transpose", [k], perm=[1, 0, 2]))
        v = g.op("Transpose", [v], perm=[1, 0, 2])
        k_all = g.op("Concat", [pk, k], axis=1)
        v_all = g.op("Concat", [pv, v], axis=1)
        presents += [k_all, v_all]
        # the query heads that share a kv head read it as one batch: kv × (rep · T) × hd
        qg = g.reshape(q, [KV, -1, hd])
        s = g.op("Mul", [g.op("MatMul", [qg, g.op("Transpose", [k_all], perm=[0, 2, 1])]), scale])
        s = g.op("Add", [g.reshape(s, [H, -1, 0]), mask])  # H × T × m, so the mask broadcasts
        s = g.reshape(g.op("Softmax", [s], axis=-1), [KV, -1, 0])
        o = g.reshape(g.op("MatMul", [s, v_all]), [H, -1, hd])
        o = g.reshape(g.op("Transpose", [o], perm=[1, 0, 2]), [-1, H * hd])
        x = g.op("Add", [x, g.matmul(o, get(b + "attn_output.weight"))])
        h = g.rms_norm(x, get(b + "ffn_norm.weight"), eps)
        gate = g.matmul(h, get(b + "ffn_gate.weight"))
        gate = g.op("Mul", [gate, g.op("Sigmoid", [gate])])
        up = g.matmul(h, get(b + "ffn_up.weight"))
        x = g.op("Add", [x, g.matmul(g.op("Mul", [gate, up]), get(b + "ffn_down.weight"))])
    x = g.op("Slice", [x, g.const([-1]), g.const([2**62]), g.const([0])])
    x = g.rms_norm(x, get("output_norm.weight"), eps)
    g.output(g.matmul(x, get("output.weight")), "logits", [1, "vocab"])
    for i in range(L):
        g.output(presents[2 * i], f"present_k.{i}", [KV, "m", hd])
        g.output(presents[2 * i + 1], f"present_v.{i}", [KV, "m", hd])
    g.save()


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    keys, get, has = read_gguf(sys.argv[1])
    os.makedirs(sys.argv[2], exist_ok=True)
    for int8 in (False, True):
        kind = "int8" if int8 else "fp32"
        export_encoder(keys, get, has, os.path.join(sys.argv[2], f"encoder_{kind}.onnx"), int8)
        export_lm(keys, get, os.path.join(sys.argv[2], f"lm_{kind}.onnx"), int8)


if __name__ == "__main__":
    main()
