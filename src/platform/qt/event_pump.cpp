// SPDX-License-Identifier: GPL-3.0-or-later
// The toolkit's event processing as the waits and the event loop use it.
#include <xcb/xcb.h>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/qt/window_system.h"
#include "platform/system/clean_exit.h"

namespace tonvirke {

namespace {

constexpr auto kSignalLook = std::chrono::milliseconds(10);

}  // namespace

void QtWindowSystem::WakeQueue() {
  // Events that the toolkit still holds are handled only once the X connection has something
  // new.
  xcb_connection_t* c = ToolkitX11Connection();
  QWidget* w = Window(current_);
  if (c == nullptr || w == nullptr) return;
  static const xcb_atom_t atom = [c] {
    const char name[] = "_TONVIRKE_WAKE";
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr),
        &std::free);
    return reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }();
  if (atom == XCB_ATOM_NONE) return;
  const std::uint32_t value = 0;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(w->winId()), atom,
                      XCB_ATOM_CARDINAL, 32, 1, &value);
  xcb_flush(c);
}

EventCode QtWindowSystem::NextEvent() {
  gate_.Deliver();
  if (queue_.empty()) WakeQueue();
  while (queue_.empty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const Pending e = queue_.front();
  queue_.pop_front();
  if (e.code == EventCode::Control || e.code == EventCode::WindowLost) lastControl_ = e.control;
  return e.code;
}

EventCode QtWindowSystem::TakeOneEvent() {
  gate_.Deliver();
  WakeQueue();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (queue_.empty()) return EventCode::None;
  const Pending e = queue_.front();
  queue_.pop_front();
  if (e.code == EventCode::Control || e.code == EventCode::WindowLost) lastControl_ = e.control;
  return e.code;
}

void QtWindowSystem::RepaintUntil(std::chrono::steady_clock::time_point deadline) {
  // Asleep in the event loop rather than looking in now and then: a screen reader asks many
  // questions for each thing it says, and each is answered as it comes. A pass that runs past
  // the deadline only makes the main thread later on the timeline, which the keying line's
  // lead absorbs: no edge waits for it.
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    if (clean_exit::Requested()) clean_exit::Now();
    // Without the signal descriptor among its sources, the loop looks for a signal now and then.
    WaitForInputUntil(clean_exit::SignalFd() >= 0 ? deadline
                                                  : std::min(deadline, now + kSignalLook));
  }
}

void QtWindowSystem::WaitForInputUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  timer.start(static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
  // Any wake-up counts: a key arriving wakes this even though it is kept, and the caller then
  // examines the keyboard.
  const HeldInput held(&gate_);
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace tonvirke
