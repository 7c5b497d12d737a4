// The colours the portal pages are drawn with, made from the configured
// theme so that every text and control stays readable: a colour that is not
// "#rrggbb" falls back to the default preset's, and colours are moved (in
// small steps, toward black or white) until text reaches 4.5:1 against what
// it sits on and control borders 3:1 (WCAG AA). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "store/config.hpp"

namespace qv {

struct PortalColors {
  std::string accent, accent_hover, on_accent;  // primary buttons and their text
  std::string background, card, text, muted, heading;
  std::string border;          // card outlines and separators (decorative)
  std::string control_border;  // outlines of buttons and fields (>= 3:1 on the card)
};

PortalColors ResolvePortalColors(const ThemeConfig& theme);

// WCAG contrast ratio of two "#rrggbb" colours (1 to 21); 1 when either is
// not a colour.
double ContrastRatio(std::string_view a, std::string_view b);

}  // namespace qv
