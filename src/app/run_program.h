// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tonvirke {

struct Program;

// Start-up, the screen and its loop, until the program ends. Returns the exit code (always 0).
int RunProgram(Program& p);

}  // namespace tonvirke
