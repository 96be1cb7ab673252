// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The way keys and the pointer reach the keyer's windows. A key goes first to a screen reader
// that listens for keys: one it takes never reaches the keyer, however late its answer. While a
// wait holds input back (a run, the wait for the start minute), the screen reader still gets
// each key at once, and what it leaves is kept, in order with the pointer's input, for the event
// loop.

#include <QApplication>
#include <QDBusError>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class QKeyEvent;

namespace tonvirke {

class InputGate {
 public:
  // Asks a screen reader about a key and returns true, calling `answer` later on this thread
  // with whether it took the key; or returns false when there is none to ask.
  using Answer = std::function<void(bool taken)>;
  using AskScreenReader = std::function<bool(const QKeyEvent& key, Answer answer)>;
  // Makes a kept event again, as it was when it came.
  using Remade = std::function<std::unique_ptr<QEvent>()>;

  explicit InputGate(AskScreenReader ask);
  ~InputGate();
  InputGate(const InputGate&) = delete;
  InputGate& operator=(const InputGate&) = delete;

  // From the application's dispatch, before anything else sees the event: true when the gate
  // keeps it (or a screen reader has it) and nobody else is to see it now.
  bool Take(QObject* receiver, QEvent* event);
  // While held, nothing kept is delivered; letting go delivers what is answered, in order.
  void Hold(bool held);
  bool Held() const { return held_; }
  // Delivers the kept input, from the oldest, up to the first key still awaiting its answer.
  void Deliver();
  std::size_t Kept() const { return kept_.size(); }

 private:
  enum class State { Asking, Deliver, Drop };
  struct Entry {
    std::uint64_t id;
    QPointer<QObject> receiver;
    QEvent::Type type;
    Remade remade;
    State state;
  };
  void Answered(std::uint64_t id, bool taken);

  AskScreenReader ask_;
  std::deque<Entry> kept_;
  std::uint64_t nextId_ = 1;
  bool held_ = false;
  QEvent* delivering_ = nullptr;  // handed on now: it passes
  // Answers that arrive after the gate is gone find it gone.
  std::shared_ptr<InputGate*> self_;
};

// Asks the screen reader through the accessibility bus the toolkit is connected to, as the
// toolkit itself would, but waits for the answer as long as the bus waits for the screen reader.
bool AskScreenReaderOnTheBus(const QKeyEvent& key, InputGate::Answer answer);
// What the bus said of a key: whether the screen reader took it, or the error instead, how long
// the answer took, and how long ago the bus last gave up waiting for the screen reader.
struct BusAnswer {
  QDBusError::ErrorType error = QDBusError::NoError;
  bool taken = false;
  std::chrono::steady_clock::duration took{};
  std::chrono::steady_clock::duration sinceGivenUp = std::chrono::steady_clock::duration::max();
};
// Whether the answer shows that the bus gave up waiting for the screen reader.
bool BusGaveUp(const BusAnswer& answer);
// Whether the answer leaves the key to the screen reader.
bool TakenByScreenReader(const BusAnswer& answer);

// Holds input for as long as it lives.
class HeldInput {
 public:
  explicit HeldInput(InputGate* gate) : gate_(gate), was_(gate != nullptr && gate->Held()) {
    if (gate_ != nullptr) gate_->Hold(true);
  }
  ~HeldInput() {
    if (gate_ != nullptr) gate_->Hold(was_);
  }
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

 private:
  InputGate* gate_;
  bool was_;
};

// The application whose every event passes the gate first (when one is set).
class KeyerApplication final : public QApplication {
 public:
  KeyerApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
  static void SetGate(InputGate* gate);
  static InputGate* Gate();
};

}  // namespace tonvirke
