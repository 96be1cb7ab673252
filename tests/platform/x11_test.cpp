// SPDX-License-Identifier: GPL-3.0-or-later
// The Qt window system and keyboard on a real X server (run under xvfb-run): what they ask of
// the server while the keyer is keying.

#include <gtest/gtest.h>

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStyleOptionButton>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "core/controls.h"
#include "platform/qt/drawing_surface.h"
#include "platform/qt/input_gate.h"
#include "platform/qt/window_system.h"
#include "platform/x11/keyboard.h"

namespace tonvirke {
namespace {

xcb_connection_t* QtConnection() {
  return qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// How many requests `action` sends on an X connection (the toolkit's by default): the sequence
// numbers of two no-op requests around it differ by one more than that.
unsigned RequestsDuring(const std::function<void()>& action, xcb_connection_t* c = nullptr) {
  if (c == nullptr) c = QtConnection();
  const unsigned before = xcb_no_operation(c).sequence;
  action();
  const unsigned after = xcb_no_operation(c).sequence;
  xcb_flush(c);
  return after - before - 1;
}

// Lets the server's answers and events arrive; `done` ends it early.
void Settle(
    const std::function<bool()>& done = [] { return false; },
    std::chrono::milliseconds longest = std::chrono::milliseconds(300)) {
  const auto end = std::chrono::steady_clock::now() + longest;
  while (!done() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class OnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qApp->nativeInterface<QNativeInterface::QX11Application>() == nullptr) {
      GTEST_SKIP() << "needs an X server (QT_QPA_PLATFORM=xcb)";
    }
    windows.OpenWindow(7, {0, 0, 600, 400}, QStringLiteral("x11 test"));
    surface.Open(7, {0, 0, 600, 400});
    Settle([this] { return windows.Window(7)->isVisible(); }, std::chrono::seconds(5));
  }

  // Leaves the pointer resting on the window, as after a click on one of its buttons: the
  // case in which showing a widget asks where the pointer is.
  void PointerOnWindow() {
    QWidget* w = windows.Window(7);
    QCursor::setPos(w->mapToGlobal(QPoint(300, 200)));
    Settle([w] { return w->underMouse(); }, std::chrono::seconds(5));
    ASSERT_TRUE(w->underMouse());
  }

  QtWindowSystem windows;
  QtDrawingSurface surface{windows};
};

TEST_F(OnX11, PlacingALabelAgainUnderItsNumberAsksNothingOfTheServer) {
  PointerOnWindow();
  windows.CreateLabel(12, {320, 100, 200, 20}, QStringLiteral("Meddelande nr 1 sänds ut"), false);
  // The harness is sound: a label shown for the first time under the pointer costs requests.
  EXPECT_GT(RequestsDuring([&] {
              windows.CreateLabel(9, {290, 190, 200, 20}, QStringLiteral("T"), false);
            }),
            0u);
  Settle();

  struct Placement {
    const char* what;
    Rect where;
    const char* text;
    bool sunken;
  };
  const Placement placements[] = {
      {"same place, new text", {290, 190, 200, 20}, "TE", false},
      {"same place, sunken", {290, 190, 200, 20}, "TES", true},
      {"another place", {250, 180, 300, 30}, "TEST", false},
      {"emptied", {250, 180, 300, 30}, "", false},
  };
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.what);
    const QString text = QString::fromUtf8(placement.text);
    EXPECT_EQ(
        RequestsDuring([&] { windows.CreateLabel(9, placement.where, text, placement.sunken); }),
        0u);
    // What a label made anew would show: the text, the place, the frame, on top.
    auto* label = qobject_cast<QLabel*>(windows.Window(7)->childAt(
        placement.where.x + 1, placement.where.y + placement.where.height / 2));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), text);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), text);
    EXPECT_EQ(label->geometry(), QRect(placement.where.x, placement.where.y, placement.where.width,
                                       placement.where.height));
    EXPECT_EQ(label->frameShadow() == QFrame::Sunken, placement.sunken);
    EXPECT_EQ(windows.Text(9), text);
    Settle();
  }
}

TEST_F(OnX11, ALabelPlacedAgainLosesTheFontAndColourOfTheOldOne) {
  windows.LoadFont(4, QStringLiteral("DejaVu Sans"), 20, true, false);
  windows.CreateLabel(17, {10, 10, 300, 40}, QStringLiteral("12:00:00"), false);
  auto* label = qobject_cast<QLabel*>(windows.Window(7)->childAt(11, 30));
  ASSERT_NE(label, nullptr);
  const QFont plain = label->font();
  const QColor ink = label->palette().color(QPalette::WindowText);
  windows.SetFont(17, 4);
  windows.SetTextColour(17, {100, 100, 100});
  ASSERT_NE(label->font(), plain);

  windows.CreateLabel(17, {10, 10, 300, 40}, QStringLiteral("12:00:01"), false);
  label = qobject_cast<QLabel*>(windows.Window(7)->childAt(11, 30));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->font(), plain);
  EXPECT_EQ(label->palette().color(QPalette::WindowText), ink);
}

TEST_F(OnX11, FieldsTakeOneLineOfText) {
  windows.CreateField(kMessageField, {10, 10, 300, 20}, QStringLiteral("cq\nde"), true);
  windows.CreateField(kToneField, {10, 40, 300, 20}, QString(), false);
  auto* message = qobject_cast<QLineEdit*>(windows.Window(7)->childAt(11, 20));
  auto* tone = qobject_cast<QLineEdit*>(windows.Window(7)->childAt(11, 50));
  ASSERT_NE(message, nullptr);
  ASSERT_NE(tone, nullptr);
  EXPECT_EQ(windows.Text(30), QStringLiteral("CQ DE"));
  // As a paste arrives: line breaks, a NUL, other control characters, a line separator.
  message->end(false);
  message->insert(QStringLiteral(" sm5\r\nTN008    x\u2028y"));
  tone->insert(QStringView(u"8\0\t0\x7f"
                           u"0",
                           6)
                   .toString());
  EXPECT_EQ(windows.Text(30), QStringLiteral("CQ DE SM5  TN008    X Y"));
  EXPECT_EQ(windows.Text(26), QStringLiteral("8  0 0"));
}

TEST_F(OnX11, TheFocusStartsInTheFirstFieldAndComesBackAfterARebuild) {
  auto build = [this] {
    windows.OpenWindow(7, {0, 0, 600, 400}, QStringLiteral("x11 test"));
    windows.CreateLabel(23, {10, 10, 100, 20}, QStringLiteral("Comport"), false);
    windows.CreateField(kPortField, {120, 10, 50, 20}, QString(), true);
    windows.CreateField(kToneField, {120, 40, 50, 20}, QString(), false);
    windows.CreateButton(kSaveButton, {120, 80, 100, 20}, QStringLiteral("Spara"));
  };
  auto focused = [this]() -> QString {
    QWidget* w = windows.Window(7)->focusWidget();
    return w == nullptr ? QString() : w->property("text").toString() + w->metaObject()->className();
  };
  build();
  EXPECT_EQ(windows.Window(7)->focusWidget(), windows.Window(7)->childAt(121, 20));
  // The operator moves on to "Spara"; the window is built again, as after a save.
  qobject_cast<QWidget*>(windows.Window(7)->childAt(121, 90))->setFocus();
  const QString before = focused();
  build();
  EXPECT_EQ(focused(), before);
  EXPECT_EQ(windows.Window(7)->focusWidget(), windows.Window(7)->childAt(121, 90));
}

TEST_F(OnX11, EscapeIsReadFromEventsWithoutAskingTheServer) {
  xcb_connection_t* c = QtConnection();
  auto focusOn = [c](xcb_window_t w) {
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(c);
  };
  auto key = [](const char* action) {
    ASSERT_EQ(std::system((std::string("xdotool ") + action + " Escape").c_str()), 0);
  };
  const auto window = static_cast<xcb_window_t>(windows.Window(7)->winId());
  focusOn(window);
  Settle();
  X11Keyboard keyboard(surface);
  ASSERT_TRUE(keyboard.Init());
  ASSERT_NE(keyboard.OwnConnection(), nullptr);
  keyboard.Examine();  // the first look at a window asks where the focus and the keys are
  EXPECT_FALSE(keyboard.EscapeReleased());

  // Held at one examination, up at a later one: released, for that one examination.
  key("keydown");
  bool released = false;
  unsigned requests = 0;
  for (int i = 0; i < 200 && !released; ++i) {
    if (i == 100) key("keyup");
    // One examination, watched on both connections: the toolkit's and the keyboard's own.
    requests += RequestsDuring([&] { requests += RequestsDuring([&] { keyboard.Examine(); }); },
                               keyboard.OwnConnection());
    released = keyboard.EscapeReleased();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);
  EXPECT_EQ(requests, 0u);
  keyboard.Examine();
  EXPECT_FALSE(keyboard.EscapeReleased());

  // With the focus elsewhere the key counts for nothing.
  focusOn(xcb_setup_roots_iterator(xcb_get_setup(c)).data->root);
  Settle();
  key("keydown");
  for (int i = 0; i < 30; ++i) {
    if (i == 15) key("keyup");
    keyboard.Examine();
    EXPECT_FALSE(keyboard.EscapeReleased());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  keyboard.Release();
}

TEST_F(OnX11, ALabelPlacedAgainComesOnTopOfALaterOne) {
  windows.CreateLabel(9, {10, 10, 200, 20}, QStringLiteral("Inväntar starttid"), false);
  windows.CreateLabel(12, {10, 10, 200, 20}, QStringLiteral("Meddelande nr 1 sänds ut"), false);
  windows.CreateLabel(9, {10, 10, 200, 20}, QStringLiteral("Klart"), false);
  auto* top = qobject_cast<QLabel*>(windows.Window(7)->childAt(15, 20));
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->text(), QStringLiteral("Klart"));
}

// What a screen reader hears of it is proven over AT-SPI by a desktop test: the toolkit sends
// accessibility events only while an assistive technology listens.
TEST_F(OnX11, AStatusLineHasTheStatusRoleAndItsTextAsNameAndLooksTheSame) {
  windows.AnnounceChanges(9);
  windows.CreateLabel(9, {10, 10, 200, 20}, QStringLiteral("Inväntar starttid"), false);
  windows.CreateLabel(12, {10, 40, 200, 20}, QStringLiteral("not announced"), false);
  auto* status = qobject_cast<QLabel*>(windows.Window(7)->childAt(15, 20));
  auto* plain = qobject_cast<QLabel*>(windows.Window(7)->childAt(15, 50));
  ASSERT_NE(status, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(status)->role(), QAccessible::StatusBar);
  EXPECT_NE(QAccessible::queryAccessibleInterface(plain)->role(), QAccessible::StatusBar);
  windows.CreateLabel(9, {100, 10, 200, 20}, QStringLiteral("Klart"), false);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(status)->text(QAccessible::Name),
            QStringLiteral("Klart"));
  EXPECT_EQ(status->frameStyle(), static_cast<int>(QFrame::NoFrame)) << "drawn as before";
}

TEST_F(OnX11, AScreenReaderFindsAFrameWithItsStatusBarLastAndReadsAFieldWhole) {
  windows.OpenWindow(7, {0, 0, 600, 400}, QStringLiteral("x11 test") + QString(20, u' '));
  windows.ReadAsStatusBar(9);
  windows.AnnounceChanges(9);
  windows.CreateLabel(9, {10, 10, 200, 20}, QStringLiteral("Klart"), false);
  windows.CreateField(kPortField, {10, 40, 100, 20}, QStringLiteral("800"), true);
  windows.CreateLabel(12, {10, 70, 200, 20}, QStringLiteral("made later"), false);
  QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(windows.Window(7));
  EXPECT_EQ(frame->role(), QAccessible::Window);
  EXPECT_EQ(frame->text(QAccessible::Name), QStringLiteral("x11 test")) << "without the padding";
  QAccessibleInterface* last = frame->child(frame->childCount() - 1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->role(), QAccessible::StatusBar);
  EXPECT_EQ(frame->indexOfChild(last), frame->childCount() - 1);

  QAccessibleInterface* field =
      QAccessible::queryAccessibleInterface(windows.Window(7)->childAt(15, 50));
  ASSERT_NE(field, nullptr);
  QAccessibleTextInterface* text = field->textInterface();
  ASSERT_NE(text, nullptr);
  for (const int offset : {0, 1, 2}) {
    int start = -1;
    int end = -1;
    text->attributes(offset, &start, &end);
    EXPECT_EQ(start, 0) << offset;
    EXPECT_EQ(end, 3) << "one run over the whole text, or the last character is not read";
  }
  EXPECT_EQ(text->text(0, 3), QStringLiteral("800"));
  // Edited by assistive technology as by typing: the field's rules hold and the edit is seen.
  field->editableTextInterface()->replaceText(0, 3, QStringLiteral("com\n1"));
  EXPECT_EQ(windows.Text(kPortField), QStringLiteral("COM 1"));
  EventCode event = EventCode::Other;
  for (int i = 0; i < 20 && event != EventCode::Control && event != EventCode::None; ++i) {
    event = windows.TakeOneEvent();
  }
  EXPECT_EQ(event, EventCode::Control);
  EXPECT_EQ(windows.LastEventControl(), kPortField);
}

// Each announcement appears as a notification of its own under the window's status line, one
// after the other as long as each takes to say. (That it is spoken is shown with the real
// screen reader; the toolkit sends the events only while one listens.)
TEST_F(OnX11, AnnouncementsAppearUnderTheStatusLineOneAfterTheOther) {
  windows.ReadAsStatusBar(9);
  windows.AnnounceChanges(9);
  windows.CreateLabel(9, {10, 10, 200, 20}, QString(), false);
  QWidget* status = windows.Window(7)->childAt(15, 20);
  ASSERT_NE(status, nullptr);
  const auto said = [status] {
    std::vector<QString> names;
    for (QWidget* child : status->findChildren<QWidget*>()) {
      QAccessibleInterface* i = QAccessible::queryAccessibleInterface(child);
      EXPECT_EQ(i->role(), QAccessible::Notification);
      EXPECT_EQ(i->parent()->role(), QAccessible::StatusBar);
      EXPECT_EQ(child->size(), QSize(0, 0)) << "nothing drawn";
      if (!i->text(QAccessible::Name).isEmpty()) names.push_back(i->text(QAccessible::Name));
    }
    return names;
  };
  windows.Announce(QStringLiteral("Nu körs n antal TX"));
  windows.Announce(QStringLiteral(" 1"));
  windows.Announce(QStringLiteral(" "));  // nothing to say
  windows.Announce(QStringLiteral("Klart"));
  EXPECT_EQ(said(), std::vector<QString>{QStringLiteral("Nu körs n antal TX")});
  Settle([&] { return said().size() == 2; }, std::chrono::seconds(3));
  // In a notification of its own: a screen reader still at the first finds its text there.
  EXPECT_EQ(said(), (std::vector<QString>{QStringLiteral("Nu körs n antal TX"),
                                          QStringLiteral("1, Klart")}));
}

TEST_F(OnX11, EnterAndKeypadEnterPressTheButtonWithTheFocus) {
  windows.CreateButton(kInfoButton, {10, 10, 100, 20}, QStringLiteral("Information"));
  QWidget* button = windows.Window(7)->childAt(15, 20);
  ASSERT_NE(button, nullptr);
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    QKeyEvent press(QEvent::KeyPress, key,
                    key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QApplication::sendEvent(button, &press);
    EventCode event = EventCode::Other;
    for (int i = 0; i < 20 && event != EventCode::Control && event != EventCode::None; ++i) {
      event = windows.TakeOneEvent();
    }
    EXPECT_EQ(event, EventCode::Control) << key;
    EXPECT_EQ(windows.LastEventControl(), kInfoButton) << key;
  }
}

TEST_F(OnX11, TheControlThatGetsTheFocusBackAfterARebuildShowsIt) {
  auto build = [this] {
    windows.OpenWindow(7, {0, 0, 600, 400}, QStringLiteral("x11 test"));
    windows.CreateField(kPortField, {120, 10, 50, 20}, QString(), true);
    windows.CreateButton(kSaveButton, {120, 80, 100, 20}, QStringLiteral("Spara"));
  };
  build();
  windows.Window(7)->childAt(121, 90)->setFocus(Qt::MouseFocusReason);
  build();
  QWidget* focused = windows.Window(7)->focusWidget();
  ASSERT_EQ(focused, windows.Window(7)->childAt(121, 90));
  QStyleOptionButton option;
  option.initFrom(focused);
  EXPECT_TRUE(option.state & QStyle::State_KeyboardFocusChange) << "the focus frame is drawn";
}

class KeyboardOnX11 : public OnX11 {
 protected:
  void SetUp() override {
    OnX11::SetUp();
    if (IsSkipped()) return;
    FocusOn(Window());
    Settle();
    ASSERT_TRUE(keyboard.Init());
    ASSERT_NE(keyboard.OwnConnection(), nullptr);
    keyboard.Examine();
  }
  void TearDown() override { keyboard.Release(); }
  xcb_window_t Window() { return static_cast<xcb_window_t>(windows.Window(7)->winId()); }
  static void FocusOn(xcb_window_t w) {
    xcb_set_input_focus(QtConnection(), XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(QtConnection());
  }
  // Escape pressed and let go at once, between two examinations; the events reach the
  // keyboard's connection but nothing takes them yet.
  void Tap() {
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    // A round trip on the keyboard's connection: the server has sent it the key events by the
    // time the answer comes (they wait in the connection's queue, untaken).
    xcb_connection_t* own = keyboard.OwnConnection();
    std::free(xcb_get_input_focus_reply(own, xcb_get_input_focus(own), nullptr));
  }
  bool ExamineReleased() {
    keyboard.Examine();
    return keyboard.EscapeReleased();
  }
  X11Keyboard keyboard{surface};
};

TEST_F(KeyboardOnX11, ATapCountsAtTheNextExaminationOnce) {
  Tap();
  EXPECT_TRUE(ExamineReleased());
  EXPECT_FALSE(ExamineReleased());
  Tap();
  Settle();  // taken in the event loop before the examination: still counts
  EXPECT_TRUE(ExamineReleased());
}

TEST_F(KeyboardOnX11, ATapMadeBeforeARebuildDoesNotCountInTheNewWindow) {
  Tap();
  // The window is built again (a save, the information window closed) before any examination.
  windows.OpenWindow(7, {0, 0, 600, 400}, QStringLiteral("x11 test"));
  surface.Open(7, {0, 0, 600, 400});
  Settle([this] { return windows.Window(7)->isVisible(); }, std::chrono::seconds(5));
  FocusOn(Window());
  Settle();
  EXPECT_FALSE(ExamineReleased()) << "a tap outlived the window it was made in";
  Tap();
  EXPECT_TRUE(ExamineReleased()) << "a tap in the new window counts";
}

TEST_F(KeyboardOnX11, ATapInAnotherWindowCountsForNothing) {
  FocusOn(xcb_setup_roots_iterator(xcb_get_setup(QtConnection())).data->root);
  Settle();
  Tap();
  FocusOn(Window());
  Settle();
  EXPECT_FALSE(ExamineReleased());
}

TEST_F(KeyboardOnX11, TheKeyedWindowDestroyedByAnotherClientIsReportedOnce) {
  int lost = 0;
  keyboard.SetOnWindowLost([&lost] { ++lost; });
  // The keyer's own rebuild is no loss.
  windows.OpenWindow(7, {0, 0, 600, 400}, QStringLiteral("x11 test"));
  surface.Open(7, {0, 0, 600, 400});
  Settle([this] { return windows.Window(7)->isVisible(); }, std::chrono::seconds(5));
  keyboard.Examine();
  Settle();
  EXPECT_EQ(lost, 0);
  // Another client (xdotool windowclose, say) destroys it.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  xcb_destroy_window(other, Window());
  xcb_flush(other);
  Settle([&lost] { return lost > 0; }, std::chrono::seconds(3));
  xcb_disconnect(other);
  EXPECT_EQ(lost, 1) << "seen in the event loop, without an examination";
}

}  // namespace
}  // namespace tonvirke

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // As in the program: every event passes the input gate.
  tonvirke::KeyerApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
