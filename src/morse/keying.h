// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>

namespace tonvirke {

struct Program;

enum class KeyToneResult { Skipped, Silent, Keyed };

// Sounds the tone and keys the DTR line for `ms`; everything it makes is released before it
// returns.
KeyToneResult KeyTone(Program& p, std::int64_t ms);
// Abandons the run, as Escape does, when the process was stopped (Ctrl+Z) and continued since
// the run began: an element half keyed before the stop does not go on after it.
void AbandonRunIfSuspended(Program& p);
// Checks for a released Escape first and abandons the run by rebuilding the screen.
void KeyDot(Program& p);
void KeyDash(Program& p);

}  // namespace tonvirke
