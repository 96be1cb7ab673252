// SPDX-License-Identifier: GPL-3.0-or-later
#include "morse/transmission.h"

#include "core/clock.h"
#include "core/controls.h"
#include "core/program.h"
#include "morse/keying.h"
#include "morse/morse_table.h"

namespace tonvirke {

namespace {

// Places used by the carrier and status lines. Each line is re-created under the same number at
// different places in turn.
constexpr Rect kCarrierPlace{390, 400, 200, 20};
constexpr Rect kCarrierPausePlace{390, 430, 200, 20};
constexpr Rect kMessagePlace{390, 490, 200, 20};
constexpr Rect kRepeatPausePlace{390, 460, 200, 20};
constexpr Rect kSentTextPlace{320, 370, 800, 20};

}  // namespace

void KeyCarrier(Program& p) {
  // The label stands here while the carrier sounds. It is then re-created under the same number at
  // the pause place, which replaces it.
  p.fx.windows.CreateLabel(kCarrierLine, kCarrierPlace,
                           QStringLiteral("Bärvåg i ") + QString::number(p.Run.CarrierMs) +
                               QStringLiteral(" millisekunder"),
                           false);
  // With no sound output or no tone image, the method returns at once and leaves the carrier text
  // shown, without the pause.
  if (KeyTone(p, p.Run.CarrierMs) == KeyToneResult::Skipped) return;
  p.fx.windows.CreateLabel(kCarrierLine, kCarrierPlace, QString(), false);
  p.fx.windows.CreateLabel(kCarrierLine, kCarrierPausePlace,
                           QStringLiteral("Paus mellan bärvåg och text"), false);
  p.fx.delay.Wait(p.Run.CarrierPauseMs);
  p.fx.windows.CreateLabel(kCarrierLine, kCarrierPausePlace, QString(), false);
}

void PumpEventsOnce(Program& p) {
  // Ends the drawing the main screen leaves begun, shows the back buffer and takes at most one
  // pending event. It then begins drawing again, so the nesting depth is as before.
  p.fx.surface.EndDrawing();
  p.fx.surface.Present();
  p.fx.windows.TakeOneEvent();
  p.fx.surface.BeginDrawing();
}

void PumpEvents(Program& p) {
  // Runs two passes, each taking at most one event and waiting for the next display refresh.
  PumpEventsOnce(p);
  PumpEventsOnce(p);
}

void SendTransmission(Program& p) {
  const std::int64_t u = p.Run.CharLengthMs;
  // Derives all timings from the unit u: dot and element gap u, dash and character gap 3u, word
  // gap 7u. The multiplications saturate, so a huge typed unit cannot overflow. Example: u = 60
  // gives 60, 180, 60, 180 and 420 ms.
  p.Timing = {u, SaturatingMul(3, u), u, SaturatingMul(3, u), SaturatingMul(7, u)};
  // The shown text starts with one space, and each character is appended just before it is keyed.
  QString sentText = QStringLiteral(" ");
  // Never inside an element: a sound output that failed or went away is sought again here.
  p.fx.sound.Reopen();
  if (p.Run.CarrierMs > 0) KeyCarrier(p);
  const QString status = QStringLiteral("Meddelande nr ") +
                         QString::number(p.Run.TransmissionNumber) + QStringLiteral(" sänds ut");
  const QString message = p.Run.MessageText;
  const qsizetype length = message.size();
  sentText.reserve(length + 1);
  for (qsizetype i = 0; i < length; ++i) {
    // The status line is re-created before each character, and the clock can update between
    // characters.
    p.fx.windows.CreateLabel(kStatusLine, kMessagePlace, status, false);
    UpdateClock(p);
    const char16_t c = message.at(i).unicode();
    sentText += QChar(c);
    // Shows the text up to and including the character about to be keyed.
    p.fx.windows.CreateLabel(kSentText, kSentTextPlace, sentText, true);
    // A character without a Morse entry is still shown here but sends nothing.
    EncodeCharacter(p, c);
  }
  p.fx.windows.CreateLabel(kStatusLine, kMessagePlace, QString(), false);
  p.fx.windows.CreateLabel(kStatusLine, kRepeatPausePlace,
                           QStringLiteral("Pause mellan utsändningarna"), false);
  // The pause between transmissions is waited after every transmission; its label is cleared only
  // afterwards.
  p.fx.delay.Wait(p.Run.RepeatPauseMs);
  p.fx.windows.CreateLabel(kStatusLine, kRepeatPausePlace, QString(), false);
  // Lets the window take pending events before control returns to the caller.
  PumpEvents(p);
}

}  // namespace tonvirke
