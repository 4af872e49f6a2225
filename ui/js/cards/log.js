/* Log viewer. */
'use strict';

const LOG_TAIL_LINES = 200;
const LOG_LINK_RELEASE_MS = 4000;
let logAllLines = [];

function logLineLevel(line) {
  const head = String(line).slice(0, 40).toUpperCase();
  if (head.includes('ERROR')) return 'error';
  if (head.includes('WARN')) return 'warning';
  return 'info';
}

function openLogModal() {
  setHidden($('log-modal'), false);
  loadLog();
}

async function loadLog() {
  const content = $('log-content');
  content.textContent = t('status.loading');
  try {
    const [lines, path] = await Promise.all([
      invoke('cmd_get_log_tail', { lines: LOG_TAIL_LINES }),
      invoke('cmd_get_log_path'),
    ]);
    $('log-path').textContent = t('log.pathPrefix') + textOr(path);
    logAllLines = Array.isArray(lines) ? lines.map((l) => textOr(l)) : [];
    renderLogLines();
  } catch (e) {
    logAllLines = [];
    $('log-match-count').textContent = tp('log.matchCount', 0, { hit: 0, total: 0 });
    content.textContent = t('log.readFail') + errText(e);
  }
}

// One line with every occurrence of `keyword` marked. The occurrences are
// found in the line as it is (never in an escaped form), and each piece goes
// into the page as text of its own.
function appendMarkedLine(parent, line, keyword) {
  const lower = line.toLowerCase();
  let from = 0;
  let at = lower.indexOf(keyword);
  const sameLength = lower.length === line.length;
  if (!sameLength) {
    parent.appendChild(document.createTextNode(line));
    return;
  }
  while (at >= 0) {
    if (at > from) parent.appendChild(document.createTextNode(line.slice(from, at)));
    parent.appendChild(el('mark', '', line.slice(at, at + keyword.length)));
    from = at + keyword.length;
    at = lower.indexOf(keyword, from);
  }
  if (from < line.length) parent.appendChild(document.createTextNode(line.slice(from)));
}

function renderLogLines() {
  const content = $('log-content');
  const keyword = $('log-search').value.trim().toLowerCase();
  const level = $('log-level').value;
  const matches = logAllLines.filter(
    (line) =>
      (level === 'all' || logLineLevel(line) === level) && (keyword === '' || line.toLowerCase().includes(keyword)),
  );
  $('log-match-count').textContent = tp('log.matchCount', logAllLines.length, {
    hit: matches.length,
    total: logAllLines.length,
  });
  content.textContent = '';
  if (!matches.length) {
    content.textContent = t(logAllLines.length ? 'log.noMatch' : 'log.empty');
    return;
  }
  if (!keyword) {
    content.textContent = matches.join('\n');
  } else {
    matches.forEach((line, i) => {
      if (i > 0) content.appendChild(document.createTextNode('\n'));
      appendMarkedLine(content, line, keyword);
    });
  }
  // The newest line is the last: the viewer opens on it.
  content.scrollTop = content.scrollHeight;
}

async function copyLogText(text) {
  const ok = await copyTextToClipboard(text);
  showToast(t(ok ? 'log.copied' : 'log.copyFail'), ok ? 'success' : 'error');
}

function logFileName(now) {
  const d = now || new Date();
  return (
    'plenwarth-log-' +
    d.getFullYear() +
    two(d.getMonth() + 1) +
    two(d.getDate()) +
    '-' +
    two(d.getHours()) +
    two(d.getMinutes()) +
    two(d.getSeconds()) +
    '.log'
  );
}

// The full log, never the preview, saved as a file; when saving fails the
// text goes to the clipboard instead.
async function downloadLogFile() {
  let text;
  try {
    text = await invoke('cmd_get_full_log_text');
  } catch (e) {
    showToast(t('log.readFail') + errText(e), 'error');
    return;
  }
  const full = textOr(text);
  try {
    const blob = new Blob([full], { type: 'text/plain;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    const name = logFileName(new Date());
    link.download = name;
    link.style.display = 'none';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), LOG_LINK_RELEASE_MS);
    showToast(tf('log.downloaded', { name }), 'success');
  } catch (_) {
    await copyLogText(full);
  }
}

function wireLogViewer() {
  const open = $('btn-open-log');
  setHidden(open, false);
  open.addEventListener('click', openLogModal);
  $('log-search').addEventListener('input', renderLogLines);
  $('log-level').addEventListener('change', renderLogLines);
  $('btn-log-refresh').addEventListener('click', loadLog);
  $('btn-log-close').addEventListener('click', () => setHidden($('log-modal'), true));
  $('btn-log-copy').addEventListener('click', () => copyLogText(logAllLines.join('\n')));
  $('btn-log-download').addEventListener('click', downloadLogFile);
  const modal = $('log-modal');
  modal.addEventListener('click', (ev) => {
    if (ev.target === modal) setHidden(modal, true);
  });
  onLanguageChange(() => {
    if (!modal.classList.contains('hidden')) renderLogLines();
  });
}
