// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every window, control, timer and font of the keyer by name. The numbers are the program's
// own and fixed: creating under a number in use replaces what stands there.

#include <QString>
#include <cstdint>
#include <span>

#include "core/program.h"

namespace tonvirke {

// Windows.
inline constexpr int kMainWindow = 7;
// The main window's client area (the program's screen), before any scaling to fit the display.
inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 800;
inline constexpr int kInfoWindow = 53;
inline constexpr int kClockTimer = 123;

// Fonts (all "Verdana"; sizes in the font table of the start-up).
inline constexpr int kSmallFont = 0;
inline constexpr int kHintFont = 1;
inline constexpr int kTitleFont = 3;
inline constexpr int kBannerFont = 4;

// The main window's displays: re-created by the runs, often at another place.
inline constexpr int kStatusLine = 9;
inline constexpr int kCarrierLine = 10;
inline constexpr int kBanner = 11;
inline constexpr int kSentText = 12;
inline constexpr int kSaveNote = 13;
inline constexpr int kSentTextCaption = 14;
inline constexpr int kTestRunLine = 15;
inline constexpr int kRepeatedRunLine = 16;
inline constexpr int kClock = 17;
inline constexpr int kCounterCaption = 19;
inline constexpr int kCounter = 20;
inline constexpr int kFillHint = 21;
inline constexpr int kEscapeHint = 22;

// The main window's fields and their captions.
inline constexpr int kPortCaption = 23;
inline constexpr int kPortField = 24;
inline constexpr int kToneCaption = 25;
inline constexpr int kToneField = 26;
inline constexpr int kUnitCaption = 27;
inline constexpr int kUnitField = 28;
inline constexpr int kMessageCaption = 29;
inline constexpr int kMessageField = 30;
inline constexpr int kCarrierCaption = 31;
inline constexpr int kCarrierField = 32;
inline constexpr int kCarrierPauseCaption = 33;
inline constexpr int kCarrierPauseField = 34;
inline constexpr int kRepeatPauseCaption = 35;
inline constexpr int kRepeatPauseField = 36;
inline constexpr int kRepeatCountCaption = 37;
inline constexpr int kRepeatCountField = 38;
inline constexpr int kStartCaption = 39;
inline constexpr int kStartField = 40;
inline constexpr int kStopCaption = 41;
inline constexpr int kStopField = 42;

// The main window's buttons: their control events are the commands.
inline constexpr int kSaveButton = 45;
inline constexpr int kNowButton = 46;
inline constexpr int kTestButton = 47;
inline constexpr int kRepeatedButton = 48;
inline constexpr int kTimeWindowButton = 49;
inline constexpr int kInfoButton = 50;
inline constexpr int kQuitButton = 52;

// The information window.
inline constexpr int kInfoTitle = 54;
inline constexpr int kInfoFirstLine = 55;
inline constexpr int kInfoNote = 65;
inline constexpr int kInfoCloseButton = 66;

// Places that more than one procedure uses.
inline constexpr Rect kCounterBox{320, 520, 50, 20};
inline constexpr Rect kClockPlace{950, 30, 300, 40};

// One row per setting's field, in the order of the settings file's keys' fields on screen:
// building, Save, "Aktuell dag/tid" and reading a run's parameters all go by it.
struct FieldRow {
  int number;
  int caption;
  Rect where;
  bool capitals;
  QString KeyerSettings::*setting;
  std::int64_t RunParameters::*runNumber;  // the number a run reads from it, or null
};

std::span<const FieldRow> FieldTable();
// The row of a field, or null.
const FieldRow* FindField(int number);

}  // namespace tonvirke
