#!/usr/bin/python3
"""ONNX models for the vision tests, written with python3-onnx.

    /usr/bin/python3 onnx_models.py OUTDIR

Writes every model below into OUTDIR and prints one line per file:
"<file name> <sha256>". The bytes are deterministic (fixed values and a
seeded generator), so tests pin the digests.

All graphs use opset 11 and ir_version 7 and spell out every Conv's
kernel_shape (OpenCV 4.6 refuses a Conv without it). Scripted outputs are a
zero 1x1 convolution of the globally pooled input plus a constant bias, so
the values come out exactly as written here whatever the frame.

  yolox_rows.onnx        [1,3,416,416] -> [1,6,85]    scripted YOLOX rows
  yolox_wide.onnx        [1,3,416,416] -> [1,4,86]    a YOLOX export of the wrong width
  yolox_s_rows.onnx      [1,3,640,640] -> [1,3,85]    scripted rows at 640
  cell_means.onnx        [1,3,416,416] -> [1,2704,3]  each 8x8 cell's mean colour
  picodet_rows.onnx      [1,3,416,416] -> 4 class maps, then 4 distance maps
  picodet_seven.onnx     the same with the last distance map left out
  picodet_int_dist.onnx  the same with level 1's distance map declared int64
  ppyoloe_rows.onnx      [1,3,640,640] -> [1,4,84]
  ppyoloe_wide.onnx      [1,3,640,640] -> [1,8400,85]
  fails_forward.onnx     parses, fails its first forward
  nano_random.onnx       a YOLOX-nano-shaped random network at 416 (benchmark)
  nano_random_640.onnx   the same at 640
"""

import hashlib
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11


def save(outdir, name, nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, name.replace(".onnx", ""), inputs, outputs, inits)
    model = helper.make_model(
        graph, producer_name="plenwarth-tests", opset_imports=[helper.make_opsetid("", OPSET)]
    )
    model.ir_version = 7
    onnx.checker.check_model(model)
    data = model.SerializeToString()
    with open(os.path.join(outdir, name), "wb") as f:
        f.write(data)
    print(name, hashlib.sha256(data).hexdigest())


def image_input(size):
    return helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])


def scripted(prefix, values, nodes, inits):
    """Nodes that make `values` (any shape) exactly from the pooled input."""
    values = np.asarray(values, dtype=np.float32)
    count = int(values.size)
    inits.append(numpy_helper.from_array(np.zeros((count, 3, 1, 1), np.float32), prefix + "_w"))
    inits.append(numpy_helper.from_array(values.reshape(-1), prefix + "_b"))
    inits.append(numpy_helper.from_array(np.array(values.shape, np.int64), prefix + "_shape"))
    nodes.append(
        helper.make_node(
            "Conv", ["pooled", prefix + "_w", prefix + "_b"], [prefix + "_c"], kernel_shape=[1, 1]
        )
    )
    nodes.append(helper.make_node("Reshape", [prefix + "_c", prefix + "_shape"], [prefix]))


def pooled_nodes():
    return [helper.make_node("GlobalAveragePool", ["images"], ["pooled"])]


def rows_model(outdir, name, size, rows):
    nodes, inits = pooled_nodes(), []
    rows = np.asarray(rows, np.float32)
    scripted("output", rows[None, :, :], nodes, inits)
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1] + list(rows.shape))
    save(outdir, name, nodes, [image_input(size)], [out], inits)


def yolox_row(p0, p1, p2, p3, obj, scores):
    row = np.zeros(85, np.float32)
    row[:5] = [p0, p1, p2, p3, obj]
    for k, s in scores.items():
        row[5 + k] = s
    return row


def yolox_models(outdir):
    # Stride-8 cells (gx, gy) = (0, 0) ... (5, 0) of a 416 canvas; w = h = 8.
    rows = [
        yolox_row(0.5, 0.5, 0, 0, 1.0, {0: 0.1}),  # person at 0.1: kept
        yolox_row(0.5, 0.5, 0, 0, 1.0, {2: 0.0999}),  # car at 0.0999: dropped
        yolox_row(0.5, 0.5, 0, 0, 0.0, {0: 0.9}),  # objectness 0: never an object
        yolox_row(0.5, 0.5, 0, 0, 0.5, {2: 0.8, 7: 0.8}),  # tie: class 2 (car), 0.4
        yolox_row(0.5, 0.5, 0, 0, 1.0, {0: 0.7}),  # person 0.7
        yolox_row(0.5, 0.5, 0, 0, 1.0, {16: 0.3}),  # dog 0.3
    ]
    rows_model(outdir, "yolox_rows.onnx", 416, rows)
    rows_model(outdir, "yolox_wide.onnx", 416, np.zeros((4, 86), np.float32))
    rows_s = [
        yolox_row(0.0, 0.0, 0, 0, 1.0, {0: 0.6}),
        yolox_row(0.0, 0.0, 0, 0, 1.0, {5: 0.5}),
        yolox_row(0.0, 0.0, 0, 0, 1.0, {7: 0.05}),
    ]
    rows_model(outdir, "yolox_s_rows.onnx", 640, rows_s)


def cell_means(outdir):
    nodes = [
        helper.make_node(
            "AveragePool", ["images"], ["pooled8"], kernel_shape=[8, 8], strides=[8, 8]
        ),
        helper.make_node("Reshape", ["pooled8", "flat_shape"], ["flat"]),
        helper.make_node("Transpose", ["flat"], ["cells"], perm=[0, 2, 1]),
    ]
    inits = [numpy_helper.from_array(np.array([1, 3, 2704], np.int64), "flat_shape")]
    out = helper.make_tensor_value_info("cells", TensorProto.FLOAT, [1, 2704, 3])
    save(outdir, "cell_means.onnx", nodes, [image_input(416)], [out], inits)


def picodet_models(outdir):
    cells = [52 * 52, 26 * 26, 13 * 13, 7 * 7]
    cls, dist = [], []
    for level, n in enumerate(cells):
        c = np.zeros((1, n, 80), np.float32)
        d = np.zeros((1, n, 32), np.float32)
        cls.append(c)
        dist.append(d)
    # Level 0, cell 0 (centre 4, 4): a person at 0.9, equal logits (3.5 bins a side).
    cls[0][0, 0, 0] = 0.9
    # Level 1, cell 27 (column 1, row 1; centre 24, 24): a car at 0.6; left and
    # top bins peaked at 1, right and bottom at 2.
    cls[1][0, 27, 2] = 0.6
    d = dist[1][0, 27]
    d[1] = d[8 + 1] = 30.0
    d[16 + 2] = d[24 + 2] = 30.0
    for variant, count in (("picodet_rows.onnx", 8), ("picodet_seven.onnx", 7)):
        nodes, inits, outs = pooled_nodes(), [], []
        for level in range(4):
            scripted(f"cls{level}", cls[level], nodes, inits)
            outs.append(
                helper.make_tensor_value_info(f"cls{level}", TensorProto.FLOAT, [1, cells[level], 80])
            )
        for level in range(count - 4):
            scripted(f"dist{level}", dist[level], nodes, inits)
            outs.append(
                helper.make_tensor_value_info(
                    f"dist{level}", TensorProto.FLOAT, [1, cells[level], 32]
                )
            )
        save(outdir, variant, nodes, [image_input(416)], outs, inits)
    # Level 1's distance map declared int64 (a Cast after its values): its
    # read as float32 fails, naming the level.
    nodes, inits, outs = pooled_nodes(), [], []
    for level in range(4):
        scripted(f"cls{level}", cls[level], nodes, inits)
        outs.append(
            helper.make_tensor_value_info(f"cls{level}", TensorProto.FLOAT, [1, cells[level], 80])
        )
    for level in range(4):
        name = f"dist{level}"
        if level == 1:
            scripted(name + "_f", dist[level], nodes, inits)
            nodes.append(helper.make_node("Cast", [name + "_f"], [name], to=TensorProto.INT64))
        else:
            scripted(name, dist[level], nodes, inits)
        kind = TensorProto.INT64 if level == 1 else TensorProto.FLOAT
        outs.append(helper.make_tensor_value_info(name, kind, [1, cells[level], 32]))
    save(outdir, "picodet_int_dist.onnx", nodes, [image_input(416)], outs, inits)


def ppyoloe_models(outdir):
    rows = np.zeros((4, 84), np.float32)
    rows[0, :4] = [64, 32, 320, 160]
    rows[0, 4 + 0] = 0.8  # person
    rows[1, :4] = [-10, 5, 700, 300]
    rows[1, 4 + 2] = 0.5  # car, reaching past the input
    rows[2, :4] = [0, 0, 64, 64]
    rows[2, 4 + 3] = 0.05  # below the threshold
    rows_model(outdir, "ppyoloe_rows.onnx", 640, rows)
    rows_model(outdir, "ppyoloe_wide.onnx", 640, np.zeros((8400, 85), np.float32))


def fails_forward(outdir):
    # A MatMul whose inner sizes disagree: the graph parses; the first run fails.
    nodes = pooled_nodes() + [
        helper.make_node("Reshape", ["pooled", "shape"], ["flat"]),
        helper.make_node("MatMul", ["flat", "weights"], ["output"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([1, 3], np.int64), "shape"),
        numpy_helper.from_array(np.ones((5, 85), np.float32), "weights"),
    ]
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 85])
    save(outdir, "fails_forward.onnx", nodes, [image_input(416)], [out], inits)


class Nano:
    """A YOLOX-nano-shaped network with seeded random weights."""

    def __init__(self):
        self.rng = np.random.default_rng(20240611)
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, stem):
        self.n += 1
        return f"{stem}{self.n}"

    def const(self, array, stem="c"):
        name = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def conv(self, x, cin, cout, k=1, stride=1, group=1, act=True, bias=0.0):
        w = self.rng.normal(0, (2.0 / (cin // group * k * k)) ** 0.5, (cout, cin // group, k, k))
        b = self.rng.normal(0, 0.01, cout) + bias
        y = self.name("conv")
        self.nodes.append(
            helper.make_node(
                "Conv",
                [x, self.const(w.astype(np.float32), "w"), self.const(b.astype(np.float32), "b")],
                [y],
                kernel_shape=[k, k],
                strides=[stride, stride],
                pads=[k // 2] * 4,
                group=group,
            )
        )
        return self.silu(y) if act else y

    def silu(self, x):
        s, y = self.name("sig"), self.name("silu")
        self.nodes.append(helper.make_node("Sigmoid", [x], [s]))
        self.nodes.append(helper.make_node("Mul", [x, s], [y]))
        return y

    def dw(self, x, cin, cout, stride=1):
        return self.conv(self.conv(x, cin, cin, 3, stride, group=cin), cin, cout)

    def focus(self, x, size):
        parts = []
        for dy, dx in ((0, 0), (1, 0), (0, 1), (1, 1)):
            y = self.name("slice")
            self.nodes.append(
                helper.make_node(
                    "Slice",
                    [
                        x,
                        self.const(np.array([dy, dx], np.int64), "st"),
                        self.const(np.array([size, size], np.int64), "en"),
                        self.const(np.array([2, 3], np.int64), "ax"),
                        self.const(np.array([2, 2], np.int64), "sp"),
                    ],
                    [y],
                )
            )
            parts.append(y)
        y = self.name("focus")
        self.nodes.append(helper.make_node("Concat", parts, [y], axis=1))
        return y

    def upsample(self, x):
        y = self.name("up")
        self.nodes.append(
            helper.make_node(
                "Resize",
                [x, self.const(np.zeros(0, np.float32), "roi"),
                 self.const(np.array([1, 1, 2, 2], np.float32), "scales")],
                [y],
                mode="nearest",
            )
        )
        return y

    def head(self, x, c, cells):
        stem = self.conv(x, c, 32)
        reg = self.conv(self.dw(stem, 32, 32), 32, 4, act=False)
        # Objectness biased low, as in a trained network: few rows pass the
        # score threshold, so decoding costs what it costs on real frames.
        obj = self.conv(stem, 32, 1, act=False, bias=-6.0)
        cls = self.conv(self.dw(stem, 32, 32), 32, 80, act=False)
        so, sc = self.name("so"), self.name("sc")
        self.nodes.append(helper.make_node("Sigmoid", [obj], [so]))
        self.nodes.append(helper.make_node("Sigmoid", [cls], [sc]))
        cat, flat = self.name("cat"), self.name("flat")
        self.nodes.append(helper.make_node("Concat", [reg, so, sc], [cat], axis=1))
        self.nodes.append(
            helper.make_node("Reshape", [cat, self.const(np.array([1, 85, cells], np.int64), "s")], [flat])
        )
        return flat

    def build(self, outdir, file, size):
        x = self.focus("images", size)
        x = self.conv(x, 12, 16, 3)
        c3 = self.dw(self.dw(x, 16, 32, 2), 32, 32, 2)  # stride 8
        c4 = self.dw(c3, 32, 64, 2)  # stride 16
        c5 = self.dw(c4, 64, 128, 2)  # stride 32
        p5 = self.conv(c5, 128, 64)
        up = self.upsample(p5)
        m4 = self.name("m")
        self.nodes.append(helper.make_node("Concat", [up, c4], [m4], axis=1))
        p4 = self.dw(m4, 128, 32)
        up3 = self.upsample(p4)
        m3 = self.name("m")
        self.nodes.append(helper.make_node("Concat", [up3, c3], [m3], axis=1))
        p3 = self.dw(m3, 64, 32)
        g = [size // 8, size // 16, size // 32]
        heads = [
            self.head(p3, 32, g[0] * g[0]),
            self.head(p4, 32, g[1] * g[1]),
            self.head(p5, 64, g[2] * g[2]),
        ]
        cat = self.name("all")
        self.nodes.append(helper.make_node("Concat", heads, [cat], axis=2))
        self.nodes.append(helper.make_node("Transpose", [cat], ["output"], perm=[0, 2, 1]))
        total = sum(v * v for v in g)
        out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, total, 85])
        save(outdir, file, self.nodes, [image_input(size)], [out], self.inits)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: onnx_models.py OUTDIR")
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    yolox_models(outdir)
    cell_means(outdir)
    picodet_models(outdir)
    ppyoloe_models(outdir)
    fails_forward(outdir)
    Nano().build(outdir, "nano_random.onnx", 416)
    Nano().build(outdir, "nano_random_640.onnx", 640)


if __name__ == "__main__":
    main()
