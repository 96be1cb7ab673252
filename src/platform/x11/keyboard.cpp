// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/x11/keyboard.h"

#include <xcb/xcb.h>
#include <QApplication>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "platform/qt/drawing_surface.h"
#include "platform/qt/window_system.h"

namespace tonvirke {

namespace {

using XcbEvent = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

bool KeyBit(const std::uint8_t* keys, std::uint8_t keycode) {
  return (keys[keycode / 8] & (1u << (keycode % 8))) != 0;
}

}  // namespace

X11Keyboard::X11Keyboard(QtDrawingSurface& surface) : surface_(surface) {}

X11Keyboard::~X11Keyboard() = default;

bool X11Keyboard::Init() {
  if (ToolkitX11Connection() != nullptr) {
    // A connection of our own that only listens: the key state and the focus arrive as events
    // while the keyer waits, so an examination never waits on the X server.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    escapeKeycode_ = xcb_connection_has_error(c) == 0 ? EscapeKeycode(c) : 0;
    if (escapeKeycode_ != 0) {
      connection_ = c;
      // Taken in the event loop too, so that the keyed window's end is seen while idle.
      listening_ =
          std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
      QObject::connect(listening_.get(), &QSocketNotifier::activated, this,
                       [this] { TakeEvents(); });
    } else {
      xcb_disconnect(c);
    }
  }
  // Without X11 the key state follows Qt's key events instead.
  qApp->installEventFilter(this);
  state_.Reset();
  return true;
}

std::uint8_t X11Keyboard::EscapeKeycode(xcb_connection_t* c) {
  // Find the keycode of the Escape keysym in the server's keyboard map.
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
      xcb_get_keyboard_mapping_reply(
          c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
          nullptr),
      &std::free);
  if (map == nullptr) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  for (int k = 0; k < count; ++k) {
    for (int s = 0; s < map->keysyms_per_keycode; ++s) {
      if (syms[k * map->keysyms_per_keycode + s] == 0xff1b) {
        return static_cast<std::uint8_t>(setup->min_keycode + k);
      }
    }
  }
  return 0;
}

void X11Keyboard::Release() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
  listening_.reset();
  if (connection_ != nullptr) xcb_disconnect(connection_);
  connection_ = nullptr;
  watched_ = 0;
  state_.Reset();
}

bool X11Keyboard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Only where there is no X connection of our own, and only the keyed window's keys (not
    // the information window's, say).
    QWidget* host = surface_.HostWindow();
    const bool keyed = watched->isWidgetType() && host != nullptr &&
                       static_cast<QWidget*>(watched)->window() == host;
    if (connection_ == nullptr && keyed && key->key() == Qt::Key_Escape && !key->isAutoRepeat()) {
      escapeDownByEvents_ = event->type() == QEvent::KeyPress;
      // Held back during waits, a press and its release often arrive together.
      if (escapeDownByEvents_) {
        tapped_ = true;
        tappedIn_ = host;
      }
    }
  }
  return false;
}

void X11Keyboard::Watch(std::uint32_t window) {
  if (window == watched_) return;
  watched_ = window;
  tapped_ = false;  // a tap in a window that is gone counts for nothing in the new one
  if (window == 0) return;
  // Only this connection's own mask on the window changes; the toolkit's stays as it is.
  const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                             XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_KEYMAP_STATE |
                             XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
  // Where things stand now; from here on the events keep it. Once per window, at its first
  // examination, which is in the event loop and never between two elements.
  const auto focusCookie = xcb_get_input_focus(connection_);
  const auto keysCookie = xcb_query_keymap(connection_);
  std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
      xcb_get_input_focus_reply(connection_, focusCookie, nullptr), &std::free);
  std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> keys(
      xcb_query_keymap_reply(connection_, keysCookie, nullptr), &std::free);
  focused_ = focus != nullptr && focus->focus == window;
  escapeDown_ = keys != nullptr && KeyBit(keys->keys, escapeKeycode_);
  keymapForOther_ = false;
}

void X11Keyboard::TakeEvents() {
  while (XcbEvent event{xcb_poll_for_event(connection_), &std::free}) {
    switch (event->response_type & 0x7f) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        // A key made in a window that is gone (queued before a rebuild) is not made here.
        if (key->detail == escapeKeycode_ && key->event == watched_) {
          escapeDown_ = (event->response_type & 0x7f) == XCB_KEY_PRESS;
          tapped_ = tapped_ || (escapeDown_ && focused_);
        }
        break;
      }
      case XCB_KEYMAP_NOTIFY: {
        // Sent right after the window gains the focus: the keys as they are at that moment.
        const auto* map = reinterpret_cast<const xcb_keymap_notify_event_t*>(event.get());
        if (keymapForOther_) break;
        // It leaves out the first byte of the key map (keycodes 0 to 7, never used).
        escapeDown_ = escapeKeycode_ >= 8 &&
                      (map->keys[escapeKeycode_ / 8 - 1] & (1u << (escapeKeycode_ % 8))) != 0;
        break;
      }
      case XCB_FOCUS_IN:
      case XCB_FOCUS_OUT: {
        // The same question as "is the focus window ours": a keyboard grab does not move the
        // focus, and pointer-following focus is not the window's own.
        const auto* f = reinterpret_cast<const xcb_focus_in_event_t*>(event.get());
        keymapForOther_ = f->event != watched_;
        if (f->event != watched_ || f->detail == XCB_NOTIFY_DETAIL_POINTER ||
            f->mode == XCB_NOTIFY_MODE_GRAB || f->mode == XCB_NOTIFY_MODE_UNGRAB) {
          break;
        }
        focused_ = (event->response_type & 0x7f) == XCB_FOCUS_IN;
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        // The keyer's own windows are gone from the toolkit before their end reaches here.
        const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get());
        if (d->window == watched_ && QWidget::find(d->window) != nullptr && onWindowLost_) {
          onWindowLost_();
        }
        break;
      }
      default:
        break;  // errors about a window that is gone, among others
    }
  }
}

void X11Keyboard::Examine() {
  QWidget* host = surface_.HostWindow();
  bool readable = false;
  bool down = false;
  if (host == nullptr) {
    // Nothing to be in front: nothing is readable.
  } else if (connection_ == nullptr) {
    readable = host->isActiveWindow();
    down = escapeDownByEvents_;
    // A tap in a window that has since been rebuilt is not a tap in this one.
    if (tappedIn_ != host) tapped_ = false;
  } else if (xcb_connection_has_error(connection_) == 0) {
    Watch(static_cast<std::uint32_t>(host->winId()));
    TakeEvents();
    readable = focused_;
    down = escapeDown_;
  }
  state_.Examine(readable, down, readable && tapped_);
  tapped_ = false;
}

}  // namespace tonvirke
