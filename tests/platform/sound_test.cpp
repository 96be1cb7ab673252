// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morse/tone_wav.h"
#include "platform/sdl/sdl_sound.h"
#include "platform/system/delay.h"

// Every delete in the test program, counted for the thread being watched: the mixing thread
// must free nothing (a free can wait on the allocator's lock while the device waits for data).
std::atomic<pid_t> watchedThread{0};
std::atomic<int> freesOnWatchedThread{0};

void CountFree() {
  const pid_t watched = watchedThread.load(std::memory_order_relaxed);
  if (watched != 0 && watched == static_cast<pid_t>(::syscall(SYS_gettid))) ++freesOnWatchedThread;
}

void operator delete(void* p) noexcept {
  CountFree();
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  CountFree();
  std::free(p);
}

namespace tonvirke {
namespace {

// Plays a keyed tone through SDL's disk driver and reads back what reached the "device".
// heldMs gets the time that really passed between Play and Stop: a busy machine may wake the
// wait late, and that is not the output's doing.
std::vector<float> Record(std::int64_t hz, std::int64_t toneMs, const char* path, double* heldMs) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path, 1);
  std::vector<float> samples;
  {
    SdlSound sound;
    EXPECT_TRUE(sound.Init());
    EXPECT_TRUE(sound.Init()) << "later calls return the first outcome";
    RealDelay delay;
    const auto image = BuildToneWav(48000, hz);
    const SoundId id = sound.MakeSound(*image);
    EXPECT_NE(id, kNoSound);
    delay.Wait(100);
    const auto played = std::chrono::steady_clock::now();
    sound.Play(id);
    delay.Wait(toneMs);
    sound.Stop(id);
    *heldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - played)
                  .count();
    sound.ReleaseSound(id);
    delay.Wait(200);
    EXPECT_EQ(sound.HeldSounds(), 0u);
    sound.Shutdown();
  }
  std::ifstream in(path, std::ios::binary);
  float f = 0;
  while (in.read(reinterpret_cast<char*>(&f), sizeof f)) samples.push_back(f);
  return samples;
}

TEST(SdlSoundOutput, KeyedToneIsACleanSineOfTheRightLength) {
  const std::string path = testing::TempDir() + "tonvirke-disk-audio.raw";
  double heldMs = 0;
  const std::vector<float> s = Record(800, 100, path.c_str(), &heldMs);
  std::remove(path.c_str());
  ASSERT_GT(s.size(), 4800u);
  std::size_t first = 0;
  while (first < s.size() && s[first] == 0.0f) ++first;
  ASSERT_GT(first, 0u);
  --first;  // the sine starts at phase zero, with a sample of value 0
  std::size_t last = s.size();
  while (last > first && s[last - 1] == 0.0f) --last;
  const double lengthMs = (last - first) / 48.0;
  // Play and Stop land on the samples that the steady clock maps them to; the disk driver's
  // pacing moves that mapping by a little.
  EXPECT_NEAR(lengthMs, heldMs, 3.0);
  // Every sample of the tone is the 800 Hz sine at 80 % of full scale, continuing across the
  // loop point (60 samples a period).
  double worst = 0;
  for (std::size_t i = first; i < last; ++i) {
    const double expected = 0.8 * std::sin(6.283185307179586 * ((i - first) % 60) / 60.0);
    worst = std::max(worst, std::fabs(s[i] - expected));
  }
  EXPECT_LT(worst, 1e-3);
}

// The samples of every tone in a recording of the disk driver: where each starts and ends.
std::vector<std::pair<std::size_t, std::size_t>> Tones(const std::vector<float>& s) {
  std::vector<std::pair<std::size_t, std::size_t>> tones;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == 0.0f) ++i;
    if (i == s.size()) break;
    const std::size_t first = i - 1;  // a tone starts with the zero sample of its phase
    std::size_t last = i;
    // A sine at 800 Hz has a zero sample every 30; silence is a long run of them.
    while (i < s.size() && i - last < 8) {
      if (s[i] != 0.0f) last = i;
      ++i;
    }
    tones.emplace_back(first, last + 1);
  }
  return tones;
}

TEST(SdlSoundOutput, ATonesLengthIsTheTimeBetweenItsMomentsWheneverTheCallsCome) {
  // The main thread runs ahead of the keying line: a tone's start and stop are asked for
  // before their moments on the timeline, and sound at them.
  const std::string path = testing::TempDir() + "tonvirke-disk-edges.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  double heldMs = 0;
  {
    SdlSound sound;
    ASSERT_TRUE(sound.Init());
    RealDelay delay;
    delay.Wait(100);  // the output's clock is under way
    const SoundId id = sound.MakeSound(*BuildToneWav(48000, 800));
    const auto now = std::chrono::steady_clock::now();
    using std::chrono::milliseconds;
    // Calls at once, moments half a second on: 100 ms apart.
    sound.PlayAt(id, now + milliseconds(500));
    sound.StopAt(id, now + milliseconds(600));
    sound.PlayAt(id, now + milliseconds(807));
    sound.StopAt(id, now + milliseconds(807 + 50));
    // Plain calls: their own moments.
    delay.Wait(1000);
    const auto played = std::chrono::steady_clock::now();
    sound.Play(id);
    delay.Wait(30);
    sound.Stop(id);
    heldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - played)
                 .count();
    delay.Wait(200);
    sound.ReleaseSound(id);
    sound.Shutdown();
  }
  std::vector<float> samples;
  {
    std::ifstream in(path, std::ios::binary);
    float f = 0;
    while (in.read(reinterpret_cast<char*>(&f), sizeof f)) samples.push_back(f);
  }
  std::remove(path.c_str());
  const auto tones = Tones(samples);
  ASSERT_EQ(tones.size(), 3u);
  EXPECT_EQ(tones[0].second - tones[0].first, 4800u) << "to the sample";
  EXPECT_EQ(tones[1].second - tones[1].first, 2400u);
  // The second starts at its moment, 307 ms after the first (the disk driver's pacing
  // moves the output's clock by a little).
  EXPECT_NEAR(static_cast<double>(tones[1].first - tones[0].first), 48.0 * 307, 48.0 * 3);
  // Between the calls' own moments: within the time around both calls, and no shorter than the
  // wait between them (which may count from the last wait's deadline, up to 1 ms before).
  EXPECT_LE(static_cast<double>(tones[2].second - tones[2].first), 48.0 * heldMs + 1);
  EXPECT_GE(tones[2].second - tones[2].first, 48u * 29);
}

TEST(SdlSoundOutput, TheMixingThreadFreesNothingAndTheMainThreadTakesTheSamplesBack) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  const std::string path = testing::TempDir() + "tonvirke-disk-frees.raw";
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  {
    SdlSound sound;
    ASSERT_TRUE(sound.Init());
    ASSERT_NE(sound.MixingThread(), 0);
    watchedThread = sound.MixingThread();
    RealDelay delay;
    const auto image = BuildToneWav(48000, 800);
    for (int element = 0; element < 20; ++element) {
      // Each element's sound made, played, stopped and released, as keying does.
      const SoundId id = sound.MakeSound(*image);
      sound.Play(id);
      delay.Wait(10);
      sound.Stop(id);
      sound.ReleaseSound(id);
      delay.Wait(10);
    }
    delay.Wait(150);  // every voice has played out
    EXPECT_EQ(freesOnWatchedThread.load(), 0);
    EXPECT_GT(sound.SamplesAwaitingRelease(), 0u) << "the last voices are still the mixer's";
    sound.ReleaseSound(kNoSound);  // any call of the main thread takes finished voices back
    EXPECT_EQ(sound.SamplesAwaitingRelease(), 0u);
    EXPECT_EQ(sound.HeldSounds(), 0u);
    watchedThread = 0;
  }
  std::remove(path.c_str());
}

TEST(SdlSoundOutput, ImagesItCannotReadAreRefused) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  SdlSound sound;
  ASSERT_TRUE(sound.Init());
  const std::vector<std::uint8_t> junk = {'R', 'I', 'F', 'F', 1, 2, 3};
  EXPECT_EQ(sound.MakeSound(junk), kNoSound);
  EXPECT_EQ(sound.MakeSound({}), kNoSound);
  auto empty = BuildToneWav(48000, 800);
  empty->resize(44);
  (*empty)[40] = 0;
  EXPECT_EQ(sound.MakeSound(*empty), kNoSound);
}

TEST(SdlSoundOutput, NoDeviceMeansNoSoundOutput) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  SdlSound sound;
  EXPECT_FALSE(sound.Init());
  EXPECT_FALSE(sound.Init());
  EXPECT_EQ(sound.MakeSine(800), kNoSound);
}

// The lines on standard error, one a string.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  return lines;
}

TEST(SdlSoundOutput, AFailedOrLostOutputIsTriedAgainEveryFewSecondsAndToldOnce) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  {
    SdlSound sound;
    sound.SetRetryClock([&now] { return now; });
    sound.Reopen();
    EXPECT_EQ(sound.OpenAttempts(), 0) << "before the first element nothing is opened";
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    EXPECT_FALSE(sound.Init());
    now += SdlSound::kRetryEvery;
    sound.Reopen();
    EXPECT_EQ(sound.OpenAttempts(), 2) << "tried again, failing again, and not told again";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    for (int i = 0; i < 3; ++i) sound.Reopen();
    now += SdlSound::kRetryEvery - 1ms;
    sound.Reopen();
    EXPECT_FALSE(sound.Init());
    EXPECT_EQ(sound.OpenAttempts(), 2) << "not tried again within a few seconds";
    now += 1ms;
    sound.Reopen();
    EXPECT_EQ(sound.OpenAttempts(), 3);
    EXPECT_TRUE(sound.Init());
    EXPECT_NE(sound.MakeSine(800), kNoSound);
    sound.Reopen();
    EXPECT_EQ(sound.OpenAttempts(), 3) << "an output that works is left as it is";
  }
  {
    // The disk driver gives the device up when a write fails: a server that went away, here
    // one that goes again each time it is opened.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/full", 1);
    SdlSound sound;
    sound.SetRetryClock([&now] { return now; });
    ASSERT_TRUE(sound.Init());
    RealDelay().Wait(300);
    now += 1s;
    sound.Reopen();
    EXPECT_FALSE(sound.Init()) << "found lost, and not tried again within a few seconds";
    EXPECT_EQ(sound.OpenAttempts(), 1);
    for (int i = 0; i < 3; ++i) {  // back, and lost again before the next transmission
      now += SdlSound::kRetryEvery;
      sound.Reopen();
      EXPECT_TRUE(sound.Init());
      RealDelay().Wait(300);
    }
    EXPECT_EQ(sound.OpenAttempts(), 4);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    now += SdlSound::kQuietAfterBack;
    sound.Reopen();  // lost a minute after it was last told back: told again
    EXPECT_TRUE(sound.Init());
    EXPECT_EQ(sound.OpenAttempts(), 5);
  }
  std::vector<std::string> told = LinesOf(testing::internal::GetCapturedStderr());
  std::erase_if(told, [](const std::string& l) { return l.rfind("tonvirke: ", 0) != 0; });
  const std::string lost = "tonvirke: the sound output was lost; nothing is keyed until it is back";
  const std::string back = "tonvirke: the sound output is back";
  ASSERT_EQ(told.size(), 6u) << testing::PrintToString(told);
  EXPECT_EQ(told[0].rfind("tonvirke: no sound output (", 0), 0u) << told[0];
  EXPECT_EQ(std::vector<std::string>(told.begin() + 1, told.end()),
            (std::vector<std::string>{back, lost, back, lost, back}));
}

}  // namespace
}  // namespace tonvirke
