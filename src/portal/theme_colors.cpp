// Readable portal colours from the configured theme; see theme_colors.hpp.
#include "portal/theme_colors.hpp"

#include <array>
#include <cmath>
#include <optional>

#include "portal/theme_handler.hpp"

namespace qv {

namespace theme_colors {

using Rgb = std::array<double, 3>;  // 0..255

std::optional<Rgb> Parse(std::string_view s) {
  if (!IsHexColor(s)) return std::nullopt;
  Rgb c{};
  for (int i = 0; i < 3; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char ch = s[static_cast<size_t>(1 + 2 * i + k)];
      unsigned d = ch <= '9' ? static_cast<unsigned>(ch - '0') : static_cast<unsigned>((ch | 0x20) - 'a' + 10);
      v = v * 16 + d;
    }
    c[static_cast<size_t>(i)] = v;
  }
  return c;
}

std::string Hex(const Rgb& c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "#";
  for (double v : c) {
    const auto byte = static_cast<unsigned>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))) & 0xffu;
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xfu];
  }
  return out;
}

double Luminance(const Rgb& c) {
  double l[3];
  for (int i = 0; i < 3; ++i) {
    double v = c[static_cast<size_t>(i)] / 255.0;
    l[i] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
}

double Ratio(const Rgb& a, const Rgb& b) {
  double x = Luminance(a), y = Luminance(b);
  if (x < y) std::swap(x, y);
  return (x + 0.05) / (y + 0.05);
}

Rgb Mix(const Rgb& a, const Rgb& b, double t) {
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

// fg moved toward black or white (whichever contrasts more with bg) until
// it reaches `ratio` against bg. Compares the rounded colour that is shown.
Rgb Ensure(const Rgb& fg, const Rgb& bg, double ratio) {
  const Rgb toward = Ratio(kWhite, bg) >= Ratio(kBlack, bg) ? kWhite : kBlack;
  for (int step = 0; step <= 50; ++step) {
    Rgb c = Mix(fg, toward, step / 50.0);
    if (Ratio(*Parse(Hex(c)), bg) >= ratio) return *Parse(Hex(c));
  }
  return toward;
}

Rgb Pick(const std::string& configured, const std::string& fallback) {
  if (auto c = Parse(configured)) return *c;
  return *Parse(fallback);
}

}  // namespace theme_colors
using namespace theme_colors;

double ContrastRatio(std::string_view a, std::string_view b) {
  auto x = Parse(a), y = Parse(b);
  if (!x || !y) return 1;
  return Ratio(*x, *y);
}

PortalColors ResolvePortalColors(const ThemeConfig& t) {
  const ThemeConfig& d = FindThemeTemplate("default")->colors;
  const Rgb bg = Pick(t.background, d.background);
  const Rgb card = Pick(t.backgroundCard, d.backgroundCard);
  Rgb accent = Pick(t.accent, d.accent);
  Rgb hover = Pick(t.accentHover, d.accentHover);

  // Button text: white where the accent allows it, after darkening the
  // accent a little if that is all it takes; else black on the accent as it
  // is; else the accent darkened until white reads.
  Rgb on = kWhite;
  if (Ratio(kWhite, accent) < 4.5) {
    Rgb darker = accent;
    bool found = false;
    for (int step = 1; step <= 10 && !found; ++step) {
      darker = *Parse(Hex(Mix(accent, kBlack, step / 50.0)));
      found = Ratio(kWhite, darker) >= 4.5;
    }
    if (found)
      accent = darker;
    else if (Ratio(kBlack, accent) >= 4.5)
      on = kBlack;
    else
      accent = Ensure(accent, kWhite, 4.5);  // toward black, away from white
  }
  if (Ratio(on, hover) < 4.5) hover = Ensure(hover, on, 4.5);

  PortalColors c;
  c.accent = Hex(accent);
  c.accent_hover = Hex(hover);
  c.on_accent = Hex(on);
  c.background = Hex(bg);
  c.card = Hex(card);
  // Text sits on cards and on the page: it must read on both.
  auto readable = [&](const Rgb& fg) { return Ensure(Ensure(fg, card, 4.5), bg, 4.5); };
  c.text = Hex(readable(Pick(t.text, d.text)));
  c.muted = Hex(readable(Pick(t.textMuted, d.textMuted)));
  c.heading = Hex(readable(Pick(t.textHeading, d.textHeading)));
  const Rgb border = Pick(t.border, d.border);
  c.border = Hex(border);
  c.control_border = Hex(Ensure(Ensure(border, card, 3.0), bg, 3.0));
  return c;
}

}  // namespace qv
