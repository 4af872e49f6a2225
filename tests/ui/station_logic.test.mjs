// The station logic (ui/js/station/logic.js), loaded as the page loads it: a plain
// script whose one global is StationLogic.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const SOURCE = readFileSync(new URL("../../ui/js/station/logic.js", import.meta.url), "utf8");
const ctx = {};
vm.createContext(ctx);
vm.runInContext(SOURCE, ctx, { filename: "logic.js" });
const L = ctx.StationLogic;

// Results cross the vm boundary with the other context's prototypes; compare
// them as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v === undefined ? null : v));

function table(fn, cases) {
  cases.forEach(([args, want], i) => {
    assert.deepEqual(plain(fn(...args)), want, `case ${i}: ${JSON.stringify(args)}`);
  });
}

const REJECT_CODES = [
  "too_few_points",
  "no_object_above_plane",
  "clustering_failed",
  "fragmented_returns",
  "hollow_footprint",
  "insufficient_surface_returns",
  "low_confidence",
  "sync_failed",
  "calibration_not_valid",
  "alignment_not_valid",
  "no_frames",
  "no_usable_frame",
  "board_not_found",
];

test("members and constants", () => {
  assert.deepEqual(Object.keys(L).sort(), [
    "CALIBRATION_STATES",
    "CAMERA_MODES",
    "REJECT_CODES",
    "RETENTION_CHOICES",
    "SCENE_TYPE_CODES",
    "calibrationGate",
    "deriveStationStatus",
    "dispatchChannels",
    "flushOutcome",
    "formatBytes",
    "formatMm",
    "historyFilterParams",
    "historyRowSummary",
    "localDateTime",
    "measureOutcome",
    "pageInfo",
    "perSideRows",
    "pvAccessJustGranted",
    "pvPermissionPresentation",
    "recordDetail",
    "rejectKey",
    "resultDimsSource",
    "resultWeight",
    "validateDispatchPatch",
  ]);
  assert.deepEqual(plain(L.REJECT_CODES), REJECT_CODES);
  assert.deepEqual(plain(L.SCENE_TYPE_CODES), ["packing_station", "dock", "wrapping"]);
  assert.deepEqual(plain(L.RETENTION_CHOICES), [30, 90, 180, 365]);
  // A panel cannot change the tables for the others.
  assert.throws(() => {
    "use strict";
    L.REJECT_CODES.push("x");
  });
  assert.equal(L.REJECT_CODES.length, 13);
});

test("station status: ready only with a valid calibration and measuring enabled", () => {
  table(L.deriveStationStatus, [
    [[{ snapshot: { calibration_state: "valid", enabled: true } }], "ready"],
    [[{ snapshot: { calibration_state: "due", enabled: true } }], "attention"],
    [[{ snapshot: { calibration_state: "invalid", enabled: true } }], "attention"],
    [[{ snapshot: { calibration_state: "valid", enabled: false } }], "attention"],
    [[{ snapshot: { calibration_state: "valid" } }], "attention"],
    [[{ snapshot: { calibration_state: "VALID", enabled: true } }], "attention"],
    [[{}], "attention"],
    [[undefined], "attention"],
  ]);
});

test("calibration gate: only valid and due let measuring through", () => {
  const blocked = (state) => ({ blocked: true, warn: false, state });
  table(L.calibrationGate, [
    [[{ calibration_state: "valid" }], { blocked: false, warn: false, state: "valid" }],
    [[{ calibration_state: "due" }], { blocked: false, warn: true, state: "due" }],
    [[{ calibration_state: "invalid" }], blocked("invalid")],
    [[{ calibration_state: "weird_new_state" }], blocked("weird_new_state")],
    [[{ calibration_state: "" }], blocked("invalid")],
    [[{ calibration_state: null }], blocked("invalid")],
    [[{}], blocked("invalid")],
    [[undefined], blocked("invalid")],
  ]);
});

test("per-side rows: errors in order, known sides sorted largest first only when three", () => {
  table(L.perSideRows, [
    [
      [{ err_after_by_side_mm: [1.2, 0.8, 0.3], known_mm: [250, 400, 300] }],
      [
        { side: "L", known_mm: 400, err_mm: 1.2 },
        { side: "W", known_mm: 300, err_mm: 0.8 },
        { side: "H", known_mm: 250, err_mm: 0.3 },
      ],
    ],
    [
      [{ err_after_by_side_mm: [1, 2, 3, 4, 5], known_mm: [100, 300, 200] }],
      [
        { side: "L", known_mm: 300, err_mm: 1 },
        { side: "W", known_mm: 200, err_mm: 2 },
        { side: "H", known_mm: 100, err_mm: 3 },
        { side: "S4", known_mm: null, err_mm: 4 },
        { side: "S5", known_mm: null, err_mm: 5 },
      ],
    ],
    [
      [{ err_after_by_side_mm: [0.5, 0.4], known_mm: [100, 200] }],
      [
        { side: "L", known_mm: null, err_mm: 0.5 },
        { side: "W", known_mm: null, err_mm: 0.4 },
      ],
    ],
    [[{ err_after_by_side_mm: [0.5], known_mm: "400,300,250" }], [{ side: "L", known_mm: null, err_mm: 0.5 }]],
    [[{ known_mm: [250, 400, 300] }], []],
    [[{ err_after_by_side_mm: "1.2" }], []],
    [[undefined], []],
  ]);
  const known = [250, 400, 300];
  L.perSideRows({ err_after_by_side_mm: [1, 2, 3], known_mm: known });
  assert.deepEqual(known, [250, 400, 300], "the caller's list is not sorted in place");
});

test("output channels in the order csv, serial, wedge", () => {
  table(L.dispatchChannels, [
    [[{ dispatch_enabled: { csv: true, serial: false, wedge: true } }], ["csv", "wedge"]],
    [[{ dispatch_enabled: { wedge: 1, serial: "yes", csv: 0 } }], ["serial", "wedge"]],
    [[{ dispatch_enabled: { csv: true, printer: true } }], ["csv"]],
    [[{}], []],
    [[undefined], []],
  ]);
});

test("history row summary", () => {
  const base = { at: "2026-11-02T10:00:00Z", state: "measured" };
  table(L.historyRowSummary, [
    [
      [{ ...base, length_mm: 300, width_mm: 200, height_mm: 100, subject_code: "CTN-1", weight_g: 500 }],
      { at: base.at, subject: "CTN-1", dims: "300×200×100", weight_g: 500, state: "measured", reject_reason: null },
    ],
    [
      [{ state: "rejected", reject_reason: "low_confidence", subject_ref: "REF-9" }],
      { at: "", subject: "REF-9", dims: null, weight_g: null, state: "rejected", reject_reason: "low_confidence" },
    ],
    // 0 is a measured side; a missing one leaves the dimensions out.
    [
      [{ length_mm: 0, width_mm: 10, height_mm: 5, weight_g: 0, subject_code: "", subject_type: "carton" }],
      { at: "", subject: "carton", dims: "0×10×5", weight_g: 0, state: "", reject_reason: null },
    ],
    [
      [{ length_mm: 10, width_mm: null, height_mm: 5, reject_reason: "" }],
      { at: "", subject: "", dims: null, weight_g: null, state: "", reject_reason: null },
    ],
    [[null], null],
    [[undefined], null],
  ]);
});

test("reject key: the 13 codes have their own key, anything else the unknown one", () => {
  for (const code of REJECT_CODES) assert.equal(L.rejectKey(code), `station.reject.${code}`);
  assert.equal(L.rejectKey("  low_confidence \n"), "station.reject.low_confidence");
  for (const other of ["empty_scene", "too_small", "peer_calibration_not_valid", "", undefined, null, "unknown", 7]) {
    assert.equal(L.rejectKey(other), "station.reject.unknown", String(other));
  }
});

test("measure outcome", () => {
  table(L.measureOutcome, [
    [[{ measured: true }], { kind: "ok" }],
    [[{ measured: true, queued: true }], { kind: "queued" }],
    [[{ measured: true, queued: true, cloud_rejected: true }], { kind: "queued" }],
    [[{ measured: true, cloud_rejected: true }], { kind: "cloud_rejected" }],
    [[{ measured: false, reject_reason: "low_confidence" }], { kind: "reject", reason: "low_confidence" }],
    [[{ measured: false, reject_reason: "" }], { kind: "reject", reason: "unknown" }],
    [[{}], { kind: "reject", reason: "unknown" }],
    [[null], { kind: "error" }],
    [[undefined], { kind: "error" }],
  ]);
});

test("dimension source and weight come from the record, else the payload, never the top level", () => {
  const record = { length_mm: 1, weight_g: 700 };
  const payload = { length_mm: 2, weight_g: 800 };
  const cases = [
    [{ record, payload, weight_g: 1 }, record, 700],
    [{ payload, weight_g: 1 }, payload, 800],
    [{ queued: true, weight_g: 1 }, null, null],
    [{ record: { length_mm: 1 }, payload }, { length_mm: 1 }, null],
    [{ record: { weight_g: 0 } }, { weight_g: 0 }, 0],
    [undefined, null, null],
  ];
  cases.forEach(([result, source, weight], i) => {
    assert.deepEqual(plain(L.resultDimsSource(result)), source, `source ${i}`);
    assert.equal(L.resultWeight(result), weight, `weight ${i}`);
  });
});

test("history filter sends only filled fields", () => {
  table(L.historyFilterParams, [
    [[{}], {}],
    [[{ from_date: "", to_date: "", state: "", keyword: "" }], {}],
    [
      [{ from_date: "2026-11-01", state: "queued", keyword: "  CTN-1 ", to_date: "", page: 3 }],
      { from_date: "2026-11-01", state: "queued", keyword: "CTN-1" },
    ],
    [[{ to_date: "2026-11-30", keyword: "   " }], { to_date: "2026-11-30" }],
    [[undefined], {}],
  ]);
});

test("paging", () => {
  const info = (page, pageSize, totalPages, hasPrev, hasNext) => ({ page, pageSize, totalPages, hasPrev, hasNext });
  table(L.pageInfo, [
    [[0, 1, 10], info(1, 10, 1, false, false)],
    [[25, 2, 10], info(2, 10, 3, true, true)],
    [[25, 99, 10], info(3, 10, 3, true, false)],
    [[25, 1, 10], info(1, 10, 3, false, true)],
    [[25, 0, 10], info(1, 10, 3, false, true)],
    [[20, 1, 10], info(1, 10, 2, false, true)],
    [[45, 3, 0], info(3, 20, 3, true, false)],
    [[45, undefined, -5], info(1, 20, 3, false, true)],
    [[undefined, undefined, undefined], info(1, 20, 1, false, false)],
    [[10, -2, 10], info(1, 10, 1, false, false)],
  ]);
});

test("record detail: evidence, redispatch and values only as the row holds them", () => {
  const at = "2026-11-02T10:00:00Z";
  const detail = (dimWeight_g, evidence, canRedispatch, dispatch) => ({ dimWeight_g, evidence, canRedispatch, dispatch });
  table(L.recordDetail, [
    [[{ state: "measured", client_ref: "r1", at }], detail(null, "cloud", true, null)],
    [[{ state: "queued", client_ref: "r2", at, dim_weight_g: 700 }], detail(700, "evidence_queue", true, null)],
    [[{ state: "queued", at, dim_weight_g: 0 }], detail(0, "evidence_queue", false, null)],
    [[{ state: "measured", client_ref: "r1", at: "" }], detail(null, "cloud", false, null)],
    [[{ state: "rejected", client_ref: "r3", at }], detail(null, "none", false, null)],
    [[{ state: "cloud_rejected", client_ref: "r4", at, dispatch: { csv: "ok" } }], detail(null, "none", false, { csv: "ok" })],
    [[{}], detail(null, "none", false, null)],
    [[null], null],
  ]);
});

test("output settings checks, first failing rule decides", () => {
  const known = ["time", "code", "length_mm"];
  const ok = { ok: true, code: null };
  const fail = (code) => ({ ok: false, code });
  table(L.validateDispatchPatch, [
    [[{ serial_enabled: true }, { serial_path: "" }, known], fail("serialPathRequired")],
    [[{ serial_enabled: true, serial_path: "   " }, { serial_path: "/dev/ttyUSB0" }, known], fail("serialPathRequired")],
    [[{ serial_enabled: true, serial_path: "/dev/ttyUSB0" }, {}, known], ok],
    [[{}, { serial_enabled: true }, known], fail("serialPathRequired")],
    [[{ serial_path: "" }, { serial_enabled: true, serial_path: "/dev/ttyS0" }, known], fail("serialPathRequired")],
    [[{ serial_enabled: false }, { serial_enabled: true }, known], ok],
    [[{ serial_enabled: false }, {}, known], ok],
    [[{ wedge_template: "  " }, {}, known], fail("templateEmpty")],
    [[{ serial_template: "" }, {}, known], fail("templateEmpty")],
    [[{ serial_template: "{code}" }, {}, known], ok],
    [[{ csv_columns: [] }, {}, known], fail("csvColumnsEmpty")],
    [[{ csv_columns: ["code", "bogus"] }, {}, known], fail("csvUnknownColumn")],
    [[{ csv_columns: ["code"] }, {}, undefined], fail("csvUnknownColumn")],
    [[{ csv_columns: ["code", "length_mm"] }, {}, known], ok],
    [[{ serial_enabled: true, wedge_template: "", csv_columns: [] }, {}, known], fail("serialPathRequired")],
    [[{ wedge_template: "", csv_columns: ["bogus"] }, {}, known], fail("templateEmpty")],
    [[undefined, undefined, undefined], ok],
  ]);
});

test("retry outcome is complete only when the result proves it", () => {
  const out = (complete, remaining, firstError) => ({ complete, remaining, firstError });
  table(L.flushOutcome, [
    [[{ sent: 3, dead_lettered: 0, remaining: 0, first_error: null }], out(true, 0, "")],
    [[{ sent: 1, remaining: 2, first_error: "network down" }], out(false, 2, "network down")],
    [[{ remaining: 0, first_error: "network down" }], out(false, 0, "network down")],
    [[{ remaining: "0" }], out(false, null, "")],
    [[{ sent: 3 }], out(false, null, "")],
    [[{}], out(false, null, "")],
    [[null], out(false, null, "")],
    [["done"], out(false, null, "")],
    [[[0]], out(false, null, "")],
  ]);
});

test("byte sizes stop at MB", () => {
  table(L.formatBytes, [
    [[0], "0 B"],
    [[1023], "1023 B"],
    [[1024], "1.0 KB"],
    [[2048], "2.0 KB"],
    [[1536], "1.5 KB"],
    [[3 * 1024 * 1024], "3.0 MB"],
    [[5 * 1024 * 1024 * 1024], "5120.0 MB"],
    [[undefined], "—"],
    [[null], "—"],
    [[-1], "—"],
    [[NaN], "—"],
    [["2048"], "—"],
  ]);
});

test("millimetre errors show one or two decimals", () => {
  table(L.formatMm, [
    [[0.13274172850344712], "0.13"],
    [[0.843094036153559], "0.84"],
    [[1.8], "1.8"],
    [[2], "2.0"],
    [[0.999], "1.0"],
    [["1.25"], "1.25"],
    [[-0.5], "-0.5"],
    [[null], null],
    [[""], null],
    [["abc"], null],
    [[true], null],
    [[Infinity], null],
  ]);
});

test("stored UTC times read in the page's local time", () => {
  const saved = process.env.TZ;
  try {
    process.env.TZ = "Asia/Shanghai";
    table(L.localDateTime, [
      [["2026-12-05T17:30:05+00:00"], { date: "2026-12-06", time: "01:30:05" }],
      [["2026-12-05T17:30:05Z"], { date: "2026-12-06", time: "01:30:05" }],
      [["2026-12-05T17:30:05.123456789+00:00"], { date: "2026-12-06", time: "01:30:05" }],
      [["2026-12-05T10:02:31+08:00"], { date: "2026-12-05", time: "10:02:31" }],
      [["2026-12-05 17:30+00:00"], { date: "2026-12-06", time: "01:30:00" }],
    ]);
    process.env.TZ = "America/New_York";
    table(L.localDateTime, [[["2026-12-05T03:00:00+00:00"], { date: "2026-12-04", time: "22:00:00" }]]);
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
  // Anything that is not a stored time with its offset is left to the caller.
  table(L.localDateTime, [[["2026-12-05"], null], [["yesterday"], null], [[null], null], [[42], null], [["2026-12-05T10:00:00"], null]]);
});

test("camera permission presentation", () => {
  const none = { stateKey: null, level: null, showActions: false, action: null };
  const request = { stateKey: "pv.permNeeded", level: "warn", showActions: true, action: "request" };
  const settings = { stateKey: "pv.statePermissionDenied", level: "err", showActions: true, action: "settings" };
  table(L.pvPermissionPresentation, [
    [["not_determined", false], request],
    [["denied", false], settings],
    [["denied", undefined], settings],
    [["not_determined", true], none],
    [["denied", true], none],
    [["granted", false], none],
    [["unknown", false], none],
    [[undefined, false], none],
    [["", false], none],
  ]);
});

test("camera access just granted", () => {
  table(L.pvAccessJustGranted, [
    [["not_determined", "granted"], true],
    [["denied", "granted"], true],
    [["granted", "granted"], false],
    [["unknown", "granted"], false],
    [[undefined, "granted"], false],
    [["not_determined", "denied"], false],
    [["granted", "not_determined"], false],
    [["not_determined", undefined], false],
  ]);
});

test("no member throws, whatever it is given", () => {
  const hostile = { toString() { throw new Error("no text"); }, valueOf() { throw new Error("no number"); } };
  const odd = [undefined, null, 0, -1, NaN, "", "x", true, [], [1, 2], {}, Symbol("s"), hostile, () => 1];
  const records = [
    { snapshot: "x", calibration_state: hostile, dispatch_enabled: 5 },
    { err_after_by_side_mm: [hostile, null], known_mm: [hostile, Symbol("k"), "a"] },
    { length_mm: hostile, width_mm: Symbol("w"), height_mm: 1, subject_code: hostile, at: hostile },
    { keyword: hostile, from_date: Symbol("d") },
    { record: "str", payload: 5, measured: "yes" },
    { client_ref: hostile, at: Symbol("t"), state: "measured" },
    { serial_enabled: true, serial_path: hostile, csv_columns: [hostile], wedge_template: Symbol("w") },
    { remaining: 0, first_error: Symbol("e") },
  ];
  const inputs = [...odd, ...records];
  const members = Object.keys(L).filter((k) => typeof L[k] === "function");
  for (const name of members) {
    for (const a of inputs) {
      for (const b of [undefined, a]) {
        assert.doesNotThrow(() => L[name](a, b, a), `${name}(${String(typeof a)})`);
      }
    }
  }
});
