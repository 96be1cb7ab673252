// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop tests find the controls by the rectangles in tests/desktop/controls.py: every one of
// them must be where the program puts a control of its kind.

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <set>
#include <string>

#include "core/controls.h"
#include "fake/fake_platform.h"
#include "run/info_window.h"
#include "run/run_modes.h"
#include "screen_fixture.h"

namespace tonvirke {
namespace {

using ControlsOfTheDesktopTests = BuiltScreen;

TEST_F(ControlsOfTheDesktopTests, AreWhereTheProgramPutsThem) {
  // The screen as built, a run's status lines, and the information window.
  std::set<std::string> placed;
  auto collect = [&] {
    for (const auto& e : fake.timeline) {
      if (e.kind != "label" && e.kind != "field" && e.kind != "button") continue;
      const std::string rect = e.text.substr(e.text.find(' ') + 1);
      placed.insert(e.kind + " " + rect.substr(0, rect.find(' ')));
    }
    fake.timeline.clear();
  };
  fake.recording = true;
  fake.timeline.clear();
  BuildMainScreen(p);
  collect();
  SetField(kMessageField, QStringLiteral("E"));
  SetField(kCarrierField, QStringLiteral("0"));
  RunTestTransmission(p);
  collect();
  fake.events = {{EventCode::Control, kInfoCloseButton, 0, {}}};
  EXPECT_THROW(ShowInfoWindow(p), RebuildRequest);
  collect();

  QFile file(QStringLiteral(TONVIRKE_SOURCE_DIR "/tests/desktop/controls.py"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QRegularExpression row(
      QStringLiteral(R"(^(FIELD|BUTTON|LABEL)_\w+ = \((\d+), (\d+), (\d+), (\d+)\))"),
      QRegularExpression::MultilineOption);
  int checked = 0;
  for (auto match = row.globalMatch(QString::fromUtf8(file.readAll())); match.hasNext();) {
    const QRegularExpressionMatch m = match.next();
    const std::string wanted = m.captured(1).toLower().toStdString() + " " +
                               m.captured(2).toStdString() + "," + m.captured(3).toStdString() +
                               "," + m.captured(4).toStdString() + "," +
                               m.captured(5).toStdString();
    EXPECT_TRUE(placed.count(wanted)) << m.captured(0).toStdString();
    ++checked;
  }
  EXPECT_GT(checked, 0) << "controls.py has no rectangles";
}

}  // namespace
}  // namespace tonvirke
