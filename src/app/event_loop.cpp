// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/event_loop.h"

#include "core/clock.h"
#include "core/controls.h"
#include "core/program.h"
#include "run/info_window.h"
#include "run/run_modes.h"
#include "settings/save.h"

namespace tonvirke {

// Both fields get the same text: the clock's date format, one space, then its hours and minutes,
// in the order the start and stop captions show (year-month-day hour:minute).
void FillCurrentTime(Program& p) {
  const QString time = p.fx.clock.Format(QStringLiteral("%hh:%ii"));
  const QString date = p.fx.clock.Format(QStringLiteral("%yyyy-%mm-%dd"));
  const QString now = date + QLatin1Char(' ') + time;
  for (const int number : {kStartField, kStopField}) {
    const FieldRow* field = FindField(number);
    p.fx.windows.CreateField(number, field->where, now, field->capitals);
  }
}

// Each pass refreshes the clock before waiting, and checks the keyboard after every event, so
// Escape is seen whatever kind of event woke the loop.
void RunEventLoop(Program& p) {
  for (;;) {
    UpdateClock(p);
    const EventCode event = p.fx.windows.NextEvent();
    p.fx.keyboard.Examine();
    if (p.fx.keyboard.EscapeReleased()) EndProgram(p);
    // Any other event ends the pass here, after only the clock update and the Escape check.
    if (event != EventCode::Control) continue;
    switch (p.fx.windows.LastEventControl()) {
      case kSaveButton:
        SaveSettings(p);
        break;
      case kNowButton:
        FillCurrentTime(p);
        break;
      case kTestButton:
        RunTestTransmission(p);
        break;
      case kRepeatedButton:
        RunRepeated(p);
        break;
      case kTimeWindowButton:
        RunTimeWindow(p);
        break;
      case kInfoButton:
        ShowInfoWindow(p);
        break;
      case kQuitButton:
        p.fx.windows.CloseWindow(kMainWindow);
        EndProgram(p);
      default:
        break;
    }
  }
}

}  // namespace tonvirke
