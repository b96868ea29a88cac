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
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

GGML_F32, GGML_F16, GGML_Q8_0 = 0, 1, 8


def read_gguf(path):
    """The keys (scalars and arrays) and the tensors (numpy float32, ggml's dims reversed)."""
    data = np.memmap(path, dtype=np.uint8, mode="r")
    pos = 0

    def take(fmt):
        nonlocal pos
        size = struct.calcsize(fmt)
        value = struct.unpack_from(fmt, data, pos)
        pos += size
        return value[0] if len(value) == 1 else value

    def text():
        nonlocal pos
        n = take("<Q")
        s = bytes(data[pos:pos + n]).decode("utf-8", "replace")
        pos += n
        return s

    scalar = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}

    def value(kind):
        if kind == 8:
            return text()
        if kind == 9:
            inner, n = take("<I"), take("<Q")
            return [value(inner) for _ in range(n)]
        return take(scalar[kind])

    if bytes(data[0:4]) != b"GGUF":
        raise SystemExit(f"{path}: not a GGUF file")
    pos = 4
    take("<I")
    n_tensors, n_keys = take("<Q"), take("<Q")
    keys = {}
    for _ in range(n_keys):
        name = text()
        keys[name] = value(take("<I"))
    infos = []
    for _ in range(n_tensors):
        name = text()
        dims = [take("<Q") for _ in range(take("<I"))]
        infos.append((name, dims, take("<I"), take("<Q")))
    align = keys.get("general.alignment", 32)
    base = (pos + align - 1) // align * align

    def tensor(dims, kind, offset):
        count = int(np.prod(dims))
        start = base + offset
        if kind == GGML_F32:
            t = np.frombuffer(data, dtype="<f4", count=count, offset=start)
        elif kind == GGML_F16:
            t = np.frombuffer(data, dtype="<f2", count=count, offset=start).astype(np.float32)
        elif kind == GGML_Q8_0:
            blocks = np.frombuffer(data, dtype=np.dtype([("d", "<f2"), ("q", "i1", 32)]), count=count // 32,
                                   offset=start)
            t = (blocks["q"].astype(np.float32) * blocks["d"].astype(np.float32)[:, None]).reshape(-1)
        else:
            raise SystemExit(f"tensor type {kind} is not handled")
        return np.ascontiguousarray(t.reshape(list(reversed(dims))), dtype=np.float32)

    tensors = {name: (dims, kind, offset) for name, dims, kind, offset in infos}
    return keys, lambda name: tensor(*tensors[name]), (lambda name: name in tensors)


class Graph:
    """Nodes and initialisers of one ONNX graph; weights go to an external .bin as they come."""

    def __init__(self, path, int8):
        self.path, self.int8 = path, int8
        self.bin_name = os.path.basename(path) + ".bin"
        self.bin = open(path + ".bin", "wb")
        self.nodes, self.inits, self.inputs, self.outputs = [], [], [], []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def weight(self, array, hint="w", dtype=None):
        array = np.ascontiguousarray(array, dtype=dtype or array.dtype)
        kind = {np.dtype(np.float32): TensorProto.FLOAT, np.dtype(np.int8): TensorProto.INT8,
                np.dtype(np.int64): TensorProto.INT64}[array.dtype]
        name = self.name(hint)
        t = TensorProto()
        t.name, t.data_type = name, kind
        t.dims.extend(array.shape)
        if array.nbytes < 64:
            t.raw_data = array.tobytes()
        else:
            offset = self.bin.tell()
            pad = (-offset) % 64
            self.bin.write(b"\0" * pad)
            offset += pad
            self.bin.write(array.tobytes())
            t.data_location = TensorProto.EXTERNAL
            for k, v in (("location", self.bin_name), ("offset", str(offset)), ("length", str(array.nbytes))):
                e = t.external_data.add()
                e.key, e.value = k, v
        self.inits.append(t)
        return name

    def const(self, values, dtype=np.int64):
        return self.weight(np.array(values, dtype=dtype), "c")

    def op(self, kind, inputs, n_out=1, **attrs):
        outs = [self.name(kind.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def input(self, name, shape, kind=TensorProto.FLOAT):
        self.inputs.append(helper.make_tensor_value_info(name, kind, shape))
        return name

    def output(self, value, name, shape):
        self.nodes.append(helper.make_node("Identity", [value], [name]))
        self.outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))

    def save(self):
        self.bin.close()
        g = helper.make_graph(self.nodes, "g", self.inputs, self.outputs, self.inits)
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)], producer_name="quorle-bench")
        m.ir_version = 8
        with open(self.path, "wb") as f:
            f.write(m.SerializeToString())

    # blocks

    def matmul(self, x, w_rows, bias=None):
        """x · wᵀ for a ggml matrix of `rows` outputs (numpy rows × inputs)."""
        wt = np.ascontiguousarray(w_rows.T)
        if self.int8:
            scale = max(float(np.abs(wt).max()), 1e-12) / 127.0
            q = np.clip(np.rint(wt / scale), -127, 127).astype(np.int8)
            xq, xs, xz = self.op("DynamicQuantizeLinear", [x], n_out=3)
            y = self.op("MatMulInteger", [xq, self.weight(q, "wq"), xz, self.weight(np.zeros((), np.int8), "wz")])
            y = self.op("Cast", [y], to=TensorProto.FLOAT)
            s = self.op("Mul", [xs, self.weight(np.array(scale, np.float32), "ws")])
            y = self.op("Mul", [y, s])
        else:
            y = self.op("MatMul", [x, self.weight(wt)])
        return self.op("Add", [y, self.weight(bias)]) if bias is not None else y

    def gelu(self, x):  # exact erf form
        e = self.op("Erf", [self.op("Div", [x, self.weight(np.array(np.sqrt(2.0), np.float32))])])
        h = self.op("Mul", [x, self.weight(np.array(0.5, np.float32))])
        return self.op("Mul", [h, self.op("Add", [e, self.weight(np.array(1.0, np.float32))])])

    def layer_norm(self, x, w, b, eps):
        return self.op("LayerNormalization", [x, self.weight(w), self.weight(b)], axis=-1, epsilon=eps)

    def rms_norm(self, x, w, eps):
        ms = self.op("ReduceMean", [self.op("Mul", [x, x])], axes=[-1], keepdims=1)
        r = self.op("Sqrt", [self.op("Add", [ms, self.weight(np.array(eps, np.float32))])])
        return self.op("Mul", [self.op("Div", [x, r]), self.weight(w)])

    def reshape(self, x, shape):
        return self.op("Reshape", [x, self.const(shape)])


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
