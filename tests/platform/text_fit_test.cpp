// SPDX-License-Identifier: GPL-3.0-or-later
// Every text of both windows, at its longest, is fully visible in its control: measured with
// the control's own font on a real X server (run under xvfb-run, with the system's fonts).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTimer>
#include <string>

#include "app/main_screen.h"
#include "app/startup.h"
#include "core/controls.h"
#include "core/program.h"
#include "fake/fake_platform.h"
#include "platform/files/text_files.h"
#include "platform/qt/drawing_surface.h"
#include "platform/qt/window_system.h"
#include "platform/x11/keyboard.h"
#include "run/info_window.h"

namespace tonvirke {
namespace {

// The room a control gives its text, and the text's advance in the control's font.
struct Fit {
  // Width in pixels that the control leaves for its text, which needed must not exceed.
  int room = 0;
  // Horizontal advance of the text in the control's font; it stays zero for a widget that is not a
  // label, line edit or push button, and for empty text.
  int needed = 0;
  // Height of that room; lineHeight, the font's line height, may exceed it by at most 4 px before
  // the check fails.
  int height = 0;
  int lineHeight = 0;
};

// Picks the branch by the widget's type through qobject_cast; any other widget comes back with
// only lineHeight set and needed zero, so the caller skips it.
Fit Measure(QWidget* w) {
  Fit fit;
  const QFontMetrics metrics(w->font());
  fit.lineHeight = metrics.height();
  if (auto* label = qobject_cast<QLabel*>(w)) {
    // contentsRect already leaves out the frame; the label's own margin is then taken off on all
    // four sides.
    const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(),
                                                      -label->margin(), -label->margin());
    fit = {room.width(), metrics.horizontalAdvance(label->text()), room.height(), fit.lineHeight};
  } else if (auto* field = qobject_cast<QLineEdit*>(w)) {
    QStyleOptionFrame option;
    option.initFrom(field);
    option.rect = field->rect();
    // The frame width is filled in so that subElementRect reserves room for the frame; a frameless
    // field reserves none.
    option.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth,
                                                                       &option, field)
                                         : 0;
    const QMargins margins = field->textMargins();
    QRect room = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
    // Margins set on the field with setTextMargins narrow the room further.
    room = room.marginsRemoved(margins);
    // The field keeps two pixels free on either side of its text.
    fit = {room.width() - 4, metrics.horizontalAdvance(field->text()), room.height(),
           fit.lineHeight};
  } else if (auto* button = qobject_cast<QPushButton*>(w)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.rect = button->rect();
    // The style's button margin is subtracted once from the contents width.
    const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
    const QRect room =
        button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    fit = {room.width() - margin, metrics.horizontalAdvance(button->text()), room.height(),
           fit.lineHeight};
  }
  return fit;
}

void ExpectEveryTextFits(QWidget* window) {
  // findChildren searches recursively, so controls nested inside containers are checked too.
  for (QWidget* w : window->findChildren<QWidget*>()) {
    // A hidden control shows no text and cannot overflow.
    if (!w->isVisible()) continue;
    const Fit fit = Measure(w);
    // Zero advance means an empty text or a widget type that Measure does not handle.
    if (fit.needed == 0) continue;
    const std::string what =
        w->metaObject()->className() + std::string(" at ") + std::to_string(w->x()) + "," +
        std::to_string(w->y()) + ": " + w->property("text").toString().toStdString() + " in " +
        w->font().family().toStdString() + " " + std::to_string(w->font().pixelSize()) + " px";
    EXPECT_LE(fit.needed, fit.room) << what;
    // Allows up to 4 px of the line height to overhang the control's height.
    EXPECT_LE(fit.lineHeight, fit.height + 4) << what << " (height)";
  }
}

class TextFit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    old = QDir::currentPath();
    // The relative name tonvirke.cnf then resolves inside the temporary directory, and TearDown
    // puts the old working directory back.
    QDir::setCurrent(dir.path());
    // The longest values: five-digit numbers and the sixteen-character date and time.
    QFile file(QStringLiteral("tonvirke.cnf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "TN001    99999\r\nTN002    99999\r\nTN003    TEST\r\nTN004    99999\r\n"
        "TN005    99999\r\nTN006    99999\r\nTN007    99999\r\nTN008    COM1\r\n"
        "TN009    2025-11-27 15:21\r\nTN010    2025-11-30 09:30\r\n");
    file.close();
    p.ScreenWidth = 1280;
    p.ScreenHeight = 800;
    InitFacilities(p);
  }
  void TearDown() override { QDir::setCurrent(old); }

  QTemporaryDir dir;
  QString old;
  fake::FakePlatform fake;
  QtWindowSystem windows;
  QtDrawingSurface surface{windows};
  LocalTextFiles files;
  // Members are built in declaration order, so every object this initializer refers to already
  // exists; they are destroyed in reverse order.
  Program p{Facilities{windows, surface, fake.keyboard, fake.time, fake.time, fake.sound,
                       fake.serial, fake.beep, files, fake.realtime}};
};

TEST_F(TextFit, EveryTextOfTheMainWindowFits) {
  BuildMainScreen(p);
  // What the runs show, each at its place, at its longest.
  const struct {
    int number;
    Rect where;
    const char* text;
    bool sunken;
  } shown[] = {
      {20, {320, 520, 50, 20}, " 99999", true},
      {10, {390, 400, 200, 20}, "Bärvåg i 99999 millisekunder", false},
      {10, {390, 430, 200, 20}, "Paus mellan bärvåg och text", false},
      {9, {390, 490, 200, 20}, "Meddelande nr 99999 sänds ut", false},
      {9, {390, 460, 200, 20}, "Pause mellan utsändningarna", false},
      {9, {515, 680, 200, 20}, "Inväntar starttid", false},
      {9, {390, 520, 200, 20}, "Klart", false},
      {15, {255, 680, 200, 20}, "Testkörning pågår", false},
      {16, {385, 680, 200, 20}, "Nu körs n antal TX", false},
      {13, {130, 680, 200, 20}, "Data är sparad", false},
  };
  // The whole window is measured again after each label is added, so every new text is checked
  // alongside the ones already placed.
  for (const auto& s : shown) {
    windows.CreateLabel(s.number, s.where, QString::fromUtf8(s.text), s.sunken);
    ExpectEveryTextFits(windows.Window(kMainWindow));
  }
}

TEST_F(TextFit, EveryLineOfTheInformationWindowFits) {
  BuildMainScreen(p);
  bool measured = false;
  // Measured from inside the window's own loop, once its last control is there.
  QTimer poll;
  // The timer fires inside ShowInfoWindow's own event loop and waits until control 66 has text
  // before it measures the window once and presses the close button.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (measured || windows.Text(66).isEmpty()) return;
    ExpectEveryTextFits(windows.Window(kInfoWindow));
    measured = true;
    windows.Push(EventCode::Control, kInfoCloseButton);  // "Avsluta Info"
  });
  poll.start(10);
  // Pressing the close button ends ShowInfoWindow with a RebuildRequest, and the test expects that
  // throw.
  EXPECT_THROW(ShowInfoWindow(p), RebuildRequest);
  EXPECT_TRUE(measured);
}

}  // namespace
}  // namespace tonvirke
