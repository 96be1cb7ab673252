// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every real facility, wired together as the program uses them: a transmission is one timeline
// that the procedures walk on the main thread and the keying line follows on its own; the
// waits repaint the windows and wait for their input. Built after the application object.

#include "platform/facilities.h"
#include "platform/files/text_files.h"
#include "platform/keying_timeline.h"
#include "platform/qt/drawing_surface.h"
#include "platform/qt/window_system.h"
#include "platform/realtime/realtime_threads.h"
#include "platform/sdl/sdl_sound.h"
#include "platform/sdl/sound_beep.h"
#include "platform/serial/keying_line.h"
#include "platform/serial/serial_port.h"
#include "platform/system/delay.h"
#include "platform/system/local_clock.h"
#include "platform/x11/keyboard.h"

namespace tonvirke {

// The tone on the keying timeline: a play or a stop takes effect at the timeline's moment,
// where the keying line makes the edge it goes with. After a stop (Ctrl+Z) in a run the tone
// stays silent, as the line stays down. Main thread only.
class TimedSound final : public SoundOutput {
 public:
  TimedSound(SdlSound& mixer, keying::Timeline& timeline, const KeyingLine& line)
      : mixer_(mixer), timeline_(timeline), line_(line) {}
  bool Init() override { return mixer_.Init(); }
  void Reopen() override { mixer_.Reopen(); }
  SoundId MakeSound(std::span<const std::uint8_t> wavImage) override {
    return mixer_.MakeSound(wavImage);
  }
  void Play(SoundId sound) override {
    const keying::TimePoint at = timeline_.Moment(keying::Clock::now());
    if (!line_.Stopped()) mixer_.PlayAt(sound, at);
  }
  void Stop(SoundId sound) override {
    mixer_.StopAt(sound, timeline_.Active() ? timeline_.Cursor() : keying::Clock::now());
  }
  void ReleaseSound(SoundId sound) override { mixer_.ReleaseSound(sound); }
  void Shutdown() override { mixer_.Shutdown(); }

 private:
  SdlSound& mixer_;
  keying::Timeline& timeline_;
  const KeyingLine& line_;
};

// A run on the real platform: the keying line and the mixer key at real time, and the run's
// end waits for the line to make every edge handed and give the port back, so that nothing
// after it (the screen rebuilt, "Klart") comes before the last edge. Main thread only.
class KeyingRun final : public RealTime {
 public:
  KeyingRun(KeyingLine& line, keying::Timeline& timeline, RealtimeThreads& realtime)
      : line_(line), timeline_(timeline), realtime_(realtime) {}
  bool Begin() override {
    line_.Begin();
    return realtime_.Begin();
  }
  void End() override {
    line_.Drain();
    timeline_.End();
    realtime_.End();
  }

 private:
  KeyingLine& line_;
  keying::Timeline& timeline_;
  RealtimeThreads& realtime_;
};

struct RealFacilities {
  RealFacilities() {
    delay.SetIdleWork([this](RealDelay::Deadline d) { windows.RepaintUntil(d); });
    delay.SetInputWait([this](RealDelay::Deadline d) { windows.WaitForInputUntil(d); });
    realtime.SetKeyingThread([this] { return line.Thread(); });
    realtime.Follow([this] { return mixer.MixingThread(); }, RealtimeThreads::kMixingPriority);
    // The output opens at a run's first element: its mixing thread joins the run's real time.
    mixer.SetOnOpened([this] { realtime.Refresh(); });
  }
  RealFacilities(const RealFacilities&) = delete;
  RealFacilities& operator=(const RealFacilities&) = delete;

  // The set the program holds.
  Facilities Set() {
    return {windows, surface, keyboard, delay, clock, sound, serial, beep, files, run};
  }

  QtWindowSystem windows;
  QtDrawingSurface surface{windows};
  X11Keyboard keyboard{surface};
  keying::Timeline timeline;
  RealDelay delay{&timeline};
  RealLocalClock clock;
  SdlSound mixer;
  KeyingLine line{timeline};
  TimedSound sound{mixer, timeline, line};
  LinePorts serial{line, timeline};
  SoundBeep beep{mixer, delay};
  LocalTextFiles files;
  RealtimeThreads realtime;
  KeyingRun run{line, timeline, realtime};
};

}  // namespace tonvirke
