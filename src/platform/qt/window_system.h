// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window system on Qt Widgets: numbered windows and controls, the replace rule, fields,
// the message box, and the event processing that the waits and the event loop use.

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "platform/facilities.h"
#include "platform/qt/accessibility.h"
#include "platform/qt/input_gate.h"

class QAbstractNativeEventFilter;
class QTimer;
struct xcb_connection_t;

namespace tonvirke {

// The toolkit's own X connection, or null when it does not run on X11.
xcb_connection_t* ToolkitX11Connection();

// Settings the toolkit reads as it starts: call before the application object is made.
void PrepareToolkit();

class QtWindowSystem;

// A top-level window whose close box only reports the request.
class KeyerWindow final : public QWidget {
 public:
  KeyerWindow(QtWindowSystem& owner, int number);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QtWindowSystem& owner_;
};

class QtWindowSystem final : public QObject, public WindowSystem {
 public:
  QtWindowSystem();
  ~QtWindowSystem() override;

  void OpenWindow(int number, Rect client, const QString& title) override;
  void CloseWindow(int number) override;
  void AddTimer(int window, int timer, int periodMs) override;
  using WindowSystem::CreateLabel;
  void CreateLabel(int number, Rect where, const QString& text, bool sunken, int window) override;
  void CreateField(int number, Rect where, const QString& text, bool capitals) override;
  void CreateButton(int number, Rect where, const QString& text) override;
  QString Text(int control) override;
  void SetLabelFor(int label, int control) override;
  void AnnounceChanges(int control) override;
  void ReadAsStatusBar(int control) override;
  void Announce(const QString& text) override;
  void SetFont(int control, int font) override;
  void SetTextColour(int control, Colour colour) override;
  void LoadFont(int number, const QString& face, int points, bool bold, bool proof) override;
  EventCode NextEvent() override;
  EventCode TakeOneEvent() override;
  int LastEventControl() override { return lastControl_; }
  void ShowMessageBox(const QString& title, const QString& text) override;
  void ReleaseAll() override;

  QWidget* Window(int number) const;
  void Push(EventCode code, int control = 0);
  // The native window `id` is gone: if it was one of the keyer's, its loop hears of it.
  void NativeWindowDestroyed(std::uintptr_t id);
  // Lets the windows repaint and answer the window manager and assistive technology, holding
  // input back (keys still reach a screen reader), until the deadline.
  void RepaintUntil(std::chrono::steady_clock::time_point deadline);
  // Sleeps in the event loop, holding input back as the repaint does, until anything arrives
  // or the deadline passes.
  void WaitForInputUntil(std::chrono::steady_clock::time_point deadline);
  std::size_t ControlCount() const { return controls_.size(); }
  // Whether a control stands under the number (a window closed since takes its controls along).
  bool Has(int number) const {
    const auto it = controls_.find(number);
    return it != controls_.end() && !it->second.isNull();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Pending {
    EventCode code;
    int control;
  };
  void Place(int number, QWidget* widget, Rect where);
  void ApplyCaption(int control);
  void WakeQueue();

  std::map<int, std::unique_ptr<KeyerWindow>> windows_;
  std::map<int, QPointer<QWidget>> controls_;
  std::set<int> announced_;  // status lines for assistive technology
  int statusBar_ = 0;        // the one read as the window's status bar
  InputGate gate_;
  accessibility::Announcer announcer_;
  std::unique_ptr<QAbstractNativeEventFilter> lostWindows_;
  std::map<int, QFont> fonts_;
  std::map<int, int> captions_;  // control -> the label that names it
  std::set<int> styled_;         // controls given a font or a text colour of their own
  std::map<int, int> focusOf_;   // window -> the control that had the focus when it closed
  int pendingFocus_ = 0;         // the control to get the focus back (0: the first; -1: done)
  std::deque<Pending> queue_;
  int current_ = 0;
  int lastControl_ = 0;
};

}  // namespace tonvirke
