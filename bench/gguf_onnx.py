"""What the peer benches' ONNX exporters share: a GGUF reader and a graph builder whose matrix
products come out in fp32 or in the form ONNX Runtime's dynamic quantisation writes
(DynamicQuantizeLinear, MatMulInteger on symmetric per-tensor int8 weights, the two scales).
Weights go to a .bin beside the graph. Debian's /usr/bin/python3 (python3-onnx, python3-numpy);
a bench tool only.
"""

import os
import struct

import numpy as np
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
