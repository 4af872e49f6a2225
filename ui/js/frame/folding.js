/* Folding blocks. */
'use strict';

function setBlockOpen(toggle, open) {
  const body = $(toggle.dataset.target);
  setHidden(body, !open);
  toggle.classList.toggle('open', open);
  toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  const block = toggle.closest('.dev-block');
  if (block) block.classList.toggle('open', open);
}

function initCollapsibles() {
  const toggles = Array.from(document.querySelectorAll('.dev-toggle'));
  for (const toggle of toggles) {
    setBlockOpen(toggle, false);
    toggle.addEventListener('click', () => {
      const open = toggle.classList.contains('open');
      if (!open) {
        for (const other of document.querySelectorAll('.dev-toggle.open')) {
          if (other !== toggle) setBlockOpen(other, false);
        }
      }
      setBlockOpen(toggle, !open);
    });
  }
}
