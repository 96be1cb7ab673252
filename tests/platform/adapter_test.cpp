// SPDX-License-Identifier: GPL-3.0-or-later
// The keying line on modelled USB serial adapters (tests/adapter/adapter_model.cpp, preloaded
// into a child run of these same tests): what reaches the line, in order, from the model's log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QString>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/line_keyer.h"

extern char** environ;

namespace tonvirke {
namespace {

// In the child: the model is loaded.
bool UnderModel() {
  return std::getenv("ADAPTER_MODEL") != nullptr;
}

// Runs this test again in a child with the adapter model preloaded on a fresh pseudo-terminal;
// returns the model's log, one entry a line ("open", "up", "down", "close"; RTS left out).
std::vector<std::string> LogOfChild(const char* adapter) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
  const std::string port = ::ptsname(master);
  const std::string log = testing::TempDir() + "tonvirke-adapter-" + adapter + ".log";
  std::remove(log.c_str());
  std::remove((log + ".unplugged").c_str());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string("LD_PRELOAD=") + TONVIRKE_ADAPTER_MODEL);
  env.push_back(std::string("ADAPTER_MODEL=") + adapter);
  env.push_back("ADAPTER_MODEL_PORT=" + port);
  env.push_back("ADAPTER_MODEL_LOG=" + log);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  EXPECT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's own checks";
  ::close(master);
  std::vector<std::string> entries;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string time;
    std::string what;
    words >> time >> what;
    if (!what.starts_with("rts")) entries.push_back(what);
  }
  std::remove(log.c_str());
  return entries;
}

// The child's side: the real line on the modelled port.
struct Keyer : LineKeyer {
  Keyer() : LineKeyer(QString::fromLocal8Bit(std::getenv("ADAPTER_MODEL_PORT"))) {}
};

std::vector<std::string> Repeat(const std::vector<std::string>& part, int times) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(AdapterModel, AHeldPortIsKeyedByCommandsAndOpenedOnceARun) {
  if (UnderModel()) {
    Keyer k;
    k.Run([&] {
      for (int i = 0; i < 4; ++i) k.Element(5, 5);
    });
    return;
  }
  // The first edge up is the open itself (the system raises DTR in it); the rest are commands.
  std::vector<std::string> expected = {"open", "up", "down"};
  const auto more = Repeat({"up", "down"}, 3);
  expected.insert(expected.end(), more.begin(), more.end());
  expected.push_back("close");
  EXPECT_EQ(LogOfChild("ftdi"), expected);
}

TEST(AdapterModel, APauseOfOverASecondGivesThePortBackAndTheDrainDelayStaysOffTheLine) {
  if (UnderModel()) {
    Keyer k;
    k.Run([&] {
      k.Element(5, 5);
      k.delay.Wait(1500);  // a beacon's pause: the PL2303's 133 ms close happens in it
      k.Element(5, 5);
      k.Element(5, 5);
    });
    return;
  }
  EXPECT_EQ(LogOfChild("pl2303"), (std::vector<std::string>{"open", "up", "down", "close", "open",
                                                            "up", "down", "up", "down", "close"}));
}

TEST(AdapterModel, AnAdapterPulledOutAndPutBackKeysAgainAndNothingStaysUp) {
  const std::string flag =
      testing::TempDir() + "tonvirke-adapter-ch341.log.unplugged";  // the model's own name
  if (UnderModel()) {
    Keyer k;
    k.Run([&] {
      k.Element(5, 5);
      // Pulled out in the middle of a mark: the line drops with the adapter, the command that
      // takes it down fails, and the port is given up.
      const PortId id = k.ports.Open(k.port, SerialSettings{});
      k.delay.Wait(400);  // the main thread runs a lead ahead: by now the line is up
      std::ofstream{flag};
      k.delay.Wait(30);
      k.ports.Close(id);
      k.delay.Wait(5);
      k.Element(5, 5);  // too soon to try again: the tone alone
      k.delay.Wait(1100);
      std::remove(flag.c_str());  // put back
      k.Element(5, 5);
      k.Element(5, 5);
    });
    return;
  }
  EXPECT_EQ(LogOfChild("ch341"),
            (std::vector<std::string>{"open", "up", "down", "up", "down", "close", "open", "up",
                                      "down", "up", "down", "close"}));
}

TEST(AdapterModel, APseudoTerminalOnTheBoardModelStillOpensOnceARun) {
  if (UnderModel()) {
    Keyer k;
    k.Run([&] {
      for (int i = 0; i < 3; ++i) k.Element(2, 2);
    });
    return;
  }
  EXPECT_EQ(LogOfChild("board"),
            (std::vector<std::string>{"open", "up", "down", "up", "down", "up", "down", "close"}));
}

}  // namespace
}  // namespace tonvirke
