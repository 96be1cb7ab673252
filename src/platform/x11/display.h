// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tonvirke {

enum class DisplayChoice {
  Ready,
  None,        // no display can be opened at all
  Unpaintable  // an X display whose colours the toolkit cannot draw in (8 bits, a palette)
};

// Before the application object: picks the X11 platform whenever an X display answers (also
// XWayland in a Wayland session: keyboard polling needs X), unless the user chose a platform.
DisplayChoice ChooseWindowSystem();

// Before the application object. On X11 the scale the operator asked for through the toolkit's
// inputs (QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS, QT_FONT_DPI, QT_ENABLE_HIGHDPI_SCALING, the
// rounding policy, Xft.dpi; values that make no sense count for nothing) is worked out, lowered
// until a window of `client` size (device-independent pixels, framed by the window manager)
// fits the area that panels leave free on its monitor, and handed to the toolkit as its one
// scale factor, the other inputs cleared. Elsewhere only the nonsense goes. Returns how much
// the asked-for scale was lowered (1 when not at all).
double FitToScreen(int clientWidth, int clientHeight);

}  // namespace tonvirke
