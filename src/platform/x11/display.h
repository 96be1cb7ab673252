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

// Before the application object, on X11: when a window of `client` size (in the toolkit's
// device-independent pixels, framed by the window manager) does not fit the screen's area that
// panels leave free, the whole interface is scaled down uniformly until it does (the toolkit's
// QT_SCALE_FACTOR); where it fits, nothing changes. Returns the factor applied (1 when none).
double FitToScreen(int clientWidth, int clientHeight);

}  // namespace tonvirke
