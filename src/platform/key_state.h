// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tonvirke {

// The released-key rule of keyboard polling, for the Escape key: held while physically down,
// released for exactly one examination after being seen held, otherwise up. A press and its
// release both between two examinations, while the keyed window is in front, count as if the
// key had been seen held: a short tap during a long element is not lost.
class EscapeState {
 public:
  // One examination. `readable` is false while the keyed window is not in the foreground: the
  // state is kept, nothing is reported, and the next readable examination starts from all up.
  // `tapped`: pressed since the last examination while the window was in front.
  void Examine(bool readable, bool physicallyDown, bool tapped = false);
  bool Released() const { return readable_ && state_ == State::Released; }
  void Reset();

 private:
  enum class State { Up, Held, Released };
  State state_ = State::Up;
  bool readable_ = false;
  bool restart_ = true;
};

}  // namespace tonvirke
