// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tonvirke {

// Before the application object: picks the X11 platform whenever an X display answers (also
// XWayland in a Wayland session: keyboard polling needs X), unless the user chose a platform.
// False when no display can be opened at all.
bool ChooseWindowSystem();

}  // namespace tonvirke
