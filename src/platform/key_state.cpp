// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/key_state.h"

namespace tonvirke {

void EscapeState::Examine(bool readable, bool physicallyDown, bool tapped) {
  readable_ = readable;
  if (!readable) {
    restart_ = true;
    return;
  }
  // Starting from Up here means a Held kept from before the window left the foreground never turns
  // into a release.
  if (restart_) {
    state_ = State::Up;
    restart_ = false;
  }
  if (physicallyDown) {
    state_ = State::Held;
  } else if (state_ == State::Held || tapped) {
    state_ = State::Released;
  } else {
    state_ = State::Up;
  }
}

void EscapeState::Reset() {
  state_ = State::Up;
  readable_ = false;
  restart_ = true;
}

}  // namespace tonvirke
