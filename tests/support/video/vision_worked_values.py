#!/usr/bin/python3
"""Values worked out apart from the detection code, for the tables of
tests/unit/detect/vision_onnx_backend_test.cpp (the 640 YOLOX grid and the decoded
output order) and tests/unit/detect/vision_detectors_tracking_test.cpp (the Kalman filter).

    /usr/bin/python3 vision_worked_values.py

Prints the rows those tables were pasted from (float64; scores as float32
products, as the decoder forms them)."""
import numpy as np
np.set_printoptions(precision=10)
# ---- YOLOX at S = 640 (grids 80, 40, 20) ----
S = 640
def grid_index(stride, gx, gy):
    base = 0
    for s in (8, 16, 32):
        g = S // s
        if s == stride:
            return base + gy * g + gx
        base += g * g
rows = {}
def put(stride, gx, gy, p0, p1, p2, p3, obj, probs):
    rows[grid_index(stride, gx, gy)] = (stride, gx, gy, [p0, p1, p2, p3, obj], probs)
put(8, 5, 3, 0.5, 0.5, np.log(4.0), np.log(4.0), 0.9, {0: 0.8})           # A person
put(16, 7, 2, 0.25, 0.75, np.log(2.5), np.log(2.0), 0.8, {2: 0.9, 5: 0.9}) # B car (tie: lowest)
put(16, 0, 0, 0.6, 0.4, 0.0, 0.0, 0.5, {0: 0.5})                           # C person
put(8, 6, 3, 0.5, 0.5, np.log(4.0), np.log(4.0), 0.9, {0: 0.7})           # D person over A
put(32, 19, 19, 0.5, 0.5, np.log(3.0), np.log(3.0), 0.95, {7: 0.95})       # E truck, clamped
put(32, 1, 0, 0.0, 0.0, 0.0, 0.0, 0.2, {1: 0.4})                           # F below 0.1
put(8, 7, 3, 0.5, 0.5, 0.0, 0.0, 0.0, {3: 1.0})                            # G objectness 0
print("grid rows (index, cx, cy, w, h):")
for idx in sorted(rows):
    s, gx, gy, p, _ = rows[idx]
    cx = (p[0] + gx) * s; cy = (p[1] + gy) * s; w = np.exp(p[2]) * s; h = np.exp(p[3]) * s
    print(idx, repr(cx), repr(cy), repr(w), repr(h))
W, H = 1920, 1080
r = min(S / W, S / H)
cands = []
for idx in sorted(rows):
    s, gx, gy, p, probs = rows[idx]
    o = np.float32(p[4])
    if o <= 0: continue
    best, bk = 0.0, 0
    for k in range(80):
        sc = np.float32(probs.get(k, 0.0)) * o
        if sc > best: best, bk = sc, k
    if best < np.float32(0.1): continue
    cx = (p[0] + gx) * s; cy = (p[1] + gy) * s; w = np.exp(p[2]) * s; h = np.exp(p[3]) * s
    box = [min(max(v, 0.0), 1.0) for v in ((cx - w/2)/(W*r), (cy - h/2)/(H*r), (cx + w/2)/(W*r), (cy + h/2)/(H*r))]
    cands.append((float(best), bk, box, idx))
cands.sort(key=lambda c: -c[0])  # stable
def area(b): return max(0, b[2]-b[0]) * max(0, b[3]-b[1])
kept = []
for c in cands:
    drop = False
    for k in kept:
        if k[1] != c[1]: continue
        iw = max(0, min(k[2][2], c[2][2]) - max(k[2][0], c[2][0]))
        ih = max(0, min(k[2][3], c[2][3]) - max(k[2][1], c[2][1]))
        inter = iw * ih; uni = area(k[2]) + area(c[2]) - inter
        if uni > 0 and inter / uni > 0.45: drop = True
    if not drop: kept.append(c)
print("decoded (class, score, x1, y1, x2, y2) in output order, r =", r)
for c in kept:
    print(c[1], repr(c[0]), *[repr(v) for v in c[2]])
# ---- Kalman filter of the tracker (float64) ----
def kstart(b):
    w = max(b[2]-b[0], 1e-4); h = max(b[3]-b[1], 1e-4)
    m = np.array([(b[0]+b[2])/2, (b[1]+b[3])/2, w/h, h, 0, 0, 0, 0], float)
    p, v = 0.1*h, 0.0625*h
    P = np.diag([p*p, p*p, 1e-4, p*p, v*v, v*v, 1e-10, v*v])
    return m, P
def kpredict(m, P):
    h = max(m[3], 1e-4); p, v = 0.05*h, 0.00625*h
    Q = np.diag([p*p, p*p, 1e-4, p*p, v*v, v*v, 1e-10, v*v])
    F = np.eye(8); F[0:4, 4:8] = np.eye(4)
    return F @ m, F @ P @ F.T + Q
def kupdate(m, P, b):
    w = max(b[2]-b[0], 1e-4); h = max(b[3]-b[1], 1e-4)
    z = np.array([(b[0]+b[2])/2, (b[1]+b[3])/2, w/h, h])
    Hm = np.eye(8)[0:4]
    sg = 0.05*max(m[3], 1e-4)
    S_ = Hm @ P @ Hm.T + np.diag([sg*sg, sg*sg, 0.01, sg*sg])
    K = P @ Hm.T @ np.linalg.inv(S_)
    return m + K @ (z - Hm @ m), P - K @ Hm @ P
def kbox(m):
    w = m[2]*m[3]; h = m[3]
    return [min(max(v, 0.0), 1.0) for v in (m[0]-w/2, m[1]-h/2, m[0]+w/2, m[1]+h/2)]
boxes = [(0.20, 0.30, 0.40, 0.60), (0.22, 0.31, 0.42, 0.61), (0.25, 0.33, 0.45, 0.63), None, (0.31, 0.36, 0.51, 0.66)]
m, P = kstart(boxes[0])
print("kalman (frame, x1, y1, x2, y2) after each update:")
print(0, *[repr(v) for v in kbox(m)])
for i, b in enumerate(boxes[1:], 1):
    m, P = kpredict(m, P)
    if b is not None: m, P = kupdate(m, P, b)
    print(i, *[repr(v) for v in kbox(m)])
