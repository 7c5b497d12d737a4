// Colour contrast as WCAG measures it, and the portal's coin button as the
// portal colours it (src/portal/theme_colors.cpp does the same for the
// pages), so the theme screen's preview shows what customers see.
function rgbOf(hex) {
  const m = /^#([0-9a-f]{6})$/i.exec(hex || '');
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}
function luminance(c) {
  const l = c.map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
  return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
}
function ratio(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}
const toward = (c, to, f) => c.map((v, i) => Math.round(v + (to[i] - v) * f));
const hexOf = (c) => '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('');

// The contrast ratio of two "#rrggbb" colours (1 when one is not a colour).
export function contrastRatio(a, b) {
  const x = rgbOf(a);
  const y = rgbOf(b);
  return x && y ? ratio(x, y) : 1;
}

// The coin button's { background, color }: white text where it reads
// (4.5:1), after darkening the accent a little if that is all it takes;
// else black text on the accent as it is; else the accent darkened until
// white reads. A value that is not a colour is kept, with white text.
export function previewButton(accent) {
  const white = [255, 255, 255];
  const black = [0, 0, 0];
  const a = rgbOf(accent);
  if (!a || ratio(white, a) >= 4.5) return { background: accent, color: '#ffffff' };
  for (let step = 1; step <= 10; step++) {
    const d = toward(a, black, step / 50);
    if (ratio(white, d) >= 4.5) return { background: hexOf(d), color: '#ffffff' };
  }
  if (ratio(black, a) >= 4.5) return { background: accent, color: '#000000' };
  for (let step = 0; step <= 50; step++) {
    const d = toward(a, black, step / 50);
    if (ratio(white, d) >= 4.5) return { background: hexOf(d), color: '#ffffff' };
  }
  return { background: '#000000', color: '#ffffff' };
}
