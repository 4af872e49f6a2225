// The station view's answers in the shapes the back end gives them: the
// storage list names the station's own files and folders, the CSV channel
// knows its fourteen columns, channel results read "ok", "off" or
// "error: <detail>", times are UTC with their offset, and measured errors
// keep every digit the computation left them.

// cmd_station_settings: the storage entries, in the back end's order.
export const STORAGE_NAMES = Object.freeze([
  'dimensioning-history.jsonl',
  'dimensioning-calibration-log.jsonl',
  'dimensioning-queue.jsonl',
  'dimensioning-queue.bad.jsonl',
  'dimensioning-deadletter.jsonl',
  'dimensioning-evidence-queue.jsonl',
  'dimensioning-evidence-queue.bad.jsonl',
  'dimensioning-evidence-deadletter.jsonl',
  'dimensioning-stats.json',
  'dimensioning-sync-state.json',
  'dimensioning-station-settings.json',
  'dimensioning-captures/',
  'morvanta-csv/',
]);

// cmd_dimensioning_dispatch_config: csv_columns_known.
export const CSV_COLUMNS = Object.freeze([
  'measured_at', 'subject_type', 'subject_ref', 'subject_code', 'station_code', 'method', 'calibration_state',
  'client_ref', 'length_mm', 'width_mm', 'height_mm', 'dim_volume_cm3', 'weight_g', 'flags',
]);

// All thirteen storage entries, sized by `bytes` (name → size; others 0),
// with their total.
export function storageOf(bytes = {}) {
  const storage = STORAGE_NAMES.map((name) => ({ bytes: bytes[name] || 0, name }));
  return { storage, storage_total: storage.reduce((sum, e) => sum + e.bytes, 0) };
}
