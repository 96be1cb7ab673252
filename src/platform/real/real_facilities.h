// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every real facility, wired together as the program uses them: the waits repaint the windows
// and wait for their input. Built after the application object, in this order.

#include "platform/facilities.h"
#include "platform/files/text_files.h"
#include "platform/qt/drawing_surface.h"
#include "platform/qt/window_system.h"
#include "platform/realtime/realtime_threads.h"
#include "platform/sdl/sdl_sound.h"
#include "platform/sdl/sound_beep.h"
#include "platform/serial/serial_port.h"
#include "platform/system/delay.h"
#include "platform/system/local_clock.h"
#include "platform/x11/keyboard.h"

namespace tonvirke {

struct RealFacilities {
  RealFacilities() {
    delay.SetIdleWork([this](RealDelay::Deadline d) { windows.RepaintUntil(d); });
    delay.SetInputWait([this](RealDelay::Deadline d) { windows.WaitForInputUntil(d); });
    delay.SetKeyedSince([this] { return serial.KeyedSince(); });
    // Each keying edge waits for its deadline, and the tone starts and stops with it.
    serial.SetEdgeTiming([this](bool up) { return delay.HoldForEdge(up); },
                         [this](bool up, RealDelay::Deadline at) {
                           delay.EdgeMade(up, at);
                           if (up) sound.KeyedAt(at);
                         });
    sound.SetEdgeDue([this] { return delay.EdgeDue(); });
    realtime.Follow([this] { return sound.MixingThread(); }, RealtimeThreads::kMixingPriority);
    // The output opens at a run's first element: its mixing thread joins the run's real time.
    sound.SetOnOpened([this] { realtime.Refresh(); });
  }
  RealFacilities(const RealFacilities&) = delete;
  RealFacilities& operator=(const RealFacilities&) = delete;

  // The set the program holds.
  Facilities Set() {
    return {windows, surface, keyboard, delay, clock, sound, serial, beep, files, realtime};
  }

  QtWindowSystem windows;
  QtDrawingSurface surface{windows};
  X11Keyboard keyboard{surface};
  RealDelay delay;
  RealLocalClock clock;
  SdlSound sound;
  QtSerialPorts serial;
  SoundBeep beep{sound, delay};
  LocalTextFiles files;
  RealtimeThreads realtime;
};

}  // namespace tonvirke
