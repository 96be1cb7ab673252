// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/real_platform.h"

int main(int argc, char** argv) {
  return tonvirke::RunRealProgram(argc, argv);
}
