// Pure derivations behind the dimensioning station panels and the camera
// permission notice. Nothing here touches the page or calls the back end: the
// panels pass in the records the commands returned and render what comes back.
// Counts and measured values are only ever taken from those records; a missing
// value stays missing. No member throws, whatever it is given.
//
// Loaded after the dictionary and before the frame; exposes the one global
// StationLogic.

var StationLogic = (function () {
  "use strict";

  var REJECT_CODES = Object.freeze([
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
  ]);

  var SCENE_TYPE_CODES = Object.freeze(["packing_station", "dock", "wrapping"]);

  var RETENTION_CHOICES = Object.freeze([30, 90, 180, 365]);

  // The codes the settings summary words: the calibration states of the
  // status snapshot and the configuration's camera modes.
  var CALIBRATION_STATES = Object.freeze(["valid", "due", "invalid"]);
  var CAMERA_MODES = Object.freeze(["single", "dual_diag", "hiprec"]);

  var CHANNELS = ["csv", "serial", "wedge"];
  var SIDE_NAMES = ["L", "W", "H"];
  var DEFAULT_PAGE_SIZE = 20;

  // Present and not false, 0, the empty text or null.
  function truthy(v) {
    return !!v;
  }

  function present(v) {
    return v !== null && v !== undefined;
  }

  // Any value as a record to read fields from; non-objects read as empty.
  function rec(v) {
    return v !== null && typeof v === "object" ? v : {};
  }

  function isRecord(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v);
  }

  function text(v) {
    if (!present(v)) return "";
    try {
      return String(v);
    } catch (e) {
      return "";
    }
  }

  function num(v) {
    try {
      return Number(v);
    } catch (e) {
      return NaN;
    }
  }

  function blank(v) {
    return text(v).trim() === "";
  }

  function given(obj, key) {
    return Object.prototype.hasOwnProperty.call(obj, key) && obj[key] !== undefined;
  }

  function deriveStationStatus(status) {
    var snap = rec(rec(status).snapshot);
    return snap.calibration_state === "valid" && truthy(snap.enabled) ? "ready" : "attention";
  }

  // Only the two known open states let measuring through.
  function calibrationGate(snapshot) {
    var state = rec(snapshot).calibration_state;
    if (state === "valid") return { blocked: false, warn: false, state: "valid" };
    if (state === "due") return { blocked: false, warn: true, state: "due" };
    var label = text(state);
    return { blocked: true, warn: false, state: label === "" ? "invalid" : label };
  }

  // One row per error, largest side first; the known block sides line up with
  // the errors only when exactly three were given.
  function perSideRows(result) {
    var r = rec(result);
    var errs = r.err_after_by_side_mm;
    if (!Array.isArray(errs)) return [];
    var known = Array.isArray(r.known_mm) ? r.known_mm.slice() : [];
    known.sort(function (a, b) {
      return num(b) - num(a);
    });
    var rows = [];
    for (var i = 0; i < errs.length; i++) {
      rows.push({
        side: i < SIDE_NAMES.length ? SIDE_NAMES[i] : "S" + (i + 1),
        known_mm: known.length === 3 && i < 3 ? known[i] : null,
        err_mm: errs[i],
      });
    }
    return rows;
  }

  function dispatchChannels(snapshot) {
    var enabled = rec(rec(snapshot).dispatch_enabled);
    return CHANNELS.filter(function (code) {
      return truthy(enabled[code]);
    });
  }

  function historyRowSummary(entry) {
    if (!entry) return null;
    var e = rec(entry);
    var l = e.length_mm;
    var w = e.width_mm;
    var h = e.height_mm;
    var subject = [e.subject_code, e.subject_ref, e.subject_type].filter(truthy)[0];
    return {
      at: present(e.at) ? e.at : "",
      subject: present(subject) ? subject : "",
      dims: present(l) && present(w) && present(h) ? text(l) + "×" + text(w) + "×" + text(h) : null,
      weight_g: present(e.weight_g) ? e.weight_g : null,
      state: present(e.state) ? e.state : "",
      reject_reason: truthy(e.reject_reason) ? e.reject_reason : null,
    };
  }

  // A reason outside the table never builds a key of its own.
  function rejectKey(reason) {
    var code = text(reason).trim();
    return REJECT_CODES.indexOf(code) >= 0 ? "station.reject." + code : "station.reject.unknown";
  }

  function measureOutcome(result) {
    if (!result) return { kind: "error" };
    var r = rec(result);
    if (truthy(r.measured)) {
      if (truthy(r.queued)) return { kind: "queued" };
      if (truthy(r.cloud_rejected)) return { kind: "cloud_rejected" };
      return { kind: "ok" };
    }
    return { kind: "reject", reason: truthy(r.reject_reason) ? r.reject_reason : "unknown" };
  }

  function resultDimsSource(result) {
    var r = rec(result);
    if (truthy(r.record)) return r.record;
    if (truthy(r.payload)) return r.payload;
    return null;
  }

  // The weight comes from the same record as the dimensions, never from the
  // top level of the result.
  function resultWeight(result) {
    var source = resultDimsSource(result);
    if (!source) return null;
    var w = rec(source).weight_g;
    return present(w) ? w : null;
  }

  // An empty field is never sent: the history command reads a missing field
  // as no limit.
  function historyFilterParams(f) {
    var form = rec(f);
    var params = {};
    ["from_date", "to_date", "state"].forEach(function (k) {
      if (truthy(form[k])) params[k] = form[k];
    });
    var keyword = text(form.keyword).trim();
    if (keyword !== "") params.keyword = keyword;
    return params;
  }

  function pageInfo(matched, page, pageSize) {
    var size = num(pageSize);
    if (!(size > 0) || !isFinite(size)) size = DEFAULT_PAGE_SIZE;
    var count = num(matched);
    if (!(count > 0) || !isFinite(count)) count = 0;
    var totalPages = Math.max(1, Math.ceil(count / size));
    var current = Math.trunc(num(page));
    if (!(current >= 1)) current = 1;
    if (current > totalPages) current = totalPages;
    return {
      page: current,
      pageSize: size,
      totalPages: totalPages,
      hasPrev: current > 1,
      hasNext: current < totalPages,
    };
  }

  function recordDetail(row) {
    if (!row) return null;
    var r = rec(row);
    var state = r.state;
    var evidence = state === "measured" ? "cloud" : state === "queued" ? "evidence_queue" : "none";
    var sendable = state === "measured" || state === "queued";
    return {
      dimWeight_g: present(r.dim_weight_g) ? r.dim_weight_g : null,
      evidence: evidence,
      canRedispatch: sendable && text(r.client_ref) !== "" && text(r.at) !== "",
      dispatch: present(r.dispatch) ? r.dispatch : null,
    };
  }

  // The first failing rule decides; the back end checks again on save.
  function validateDispatchPatch(patch, current, knownColumns) {
    var p = rec(patch);
    var c = rec(current);
    var fail = function (code) {
      return { ok: false, code: code };
    };
    var serialOn = given(p, "serial_enabled") ? p.serial_enabled : c.serial_enabled;
    var serialPath = given(p, "serial_path") ? p.serial_path : c.serial_path;
    if (truthy(serialOn) && blank(serialPath)) return fail("serialPathRequired");
    if (given(p, "serial_template") && blank(p.serial_template)) return fail("templateEmpty");
    if (given(p, "wedge_template") && blank(p.wedge_template)) return fail("templateEmpty");
    if (Array.isArray(p.csv_columns)) {
      if (p.csv_columns.length === 0) return fail("csvColumnsEmpty");
      var known = Array.isArray(knownColumns) ? knownColumns : [];
      for (var i = 0; i < p.csv_columns.length; i++) {
        if (known.indexOf(p.csv_columns[i]) < 0) return fail("csvUnknownColumn");
      }
    }
    return { ok: true, code: null };
  }

  // Never claims a finished upload that the result does not prove.
  function flushOutcome(out) {
    if (!isRecord(out)) return { complete: false, remaining: null, firstError: "" };
    var remaining = typeof out.remaining === "number" && !isNaN(out.remaining) ? out.remaining : null;
    var firstError = truthy(out.first_error) ? text(out.first_error) : "";
    return { complete: remaining === 0 && firstError === "", remaining: remaining, firstError: firstError };
  }

  // A millimetre figure with one or two decimals (1.8 -> "1.8", 2 -> "2.0",
  // 0.13274 -> "0.13"); null for anything that is not a finite number.
  function formatMm(v) {
    if (v === null || v === undefined || v === "" || typeof v === "boolean") return null;
    var n = num(v);
    if (!isFinite(n)) return null;
    var two = n.toFixed(2);
    return two.charAt(two.length - 1) === "0" ? n.toFixed(1) : two;
  }

  function pad2(n) {
    return (n < 10 ? "0" : "") + n;
  }

  // A stored time (RFC 3339 with its offset, mostly UTC) in the page's local
  // time: { date: "YYYY-MM-DD", time: "HH:MM:SS" }. A text that is no such
  // time is null, and the caller shows it as it came.
  function localDateTime(v) {
    var raw = text(v).trim();
    if (!/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})$/i.test(raw)) return null;
    var d = new Date(raw.replace(" ", "T"));
    if (isNaN(d.getTime())) return null;
    return {
      date: d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()),
      time: pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds()),
    };
  }

  // Up to MB only; the camera card's byte sizes (which go on to GB) are a
  // different formatter.
  function formatBytes(n) {
    if (typeof n !== "number" || !isFinite(n) || n < 0) return "—";
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
    return (n / (1024 * 1024)).toFixed(1) + " MB";
  }

  function pvPermissionPresentation(cameraAccess, recording) {
    var none = { stateKey: null, level: null, showActions: false, action: null };
    if (truthy(recording)) return none;
    if (cameraAccess === "not_determined") {
      // The system's permission prompt can only appear in this state.
      return { stateKey: "pv.permNeeded", level: "warn", showActions: true, action: "request" };
    }
    if (cameraAccess === "denied") {
      // After a refusal the prompt no longer comes up: send to the settings.
      return { stateKey: "pv.statePermissionDenied", level: "err", showActions: true, action: "settings" };
    }
    return none;
  }

  function pvAccessJustGranted(prev, next) {
    return (prev === "not_determined" || prev === "denied") && next === "granted";
  }

  return Object.freeze({
    deriveStationStatus: deriveStationStatus,
    calibrationGate: calibrationGate,
    perSideRows: perSideRows,
    dispatchChannels: dispatchChannels,
    historyRowSummary: historyRowSummary,
    rejectKey: rejectKey,
    REJECT_CODES: REJECT_CODES,
    measureOutcome: measureOutcome,
    resultDimsSource: resultDimsSource,
    resultWeight: resultWeight,
    historyFilterParams: historyFilterParams,
    pageInfo: pageInfo,
    recordDetail: recordDetail,
    validateDispatchPatch: validateDispatchPatch,
    flushOutcome: flushOutcome,
    SCENE_TYPE_CODES: SCENE_TYPE_CODES,
    RETENTION_CHOICES: RETENTION_CHOICES,
    CALIBRATION_STATES: CALIBRATION_STATES,
    CAMERA_MODES: CAMERA_MODES,
    formatBytes: formatBytes,
    formatMm: formatMm,
    localDateTime: localDateTime,
    pvPermissionPresentation: pvPermissionPresentation,
    pvAccessJustGranted: pvAccessJustGranted,
  });
})();
