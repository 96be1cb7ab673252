// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Keyboard polling: the Escape key read from X11 key and focus events on a connection of its
// own, or from the toolkit's key events where there is no X server.

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/facilities.h"
#include "platform/key_state.h"

struct xcb_connection_t;
class QSocketNotifier;
class QWidget;

namespace tonvirke {

class QtDrawingSurface;

class X11Keyboard final : public QObject, public Keyboard {
 public:
  explicit X11Keyboard(QtDrawingSurface& surface);
  ~X11Keyboard() override;
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;
  bool Init() override;
  void Examine() override;
  bool EscapeReleased() override { return state_.Released(); }
  void Release() override;
  // The keyboard's own X connection (null without one), for tests that count its requests.
  xcb_connection_t* OwnConnection() const { return connection_; }
  // Called when another client destroys the keyed window under the keyer (not when the keyer
  // closes it): the program cannot go on without it.
  void SetOnWindowLost(std::function<void()> lost) { onWindowLost_ = std::move(lost); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static std::uint8_t EscapeKeycode(xcb_connection_t* c);
  // Listens for keys and focus on `window` (the keyed window), once each time it changes.
  void Watch(std::uint32_t window);
  // Takes what the X server has sent so far, without waiting.
  void TakeEvents();

  QtDrawingSurface& surface_;
  EscapeState state_;
  xcb_connection_t* connection_ = nullptr;  // our own, when on X11
  std::uint32_t watched_ = 0;
  bool focused_ = false;
  bool escapeDown_ = false;
  std::uint8_t escapeKeycode_ = 0;
  bool escapeDownByEvents_ = false;
  bool tapped_ = false;          // pressed in front since the last examination
  QPointer<QWidget> tappedIn_;   // where Qt's events saw that tap (without X)
  bool keymapForOther_ = false;  // the last focus event was another window's
  std::unique_ptr<QSocketNotifier> listening_;
  std::function<void()> onWindowLost_;
};

}  // namespace tonvirke
