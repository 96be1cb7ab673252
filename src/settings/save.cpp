// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/save.h"

#include "core/controls.h"
#include "settings/settings_file.h"

namespace tonvirke {

void SaveSettings(Program& p) {
  const KeyerSettings before = p.Settings;
  for (const FieldRow& f : FieldTable()) p.Settings.*f.setting = p.fx.windows.Text(f.number);
  StageSettings(p, p.Settings);
  bool saved = false;
  if (auto file = p.fx.files.Create(kSettingsFileName)) {
    WriteSettingsFile(p, *file);
    saved = file->Close();
  }
  if (!saved) {
    // Nothing reached the file: runs keep using what was loaded, and the typed values stay on
    // screen so the save can be retried.
    ClearSettingsTable(p);
    p.Settings = before;
    p.fx.windows.ShowMessageBox(QStringLiteral("Information"),
                                QStringLiteral("Couldn't save the file"));
    return;
  }
  p.fx.windows.CreateLabel(kSaveNote, {130, 680, 200, 20}, QStringLiteral("Data är sparad"), false);
  if (p.fx.beep.Acquire()) {
    p.fx.beep.Beep(800, 300);
    p.fx.beep.Beep(600, 300);
    p.fx.beep.Release();
  }
  p.fx.windows.CreateLabel(kSaveNote, {125, 680, 200, 20}, QStringLiteral(" "), false);
  ClearSettingsTable(p);
  p.fx.surface.EndDrawing();
  RebuildMainScreen(p);
}

}  // namespace tonvirke
