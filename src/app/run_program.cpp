// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/run_program.h"

#include "app/event_loop.h"
#include "app/main_screen.h"
#include "app/startup.h"
#include "core/controls.h"
#include "core/program.h"

namespace tonvirke {

int RunProgram(Program& p) {
  try {
    p.ScreenWidth = kScreenWidth;
    p.ScreenHeight = kScreenHeight;
    p.Table = SettingsTable{};
    InitFacilities(p);
    for (;;) {
      try {
        BuildMainScreen(p);
        RunEventLoop(p);
      } catch (const RebuildRequest&) {
        // Everything of the abandoned activity has unwound; build afresh.
      }
    }
  } catch (const EndRequest&) {
  }
  ReleaseFacilities(p);
  return 0;
}

}  // namespace tonvirke
