// SPDX-License-Identifier: GPL-3.0-or-later
#include "fake/fake_platform.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/program.h"
#include "platform/date_mask.h"

namespace tonvirke::fake {

namespace {

std::string Str(const QString& s) {
  return s.toStdString();
}

// Gives the "x,y,w,h" form that controls_test matches against the rows of controls.py. For
// example, {130, 680, 200, 20} becomes "130,680,200,20".
std::string RectText(Rect r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
         std::to_string(r.height);
}

// The pitch a one-period image sounds at, read back from its data chunk.
std::string Pitch(std::span<const std::uint8_t> image) {
  // Anything shorter than a 44-byte WAV header has no readable rate or data size.
  if (image.size() < 44) return "?";
  // Reads a little-endian 32-bit field, as WAV headers store them.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(image[at]) | static_cast<std::uint32_t>(image[at + 1]) << 8 |
           static_cast<std::uint32_t>(image[at + 2]) << 16 |
           static_cast<std::uint32_t>(image[at + 3]) << 24;
  };
  const std::uint32_t rate = u32(24);
  // The sample rate is at offset 24 and the data chunk size at offset 40. Each sample is taken as
  // 3 bytes. Because the image holds one period, the pitch is rate / samples. For example, 48000
  // Hz with 180 data bytes gives 60 samples and "800".
  const std::uint32_t samples = u32(40) / 3;
  // An empty data chunk gives "0" instead of dividing by zero.
  if (samples == 0) return "0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(rate) / samples);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- platform

void FakePlatform::Record(std::string kind, std::string text) {
  // With recording off, nothing enters the timeline, but the clock, controls and counters still
  // change.
  if (!recording) return;
  timeline.push_back({now, std::move(kind), std::move(text)});
}

std::vector<std::string> FakePlatform::Lines(std::initializer_list<const char*> kinds) const {
  // A misspelt kind would find nothing and make "nothing happened" pass.
  static const std::set<std::string> kKinds = {
      "announce", "beep",    "button",   "close",  "dtr",  "event",   "field",    "font",
      "idle",     "label",   "labelfor", "msgbox", "port", "present", "realtime", "release",
      "sound",    "surface", "take",     "timer",  "tone", "wait",    "window"};
  for (const char* k : kinds) {
    // An unknown kind aborts the test run at once instead of returning an empty list.
    if (kKinds.count(k) == 0) {
      std::fprintf(stderr, "the fake's timeline has no kind \"%s\"\n", k);
      std::abort();
    }
  }
  std::vector<std::string> out;
  for (const Entry& e : timeline) {
    // An empty kinds list selects every entry.
    bool wanted = kinds.size() == 0;
    for (const char* k : kinds) wanted = wanted || e.kind == k;
    if (wanted) out.push_back(std::to_string(e.t) + " " + e.kind + " " + e.text);
  }
  return out;
}

std::vector<std::string> FakePlatform::LabelPlacements(int number) const {
  std::vector<std::string> out;
  // The trailing space keeps label 1 from matching label 12. rfind at position 0 is a starts-with
  // test.
  const std::string prefix = std::to_string(number) + " ";
  for (const Entry& e : timeline) {
    if (e.kind == "label" && e.text.rfind(prefix, 0) == 0) out.push_back(e.text);
  }
  return out;
}

QString FakePlatform::ControlText(int number) const {
  auto it = controls.find(number);
  // A control that was never placed, or was removed with its window, reads as empty text.
  return it == controls.end() ? QString() : it->second.text;
}

// ---------------------------------------------------------------- windows

void FakeWindows::OpenWindow(int number, Rect client, const QString& title) {
  // Reopening a window number first closes the old window, dropping its controls and recording
  // "close".
  CloseWindow(number);
  w_.windows[number] = title;
  w_.currentWindow = number;
  w_.currentClosed = false;
  w_.Record("window", std::to_string(number) + " " + RectText(client));
}

void FakeWindows::CloseWindow(int number) {
  // Closing a window that is not open records nothing.
  if (w_.windows.erase(number) == 0) return;
  // Only closing the current window sets currentClosed, which makes Place drop later controls
  // aimed at it until another window opens.
  if (number == w_.currentWindow) w_.currentClosed = true;
  std::erase_if(w_.controls, [number](const auto& c) { return c.second.window == number; });
  w_.Record("close", std::to_string(number));
}

void FakeWindows::AddTimer(int window, int timer, int periodMs) {
  w_.Record("timer",
            std::to_string(window) + " " + std::to_string(timer) + " " + std::to_string(periodMs));
}

void FakeWindows::Place(int number, Control control) {
  // As the real one: nothing is made in a window that has been closed.
  if (w_.currentClosed && control.window == w_.currentWindow) return;
  w_.controls.erase(number);
  // Skips building the record string when recording is off. A label's text is already cut to 256
  // characters by the time it is recorded.
  if (w_.recording) {
    w_.Record(control.kind, std::to_string(number) + " " + RectText(control.where) +
                                (control.sunken ? " sunken" : "") +
                                (control.capitals ? " capitals" : "") + " \"" + Str(control.text) +
                                "\"");
  }
  w_.controls[number] = std::move(control);
}

void FakeWindows::CreateLabel(int number, Rect where, const QString& text, bool sunken,
                              int window) {
  Control c;
  // kCurrentWindow resolves to whichever window was opened last.
  c.window = window == kCurrentWindow ? w_.currentWindow : window;
  c.kind = "label";
  c.where = where;
  // Keeping no reference to a long text lets the caller go on appending to it without a copy.
  c.text = text.size() > 256 ? text.left(256) : text;
  // The length keeps the full text's size even when the stored text is truncated.
  c.length = text.size();
  c.sunken = sunken;
  Place(number, std::move(c));
}

void FakeWindows::CreateField(int number, Rect where, const QString& text, bool capitals) {
  Control c;
  c.window = w_.currentWindow;
  c.kind = "field";
  c.where = where;
  c.text = text;
  c.capitals = capitals;
  Place(number, std::move(c));
}

void FakeWindows::CreateButton(int number, Rect where, const QString& text) {
  Control c;
  c.window = w_.currentWindow;
  c.kind = "button";
  c.where = where;
  c.text = text;
  Place(number, std::move(c));
}

QString FakeWindows::Text(int control) {
  // Field text comes from the fake's controls map, so a value typed by a test is whatever was
  // stored there.
  return w_.ControlText(control);
}

void FakeWindows::SetLabelFor(int label, int control) {
  w_.Record("labelfor", std::to_string(label) + " " + std::to_string(control));
}

void FakeWindows::AnnounceChanges(int control) {
  w_.announced.insert(control);
}

void FakeWindows::ReadAsStatusBar(int control) {
  // Only one status bar is kept, and the latest call wins.
  w_.statusBar = control;
}

void FakeWindows::Announce(const QString& text) {
  w_.Record("announce", text.toStdString());
}

void FakeWindows::SetFont(int control, int font) {
  auto it = w_.controls.find(control);
  // Fonts and colours set on a control that does not exist are ignored.
  if (it != w_.controls.end()) it->second.font = font;
}

void FakeWindows::SetTextColour(int control, Colour colour) {
  auto it = w_.controls.find(control);
  if (it != w_.controls.end()) it->second.colour = colour;
}

void FakeWindows::LoadFont(int number, const QString& face, int points, bool bold, bool proof) {
  // Stored as "face points bold|normal [proof]" and recorded under the font number.
  w_.fonts[number] = Str(face) + " " + std::to_string(points) + (bold ? " bold" : " normal") +
                     (proof ? " proof" : "");
  w_.Record("font", std::to_string(number) + " " + w_.fonts[number]);
}

EventCode FakeWindows::NextEvent() {
  // An empty script throws, so a loop waiting for events ends the test instead of hanging.
  if (w_.events.empty()) throw ScriptExhausted{};
  ScriptedEvent e = std::move(w_.events.front());
  w_.events.pop_front();
  // The clock advances before `before` runs, so typing done there happens at the delivery time.
  w_.now += e.afterMs;
  if (e.before) e.before();
  // Only Control and WindowLost deliveries update LastEventControl and are recorded. Timer and
  // other codes pass silently.
  if (e.code == EventCode::Control || e.code == EventCode::WindowLost) {
    lastControl_ = e.control;
    w_.Record("event", (e.code == EventCode::Control ? "control " : "window lost ") +
                           std::to_string(e.control));
  }
  return e.code;
}

EventCode FakeWindows::TakeOneEvent() {
  // Records the call and always reports that no event was waiting.
  w_.Record("take", "");
  return EventCode::None;
}

void FakeWindows::ShowMessageBox(const QString& title, const QString& text) {
  w_.Record("msgbox", Str(title) + ": " + Str(text));
  // The hook runs after recording, so it can inspect the timeline including this message box.
  if (w_.onMessageBox) w_.onMessageBox(title, text);
}

void FakeWindows::ReleaseAll() {
  // Windows, controls and fonts are cleared, but currentWindow and currentClosed stay as they
  // were.
  w_.windows.clear();
  w_.controls.clear();
  w_.fonts.clear();
  w_.Record("release", "all");
}

// ---------------------------------------------------------------- surface and keyboard

bool FakeSurface::Init() {
  return !w_.surfaceInitFails;
}
void FakeSurface::Open(int window, Rect where) {
  w_.Record("surface", std::to_string(window) + " " + RectText(where));
}
void FakeSurface::BeginDrawing() {
  // Drawing calls only change the nesting depth, so a test can check that BeginDrawing and
  // EndDrawing balance. Nothing is recorded for them.
  ++w_.drawingDepth;
}
void FakeSurface::EndDrawing() {
  --w_.drawingDepth;
}
void FakeSurface::Present() {
  w_.Record("present", "");
}

bool FakeKeyboard::Init() {
  return !w_.keyboardInitFails;
}

void FakeKeyboard::Examine() {
  // The count is incremented first, so the scripts see examinations numbered from 1. A missing
  // script means Escape is neither down nor tapped.
  ++w_.examinations;
  const bool down = w_.escapeDown && w_.escapeDown(w_.examinations, w_.now);
  const bool tapped = w_.escapeTapped && w_.escapeTapped(w_.examinations, w_.now);
  state_.Examine(w_.foreground, down, tapped);
}

// ---------------------------------------------------------------- time

void FakeTime::Wait(std::int64_t ms) {
  // Every wait is recorded, even zero or negative ones, but only positive waits advance the clock.
  w_.Record("wait", std::to_string(ms));
  if (ms > 0) w_.now = SaturatingAdd(w_.now, ms);  // years of waiting must not overflow here
}

void FakeTime::WaitForInput(std::int64_t ms) {
  w_.Record("idle", std::to_string(ms));
  if (ms > 0) w_.now = SaturatingAdd(w_.now, ms);
}

std::int64_t FakeTime::MsToNextSecond() {
  // The start time is on a whole second, so at now 0 this returns 1000 and at now 250 it returns
  // 750. The result is never 0.
  return 1000 - w_.start.addMSecs(w_.now).time().msec();
}

QString FakeTime::Format(const QString& mask) {
  const QDateTime t = w_.start.addMSecs(w_.now);
  const DateTimeParts parts{t.date().year(), t.date().month(),  t.date().day(),
                            t.time().hour(), t.time().minute(), t.time().second()};
  return FormatDateMask(mask, parts);
}

// ---------------------------------------------------------------- sound, serial, beep

bool FakeSound::Init() {
  // The first call samples availability, and later calls return the cached answer. Only Reopen
  // changes that answer.
  if (initCalls_++ == 0) initResult_ = w_.SoundOutputThere();
  return initResult_;
}

void FakeSound::Reopen() {
  // Before any Init there is nothing to reopen. After Init, only a change of availability is
  // recorded.
  if (initCalls_ == 0) return;
  const bool there = w_.SoundOutputThere();
  if (there == initResult_) return;
  initResult_ = there;
  w_.Record("sound", there ? "back" : "lost");
}

SoundId FakeSound::MakeSound(std::span<const std::uint8_t> wavImage) {
  // A refused image uses up no id. Ids otherwise count up from 1.
  if (w_.soundNotAccepted) return kNoSound;
  const SoundId id = next_++;
  // Only the pitch is kept, so Play can record "on <pitch>".
  sounds_[id] = Pitch(wavImage);
  ++w_.liveSounds;
  return id;
}

void FakeSound::Play(SoundId sound) {
  w_.Record("tone", "on " + sounds_[sound]);
}
void FakeSound::Stop(SoundId) {
  w_.Record("tone", "off");
}

void FakeSound::ReleaseSound(SoundId sound) {
  // Only ids still held decrement liveSounds, so releasing an id twice does not drive the count
  // down again.
  if (sounds_.erase(sound) != 0) --w_.liveSounds;
}

void FakeSound::Shutdown() {
  w_.Record("sound", "shutdown");
}

PortId FakeSerial::Open(const QString& name, const SerialSettings&) {
  // Only names in workingPorts open, and the serial settings are ignored. An open is recorded as
  // DTR up and a close as DTR down.
  if (w_.workingPorts.count(name) == 0) {
    w_.Record("port", "cannot open \"" + Str(name) + "\"");
    return kNoPort;
  }
  ++w_.openPorts;
  w_.Record("dtr", "up");
  return next_++;
}

void FakeSerial::Close(PortId) {
  // The port id is not checked, so each call decrements openPorts.
  --w_.openPorts;
  w_.Record("dtr", "down");
}

bool FakeBeep::Acquire() {
  return w_.beepAvailable;
}

void FakeBeep::Beep(int hz, std::int64_t ms) {
  w_.Record("beep", std::to_string(hz) + " " + std::to_string(ms));
  // A beep blocks for its length on the virtual clock. For example, the save confirmation's 300 ms
  // and 300 ms beeps move now by 600.
  w_.now += ms;
}

std::uint64_t FakeTime::Suspensions() {
  // Without a script, the process has never been suspended.
  return w_.suspensions ? w_.suspensions(w_.now) : 0;
}

bool FakeRealTime::Begin() {
  w_.Record("realtime", w_.realtimeGranted ? "on" : "refused");
  // A refused request records "refused" and leaves realtimeOn false.
  w_.realtimeOn = w_.realtimeGranted;
  return w_.realtimeGranted;
}

void FakeRealTime::End() {
  // "off" is recorded only after a granted Begin, so an unmatched End is silent.
  if (w_.realtimeOn) w_.Record("realtime", "off");
  w_.realtimeOn = false;
}

}  // namespace tonvirke::fake
