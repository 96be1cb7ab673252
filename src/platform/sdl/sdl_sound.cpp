// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/sdl/sdl_sound.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/system/clean_exit.h"
#include "platform/system/delay.h"

namespace tonvirke {

namespace {

double Seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

std::atomic<bool> muted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Holds the output thread off the shared voices for one scope.
class AudioLock {
 public:
  explicit AudioLock(SDL_AudioDeviceID device) : device_(device) { SDL_LockAudioDevice(device_); }
  ~AudioLock() { SDL_UnlockAudioDevice(device_); }
  AudioLock(const AudioLock&) = delete;
  AudioLock& operator=(const AudioLock&) = delete;

 private:
  SDL_AudioDeviceID device_;
};

// ALSA, tried when no sound server answers, writes its complaints to standard error each time:
// with the output tried again every few seconds that would be a stream of them. SDL's own
// error says why an open failed.
void SayNothing(const char*, int, const char*, int, const char*, ...) {}

void QuietAlsa() {
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (alsa == nullptr) return;
  using SetHandler = int (*)(Handler);
  auto set = reinterpret_cast<SetHandler>(::dlsym(alsa, "snd_lib_error_set_handler"));
  if (set != nullptr) set(&SayNothing);
  // Kept loaded: the handler is set in it for the life of the process.
}

}  // namespace

struct SdlSound::Opening {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;  // the output went away first: what opens is closed again
  SDL_AudioDeviceID device = 0;
  std::string why;
};

bool SdlSound::Init() {
  if (initCalls_++ > 0 || shutDown_) return ok_;
  // The keyer handles SIGINT and SIGTERM itself; SDL's own handlers would swallow them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // How the sound settings name the keyer's stream.
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Tonvirke");
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Tonvirke");
  QuietAlsa();
  TryOpen();
  return ok_;
}

void SdlSound::Reopen() {
  // The first element opens; after the end an open could race one still under way.
  if (initCalls_ == 0 || shutDown_) return;
  if (ok_) {
    // A sound server that went away leaves the device stopped for good.
    if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_STOPPED) return;
    CloseDevice();
    failed_ = true;
    // An output that comes and goes is told about once a minute, not at every transmission.
    quiet_ = toldBack_ && now_() - lastBack_ < kQuietAfterBack;
    if (!quiet_) {
      std::fputs("tonvirke: the sound output was lost; nothing is keyed until it is back\n",
                 stderr);
    }
  }
  if (opening_ == nullptr && now_() - lastTry_ < kRetryEvery) return;
  TryOpen();
}

void SdlSound::TryOpen() {
  if (opening_ == nullptr) {
    lastTry_ = now_();
    ++attempts_;
    // Opening talks to the sound server, which can hang (a stopped server held SDL for 40 s):
    // it runs on a thread of its own, and the keyer waits for it only so long. An open that
    // finishes later is taken at a later try; one that finishes after the output has gone
    // away is closed by that thread.
    opening_ = std::make_shared<Opening>();
    SDL_AudioSpec want{};
    want.freq = kRate;
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    want.samples = kBufferFrames;
    want.callback = &SdlSound::Callback;
    want.userdata = this;
    std::thread([opening = opening_, want] {
      const bool audio = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
      SDL_AudioSpec have{};
      // No change allowed: SDL converts for the hardware, our mixing stays at 48000 Hz mono.
      const SDL_AudioDeviceID device = audio ? SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0) : 0;
      const std::string why = device == 0 ? SDL_GetError() : "";
      const std::lock_guard lock(opening->mutex);
      if (opening->abandoned || device == 0) {
        if (device != 0) SDL_CloseAudioDevice(device);
        if (audio) SDL_QuitSubSystem(SDL_INIT_AUDIO);
      }
      opening->device = opening->abandoned ? 0 : device;
      opening->why = why;
      opening->finished = true;
      opening->done.notify_all();
    }).detach();
    std::unique_lock lock(opening_->mutex);
    const auto until = std::chrono::steady_clock::now() + kLongestOpen;
    while (!opening_->finished && std::chrono::steady_clock::now() < until) {
      // A signal still ends the program while the server keeps us waiting.
      if (clean_exit::Requested()) {
        lock.unlock();
        clean_exit::Now();
      }
      opening_->done.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  std::string why = "the sound server did not answer within 2 s";
  {
    const std::lock_guard lock(opening_->mutex);
    if (opening_->finished) why = opening_->why;
  }
  TakeOpened();
  if (ok_ && failed_ && !quiet_) {
    std::fputs("tonvirke: the sound output is back\n", stderr);
    toldBack_ = true;
    lastBack_ = now_();
  }
  if (!ok_ && !failed_) {
    std::fprintf(stderr, "tonvirke: no sound output (%s); nothing is keyed until there is one\n",
                 why.c_str());
  }
  failed_ = !ok_;
}

void SdlSound::TakeOpened() {
  if (opening_ == nullptr) return;
  {
    const std::lock_guard lock(opening_->mutex);
    if (!opening_->finished) return;
    device_ = opening_->device;
  }
  opening_.reset();
  if (device_ == 0) return;
  SDL_PauseAudioDevice(device_, 0);
  // Let the output settle (stream start-up, the clock mapping) before the first tone.
  const Uint64 until = SDL_GetTicks64() + 500;
  for (;;) {
    bool settled = false;
    {
      const AudioLock lock(device_);
      settled = rendered_ >= kSettleFrames;
    }
    if (settled || SDL_GetTicks64() >= until) break;
    RealDelay::SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
  }
  ok_ = true;
  if (opened_) opened_();
}

void SdlSound::CloseDevice() {
  if (device_ != 0) {
    SDL_CloseAudioDevice(device_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    device_ = 0;
  }
  ok_ = false;
  voices_ = {};
  commands_.Clear();
  returned_.Clear();
  inFlight_.clear();
  rendered_ = 0;
  clock_ = FrameClock{kRate / 500.0, kLatencyFrames};
  mixingThread_.store(0, std::memory_order_relaxed);
}

void SdlSound::Shutdown() {
  shutDown_ = true;
  if (opening_ != nullptr) {
    const std::lock_guard lock(opening_->mutex);
    if (opening_->finished) {
      // Finished and not yet taken: it is ours to close, the opening thread is done with SDL.
      device_ = opening_->device;
    } else {
      opening_->abandoned = true;
    }
  }
  opening_.reset();
  CloseDevice();
  sounds_.clear();
}

void SdlSound::Silence() {
  if (device_ == 0) return;
  const AudioLock lock(device_);
  ApplyCommands();
  for (Voice& v : voices_) v.stop = std::min(v.stop, rendered_);
}

SoundId SdlSound::Add(std::shared_ptr<const Samples> samples) {
  const SoundId id = next_++;
  if (next_ == kNoSound) next_ = 1;
  sounds_[id] = std::move(samples);
  return id;
}

SoundId SdlSound::MakeSound(std::span<const std::uint8_t> wavImage) {
  if (!ok_ || wavImage.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return kNoSound;
  }
  SDL_RWops* rw = SDL_RWFromConstMem(wavImage.data(), static_cast<int>(wavImage.size()));
  if (rw == nullptr) return kNoSound;
  SDL_AudioSpec format{};
  Uint8* buffer = nullptr;
  Uint32 length = 0;
  if (SDL_LoadWAV_RW(rw, 1, &format, &buffer, &length) == nullptr) return kNoSound;
  SDL_AudioCVT cvt{};
  const int built =
      SDL_BuildAudioCVT(&cvt, format.format, format.channels, format.freq, AUDIO_F32SYS, 1, kRate);
  std::shared_ptr<Samples> samples;
  if (built >= 0) {
    std::vector<Uint8> work(static_cast<std::size_t>(length) * std::max(1, cvt.len_mult));
    std::memcpy(work.data(), buffer, length);
    cvt.buf = work.data();
    cvt.len = static_cast<int>(length);
    if (built == 0 || SDL_ConvertAudio(&cvt) == 0) {
      const int bytes = built == 0 ? static_cast<int>(length) : cvt.len_cvt;
      samples = std::make_shared<Samples>(static_cast<std::size_t>(bytes) / sizeof(float));
      std::memcpy(samples->data(), work.data(), samples->size() * sizeof(float));
    }
  }
  SDL_FreeWAV(buffer);
  if (!samples || samples->empty()) return kNoSound;
  return Add(std::move(samples));
}

SoundId SdlSound::MakeSine(int hz) {
  if (!ok_ || hz < 1 || hz > kRate) return kNoSound;
  // Exactly one period of whole samples, so the loop has no jump.
  const std::size_t n = static_cast<std::size_t>(kRate / hz);
  auto samples = std::make_shared<Samples>(n);
  for (std::size_t k = 0; k < n; ++k) {
    (*samples)[k] = static_cast<float>(0.5 * std::sin(6.283185307179586 * k / n));
  }
  return Add(std::move(samples));
}

std::int64_t SdlSound::FrameAt(Moment at) const {
  return clock_.FrameAt(Seconds(at) * kRate, rendered_);
}

void SdlSound::MuteInHaste() {
  muted.store(true);
}

void SdlSound::TakeBack() {
  const Samples* done = nullptr;
  while (returned_.Pop(done)) {
    const auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                                 [done](const auto& held) { return held.get() == done; });
    if (it == inFlight_.end()) continue;
    std::swap(*it, inFlight_.back());
    inFlight_.pop_back();  // freed here, on the main thread, if it was the last reference
  }
}

void SdlSound::Hand(const Command& c) {
  TakeBack();
  if (c.data != nullptr) inFlight_.push_back(sounds_.at(c.id));
  if (commands_.Push(c)) return;
  // Full: the mixer has not run for a while (the sound server stalled); carry them out here.
  const AudioLock lock(device_);
  ApplyCommands();
  Apply(c);
}

void SdlSound::PlayAt(SoundId sound, Moment when) {
  auto it = sounds_.find(sound);
  if (it == sounds_.end() || device_ == 0) return;
  muted.store(false);  // a stop's silence lasts until the keyer keys again
  Hand({true, sound, it->second.get(), when});
}

void SdlSound::StopAt(SoundId sound, Moment when) {
  if (device_ == 0) return;
  Hand({false, sound, nullptr, when});
}

void SdlSound::ReleaseSound(SoundId sound) {
  // A voice still sounding keeps the samples alive (inFlight_) until the mixer hands them back.
  sounds_.erase(sound);
  TakeBack();
}

void SdlSound::Finish(Voice& v) {
  v.active = false;
  if (v.data != nullptr) returned_.Push(v.data);  // never full: it holds a voice's worth twice
  v.data = nullptr;
}

void SdlSound::ApplyCommands() {
  Command c;
  while (commands_.Pop(c)) Apply(c);
}

void SdlSound::Apply(const Command& c) {
  const auto FramesOf = [](Moment::duration d) {
    return std::max<std::int64_t>(0,
                                  std::llround(std::chrono::duration<double>(d).count() * kRate));
  };
  if (c.play) {
    const std::int64_t at = FrameAt(c.at);
    Voice* free = nullptr;
    for (Voice& v : voices_) {
      if (v.active && v.id == c.id) v.stop = std::min(v.stop, at);
      if (v.active && v.stop <= rendered_) Finish(v);
      if (!v.active && free == nullptr) free = &v;
    }
    if (free == nullptr) {
      returned_.Push(c.data);  // no voice for it: the tone is not heard
      return;
    }
    *free = Voice{c.data, c.id, at, kNever, 0, true, c.at};
    return;
  }
  // However the time since its start was spent (the process stopped with Ctrl+Z, say), a voice
  // does not sound on for long beyond what the output has yet to play.
  const std::int64_t latest = rendered_ + 2 * (kLatencyFrames + kBufferFrames) +
                              FramesOf(c.at - std::chrono::steady_clock::now());
  for (Voice& v : voices_) {
    if (!v.active || v.id != c.id) continue;
    // Counted from the voice's own start, so that a tone lasts exactly the time between its
    // two moments, however the mapping onto the output's frames moved meanwhile.
    v.stop = std::min({v.stop, v.start + FramesOf(c.at - v.startsAt), latest});
  }
}

void SdlSound::Callback(void* self, Uint8* stream, int len) {
  static_cast<SdlSound*>(self)->Mix(reinterpret_cast<float*>(stream),
                                    len / static_cast<int>(sizeof(float)));
}

void SdlSound::Mix(float* out, int frames) {
  if (mixingThread_.load(std::memory_order_relaxed) == 0) {
    mixingThread_.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
  }
  clock_.Observe(rendered_, Seconds(std::chrono::steady_clock::now()) * kRate);
  ApplyCommands();

  std::fill(out, out + frames, 0.0f);
  const std::int64_t first = rendered_;
  const std::int64_t end = rendered_ + frames;
  for (Voice& v : voices_) {
    if (!v.active || !v.data) continue;
    const std::int64_t from = std::max(first, v.start);
    const std::int64_t to = std::min(end, v.stop);
    const Samples& s = *v.data;
    for (std::int64_t f = from; f < to; ++f) {
      out[f - first] += s[v.pos];
      if (++v.pos == s.size()) v.pos = 0;
    }
    // The samples go back to the main thread: freeing here could take the allocator's lock.
    if (v.stop <= end) Finish(v);
  }
  const float gain = muted.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
  for (int i = 0; i < frames; ++i) out[i] = gain * std::clamp(out[i], -1.0f, 1.0f);
  rendered_ = end;
}

}  // namespace tonvirke
