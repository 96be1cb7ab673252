// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/info_window.h"

#include "core/clock.h"
#include "core/controls.h"
#include "core/program.h"

namespace tonvirke {

namespace {

// Controls kInfoFirstLine onwards, one a line.
struct InfoLine {
  // Vertical position of this line's label; every line shares x 40, width 550 and height 20.
  int y;
  const char16_t* text;
};

// Order matters: each entry takes the next control number from kInfoFirstLine upward, so inserting
// a line shifts the numbers of all lines after it.
const InfoLine kInfoLines[] = {
    {70, u"Följande morsetecken hanteras av programmet."},
    {100,
     u"A .-   B -...   C -.-.   D -..   E .     F ..-.   G --.   H ....   I ..   J .---   K -.-   "
     u"L .-..   M --   N -.   O ---   P .--."},
    {120,
     u"Q --.-   R .-.   S ...   T -   U ..-   V ...-   W .--   X -..-   Y -.--   Z --..   "
     u"Å .--.-   Ä .-.-   Ö ---.   @ .--.-."},
    {140,
     u"1 .----   2 ..---   3 ...--   4 ....-    5 .....   6 -....   7 --...   8 ---..   "
     u"9 ----.   0 -----"},
    {160,
     u"(.) .-.-.-   (,) --..--   (-) -....-   (=) -...-   (+) .-.-.   (*) ...-.-   (/) -..-.   "
     u"(?) ..--.."},
    {190, u"För att styra en sändare används pin 4 och pin 5 i det seriella uttaget."},
    {210,
     u"Pin 5 är jord och pin 4 är DTR. DTR sätts hög när ett tecken skall sändas och lite "
     u"beroende på ditt "},
    {230,
     u"RS-232 kort kan antal volt skilja. Du behöver förmodligen en diod för att hantera den "
     u"positiva delen"},
    {250,
     u"av signalen. Din nycklingsenhet bygger du runt en lite kraftigare transistor, inga "
     u"konstigheter där!"},
    {270, u"Lämna fältet för kommunikationsporten tomt om du inte vill nyckla via den!"},
};

}  // namespace

void ShowInfoWindow(Program& p) {
  WindowSystem& w = p.fx.windows;
  w.OpenWindow(kInfoWindow, {0, 0, 600, 600},
               QStringLiteral("Tonvirke version 053") + QString(90, QLatin1Char(' ')));
  w.CreateLabel(kInfoTitle, {230, 30, 300, 30}, QStringLiteral("Information"), false);
  w.SetFont(kInfoTitle, kTitleFont);
  w.SetTextColour(kInfoTitle, {100, 100, 255});
  int number = kInfoFirstLine;
  for (const InfoLine& line : kInfoLines) {
    // With the entries ten apart, control numbers run from kInfoFirstLine to kInfoFirstLine + 9,
    // so kInfoFirstLine must leave that range free of other controls.
    w.CreateLabel(number++, {40, line.y, 550, 20}, QString::fromUtf16(line.text), false);
  }
  // The note starts empty, in the hint font and grey.
  w.CreateLabel(kInfoNote, {40, 400, 550, 20}, QString(), false);
  w.SetFont(kInfoNote, kHintFont);
  w.SetTextColour(kInfoNote, {100, 100, 100});
  w.CreateButton(kInfoCloseButton, {250, 550, 100, 20}, QStringLiteral("Avsluta Info"));
  // Each pass refreshes the clock before waiting for the next event. Only the close button or the
  // loss of the info window itself ends the loop; any other event is ignored.
  for (;;) {
    UpdateClock(p);
    const EventCode event = w.NextEvent();
    if (event == EventCode::Control && w.LastEventControl() == kInfoCloseButton) break;
    // Destroyed by another client: nothing is left to press "Avsluta Info" in.
    if (event == EventCode::WindowLost && w.LastEventControl() == kInfoWindow) break;
  }
  // Reached on both ways out of the loop, so CloseWindow is also called when another client has
  // already destroyed the window.
  w.CloseWindow(kInfoWindow);
  p.fx.surface.EndDrawing();
  RebuildMainScreen(p);
}

}  // namespace tonvirke
