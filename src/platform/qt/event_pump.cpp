// SPDX-License-Identifier: GPL-3.0-or-later
// The toolkit's event processing as the waits and the event loop use it.
#include <xcb/xcb.h>
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "platform/qt/window_system.h"

namespace tonvirke {

namespace {

constexpr auto kRepaintMargin = std::chrono::milliseconds(3);

}  // namespace

void QtWindowSystem::WakeQueue() {
  // Input held back during a wait is delivered only once the X connection has something new.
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
  if (queue_.empty()) WakeQueue();
  while (queue_.empty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const Pending e = queue_.front();
  queue_.pop_front();
  if (e.code == EventCode::Control) lastControl_ = e.control;
  return e.code;
}

EventCode QtWindowSystem::TakeOneEvent() {
  WakeQueue();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (queue_.empty()) return EventCode::None;
  const Pending e = queue_.front();
  queue_.pop_front();
  if (e.code == EventCode::Control) lastControl_ = e.control;
  return e.code;
}

void QtWindowSystem::RepaintUntil(std::chrono::steady_clock::time_point deadline) {
  // No pass of repainting begins that the longest one seen lately could not finish in time.
  const auto until = deadline - kRepaintMargin - longestPass_;
  const auto now = std::chrono::steady_clock::now();
  if (now >= until) {
    // Waits too short to repaint in (the 1 ms passes of the wait for the start minute):
    // catch up on what is pending now and then, not on every pass.
    if (now - lastRepaint_ >= std::chrono::milliseconds(50) && now < deadline) {
      lastRepaint_ = now;
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    return;
  }
  lastRepaint_ = now;
  bool due = false;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&due] { due = true; });
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  timer.start(static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
  if (!awakeHooked_) {
    // The moment the event loop wakes up: a pass's work is measured from there, not its sleep.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
      QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, this,
                       [this] { awake_ = std::chrono::steady_clock::now(); });
      awakeHooked_ = true;
    }
  }
  while (!due && std::chrono::steady_clock::now() < until) {
    const auto begun = std::chrono::steady_clock::now();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::WaitForMoreEvents);
    const auto pass = std::chrono::steady_clock::now() - std::max(begun, awake_);
    longestPass_ = std::max<std::chrono::steady_clock::duration>(pass, longestPass_ * 9 / 10);
  }
}

void QtWindowSystem::WaitForInputUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  timer.start(static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
  // Any wake-up counts: a key event arriving from the X server wakes this even though it is
  // not delivered, and the caller then examines the keyboard.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                  QEventLoop::WaitForMoreEvents);
  lastRepaint_ = std::chrono::steady_clock::now();
}

}  // namespace tonvirke
