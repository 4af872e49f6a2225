/* Brand: the brand record's names, colours and logo on the page. */
'use strict';

function brandRecord() {
  try {
    // eslint-disable-next-line no-undef
    if (typeof __HUB_BRAND__ !== 'undefined') return __HUB_BRAND__;
  } catch (_) {
    /* not declared */
  }
  return window.__HUB_BRAND__;
}

// Applies the brand record once, before the dictionary is applied: titles,
// the logo's text, the two brand colours, and for the other brands the
// product name inside every dictionary text.
function applyBrand() {
  try {
    const b = brandRecord();
    if (!b || !b.id) return;
    if (b.name) document.title = String(b.name);
    const title = $('brand-title');
    if (title && b.short) title.textContent = String(b.short);
    const logo = $('brand-logo');
    if (logo && b.name) logo.alt = String(b.name);
    const root = document.documentElement.style;
    if (b.accent) root.setProperty('--teal', String(b.accent));
    if (b.accentDark) root.setProperty('--teal-dark', String(b.accentDark));
    if (b.id !== 'trevolan' && typeof HUB_I18N === 'object' && HUB_I18N) {
      const name = String(b.name || '');
      const short = String(b.short || '');
      for (const lang of Object.keys(HUB_I18N)) {
        const map = HUB_I18N[lang];
        for (const key of Object.keys(map)) {
          const text = map[key];
          if (typeof text !== 'string') continue;
          map[key] = text.split('Trevolan Plenwarth').join(name).split('Plenwarth').join(short);
        }
      }
    }
  } catch (_) {
    /* the page goes on with the default presentation */
  }
}

function hideBrokenLogo() {
  const logo = $('brand-logo');
  if (!logo) return;
  const hide = () => setHidden(logo, true);
  logo.addEventListener('error', hide);
  if (logo.complete && logo.naturalWidth === 0 && logo.getAttribute('src')) hide();
}
