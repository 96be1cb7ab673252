// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/main_screen.h"

#include "core/controls.h"
#include "core/program.h"
#include "settings/settings_file.h"

namespace tonvirke {

namespace {

// How CreateControl makes a row: BorderedLabel differs from Label only in passing true as
// CreateLabel's last argument, and a Field takes its place and capitals rule from its row in the
// field table.
enum class Kind { Label, BorderedLabel, Field, Button };

// One entry of the table below; the defaults leave a row without a screen-reader caption and in
// the normal font and colour.
struct ControlRow {
  // The control's number, which is also the key FindField looks up for a field.
  int number;
  Kind kind;
  Rect where;            // for a field: its row of the field table has it
  const char16_t* text;  // fixed text, or null (a field's setting, the counter's value)
  int caption = 0;       // the label that names the control for a screen reader, or 0
  bool hint = false;     // in the hint font, in grey
};

// One control a row, in the order of creation.
// clang-format off
const ControlRow kControls[] = {
    {kFillHint, Kind::Label, {120, 140, 600, 20}, u"Fyll i alla fält med relevant information!", 0, true},
    {kEscapeHint, Kind::Label, {120, 170, 600, 20}, u"Avbryt ej färdig utsändning med Escape!", 0, true},
    {kPortCaption, Kind::Label, {120, 250, 200, 20}, u"Comport"},
    {kPortField, Kind::Field, {}, nullptr, kPortCaption},
    {kToneCaption, Kind::Label, {120, 280, 200, 20}, u"Ton i Hertz"},
    {kToneField, Kind::Field, {}, nullptr, kToneCaption},
    {kUnitCaption, Kind::Label, {120, 310, 200, 20}, u"Teckenlängd i mS"},
    {kUnitField, Kind::Field, {}, nullptr, kUnitCaption},
    {kMessageCaption, Kind::Label, {120, 340, 200, 20}, u"Text du vill sända"},
    {kMessageField, Kind::Field, {}, nullptr, kMessageCaption},
    {kSentTextCaption, Kind::Label, {120, 370, 200, 20}, u"Aktuell text som sänds just nu"},
    {kSentText, Kind::BorderedLabel, {320, 370, 900, 20}, u"", kSentTextCaption},
    {kCarrierCaption, Kind::Label, {120, 400, 200, 20}, u"Ev. bärvåg i mS före texten"},
    {kCarrierField, Kind::Field, {}, nullptr, kCarrierCaption},
    {kCarrierPauseCaption, Kind::Label, {120, 430, 200, 20}, u"Pause i mS mellan bärvåg och text"},
    {kCarrierPauseField, Kind::Field, {}, nullptr, kCarrierPauseCaption},
    {kRepeatPauseCaption, Kind::Label, {120, 460, 200, 20}, u"Pause i mS mellan sändningarna"},
    {kRepeatPauseField, Kind::Field, {}, nullptr, kRepeatPauseCaption},
    {kRepeatCountCaption, Kind::Label, {120, 490, 200, 20}, u"Antal utsändningar du vill köra"},
    {kRepeatCountField, Kind::Field, {}, nullptr, kRepeatCountCaption},
    {kCounterCaption, Kind::Label, {120, 520, 200, 20}, u"Antal körda utsändningar "},
    {kCounter, Kind::BorderedLabel, kCounterBox, nullptr, kCounterCaption},
    {kStatusLine, Kind::Label, {420, 520, 200, 20}, u""},
    {kStartCaption, Kind::Label, {120, 550, 200, 20}, u"Start     åååå-mm-dd tt:mm"},
    {kStartField, Kind::Field, {}, nullptr, kStartCaption},
    {kStopCaption, Kind::Label, {120, 580, 200, 20}, u"Stopp   åååå-mm-dd tt:mm"},
    {kStopField, Kind::Field, {}, nullptr, kStopCaption},
    {kNowButton, Kind::Button, {430, 550, 100, 20}, u"Aktuell dag/tid"},
    {kSaveButton, Kind::Button, {120, 700, 100, 20}, u"Spara"},
    {kTestButton, Kind::Button, {250, 700, 100, 20}, u"Testa slingan"},
    {kRepeatedButton, Kind::Button, {380, 700, 100, 20}, u"Kör n antal TX"},
    {kTimeWindowButton, Kind::Button, {510, 700, 100, 20}, u"Tid start/stopp"},
    {kInfoButton, Kind::Button, {640, 700, 100, 20}, u"Information"},
    {kQuitButton, Kind::Button, {1030, 700, 100, 20}, u"Avsluta"},
};
// clang-format on

void CreateControl(Program& p, const ControlRow& row) {
  WindowSystem& w = p.fx.windows;
  switch (row.kind) {
    case Kind::Label:
    case Kind::BorderedLabel:
      // A label with null text shows p.CounterText; in kControls only the counter row has that.
      w.CreateLabel(row.number, row.where,
                    row.text != nullptr ? QString::fromUtf16(row.text) : p.CounterText,
                    row.kind == Kind::BorderedLabel);
      break;
    case Kind::Field:
      // A field number without a row in the field table makes no control and no error; its value
      // is read through the row's pointer into p.Settings, so the settings must be loaded first.
      if (const FieldRow* field = FindField(row.number)) {
        w.CreateField(row.number, field->where, p.Settings.*field->setting, field->capitals);
      }
      break;
    case Kind::Button:
      w.CreateButton(row.number, row.where, QString::fromUtf16(row.text));
      break;
  }
}

}  // namespace

void BuildMainScreen(Program& p) {
  WindowSystem& w = p.fx.windows;
  const int width = static_cast<int>(p.ScreenWidth);
  // Only the window and the drawing surface follow p.ScreenWidth and p.ScreenHeight; every control
  // keeps its fixed coordinates.
  const int height = static_cast<int>(p.ScreenHeight);
  // What a run is doing reaches a screen reader as it changes: the status line, the run
  // labels and the counter (before any of them is made).
  for (const int status : {kStatusLine, kTestRunLine, kRepeatedRunLine, kCounter}) {
    w.AnnounceChanges(status);
  }
  w.ReadAsStatusBar(kStatusLine);
  w.OpenWindow(kMainWindow, {0, 0, width, height},
               QStringLiteral("Tonvirke version 053") + QString(90, QLatin1Char(' ')));
  // The clock timer belongs to the main window, so it must follow OpenWindow.
  w.AddTimer(kMainWindow, kClockTimer, 250);
  // The drawing surface covers the same rectangle as the window and is cleared to white before
  // drawing begins.
  p.fx.surface.Open(kMainWindow, {0, 0, width, height});
  p.fx.surface.Clear({255, 255, 255});
  p.fx.surface.BeginDrawing();
  w.CreateLabel(kBanner, {400, 30, 600, 30}, QStringLiteral("TONVIRKE by GRENOLIA"), false);
  w.SetFont(kBanner, kBannerFont);
  w.SetTextColour(kBanner, {100, 100, 255});

  // Must come before the controls loop, since every field is created from p.Settings; as
  // RunProgram builds the screen afresh after each rebuild request, the settings file is read
  // again each time.
  LoadSettings(p);

  // Each caption row comes before the control it names, so SetLabelFor links two controls that
  // both exist already; only the two hint rows get the grey hint font.
  for (const ControlRow& row : kControls) {
    CreateControl(p, row);
    if (row.caption != 0) w.SetLabelFor(row.caption, row.number);
    if (row.hint) {
      w.SetFont(row.number, kHintFont);
      w.SetTextColour(row.number, {100, 100, 100});
    }
  }
}

}  // namespace tonvirke
