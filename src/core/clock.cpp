// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/clock.h"

#include "core/controls.h"
#include "core/program.h"

namespace tonvirke {

void UpdateClock(Program& p) {
  const QString mask = QStringLiteral("%hh:%ii:%ss");
  // The time is compared with the last one shown, so the label is re-created only when the
  // displayed second has changed.
  if (p.fx.clock.Format(mask) == p.ClockLastShown) return;
  const QString time = p.fx.clock.Format(mask);
  const QString date = p.fx.clock.Format(QStringLiteral("%yyyy-%mm-%dd"));
  p.fx.windows.CreateLabel(kClock, kClockPlace, date + QLatin1Char(' ') + time, false, kMainWindow);
  p.fx.windows.SetFont(kClock, kBannerFont);
  p.fx.windows.SetTextColour(kClock, {100, 100, 100});
  // Only the time part is stored, because a new date always comes with a new time.
  p.ClockLastShown = time;
}

}  // namespace tonvirke
