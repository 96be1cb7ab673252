// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What assistive technology sees of the keyer's windows: each window a frame named by its
// title, fields whose text a screen reader reads whole, status lines, and announcements that a
// screen reader speaks without the focus moving. Nothing here changes what is drawn.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <cstdint>

class QLabel;
class QWidget;

namespace tonvirke::accessibility {

// Puts the interfaces in place; before the first window, once.
void Install();

// Marks a top-level window (before anything asks for its interface) as a frame.
void MakeFrame(QWidget* window);
// Marks a label (before it is shown) as a status line: its text is its name, and a screen
// reader hears each new text as it is announced.
void MakeStatusLine(QLabel* label);
// Marks the status line that a screen reader reads as its window's status bar.
void MakeWindowStatusLine(QLabel* label);

// Says texts through the window's status line, each once, without moving the focus: as a
// notification that appears, which is what a screen reader speaks of a window it is not
// focused in. A text that comes while the one before is still being said waits for it.
class Announcer {
 public:
  Announcer();

  void Announce(QWidget* window, const QString& text);
  // What waits to be said, oldest first.
  const QStringList& Waiting() const { return waiting_; }

  // About as long as a screen reader takes to say `text` at its usual rate.
  static std::chrono::milliseconds SayingTime(const QString& text);

 private:
  void SayWaiting();

  QTimer timer_;
  QPointer<QWidget> window_;
  QStringList waiting_;
  std::chrono::steady_clock::time_point saidUntil_{};
  std::uint64_t said_ = 0;  // announcements made
};

}  // namespace tonvirke::accessibility
