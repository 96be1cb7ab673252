// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/run_modes.h"

#include <limits>

#include "core/clock.h"
#include "core/controls.h"
#include "core/program.h"
#include "morse/keying.h"
#include "morse/transmission.h"
#include "run/field_number.h"

namespace tonvirke {

namespace {

constexpr Rect kTestRunPlace{255, 680, 200, 20};
constexpr Rect kRepeatedRunPlace{385, 680, 200, 20};
constexpr Rect kWaitLine{515, 680, 200, 20};
constexpr Rect kDoneLine{390, 520, 200, 20};

void ShowCount(Program& p) {
  p.CounterText = QStringLiteral(" ") + QString::number(p.Run.TransmissionNumber);
  p.fx.windows.CreateLabel(kCounter, kCounterBox, p.CounterText, true);
  p.fx.windows.Announce(p.CounterText);
}

void ShowDone(Program& p) {
  p.fx.windows.CreateLabel(kStatusLine, kDoneLine, QStringLiteral("Klart"), false);
  p.fx.windows.Announce(QStringLiteral("Klart"));
}

// A run's label, and a screen reader says it too.
void ShowRunLabel(Program& p, int label, Rect place, const QString& text) {
  p.fx.windows.CreateLabel(label, place, text, false);
  p.fx.windows.Announce(text);
}

// Real time for the threads that key, for as long as a run keys; given back on unwinding too,
// so that the rebuild after Escape never runs at real-time priority.
class RealTimeWhileKeying {
 public:
  explicit RealTimeWhileKeying(Program& p) : p_(p) { p_.fx.realtime.Begin(); }
  ~RealTimeWhileKeying() { p_.fx.realtime.End(); }
  RealTimeWhileKeying(const RealTimeWhileKeying&) = delete;
  RealTimeWhileKeying& operator=(const RealTimeWhileKeying&) = delete;

 private:
  Program& p_;
};

QString NowText(Program& p) {
  return p.fx.clock.Format(QStringLiteral("%yyyy-%mm-%dd %hh:%ii"));
}

}  // namespace

void ReadRunParameters(Program& p) {
  WindowSystem& w = p.fx.windows;
  for (const FieldRow& f : FieldTable()) {
    if (f.runNumber != nullptr) p.Run.*f.runNumber = ParseFieldNumber(w.Text(f.number));
  }
  p.Run.MessageText = w.Text(kMessageField);
  // Every run reads its parameters first: a stop before it abandons nothing.
  p.SuspensionsAtRunStart = p.fx.delay.Suspensions();
}

void RunTestTransmission(Program& p) {
  ShowRunLabel(p, kTestRunLine, kTestRunPlace, QStringLiteral("Testkörning pågår"));
  ReadRunParameters(p);
  p.Run.TransmissionNumber = 1;
  {
    const RealTimeWhileKeying keying(p);
    SendTransmission(p);
  }
  ShowDone(p);
  p.fx.windows.CreateLabel(kTestRunLine, kTestRunPlace, QStringLiteral(" "), false);
}

void RunRepeated(Program& p) {
  ShowRunLabel(p, kRepeatedRunLine, kRepeatedRunPlace, QStringLiteral("Nu körs n antal TX"));
  ReadRunParameters(p);
  p.Run.TransmissionNumber = 1;
  {
    const RealTimeWhileKeying keying(p);
    while (p.Run.TransmissionNumber <= p.Run.RepeatCount) {
      PumpEventsOnce(p);
      SendTransmission(p);
      ShowCount(p);
      if (p.Run.TransmissionNumber == std::numeric_limits<std::int64_t>::max()) break;
      ++p.Run.TransmissionNumber;
    }
  }
  ShowDone(p);
  p.fx.windows.CreateLabel(kRepeatedRunLine, kRepeatedRunPlace, QStringLiteral(" "), false);
}

void RunTimeWindow(Program& p) {
  if (p.fx.beep.Acquire()) {
    p.fx.beep.Beep(800, 500);
    p.fx.beep.Release();
  }
  ReadRunParameters(p);
  p.Run.TransmissionNumber = 0;
  ShowRunLabel(p, kStatusLine, kWaitLine, QStringLiteral("Inväntar starttid"));
  for (;;) {
    p.fx.keyboard.Examine();
    if (p.fx.keyboard.EscapeReleased()) {
      p.fx.surface.EndDrawing();
      RebuildMainScreen(p);
    }
    AbandonRunIfSuspended(p);
    // On purpose the saved texts, compared as texts: a time not written "2025-11-27 15:21" sorts
    // elsewhere than the operator meant (TimeWindow table).
    UpdateClock(p);
    if (!(p.Settings.StartTime > NowText(p))) break;
    // Nothing can change before the next second (the clock, the minute) or the next key: sleep
    // until then, so that a wait of hours stays off the processor and still reacts at once.
    p.fx.delay.WaitForInput(p.fx.clock.MsToNextSecond());
  }
  p.fx.windows.CreateLabel(kStatusLine, kWaitLine, QString(17, QLatin1Char(' ')), false);
  {
    const RealTimeWhileKeying keying(p);
    for (;;) {
      const QString now = NowText(p);
      PumpEventsOnce(p);
      SendTransmission(p);
      p.Run.TransmissionNumber = SaturatingAdd(p.Run.TransmissionNumber, 1);
      ShowCount(p);
      // As text too, and against the minute the transmission began in (TimeWindow table).
      if (!(p.Settings.StopTime > now)) break;
    }
  }
  ShowDone(p);
}

}  // namespace tonvirke
