// SPDX-License-Identifier: GPL-3.0-or-later
// Keys and clicks as the window system delivers them (spontaneous, through the application),
// with a screen reader whose answers the test gives.
#include <gtest/gtest.h>

#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <memory>
#include <vector>

#include "platform/qt/input_gate.h"

namespace tonvirke {
namespace {

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dynamic_cast<KeyerApplication*>(QCoreApplication::instance()) == nullptr)
      GTEST_SKIP() << "needs the keyer's app";
    before_ = KeyerApplication::Gate();
    KeyerApplication::SetGate(&gate);
    window.resize(300, 100);
    field = new QLineEdit(&window);
    field->setGeometry(10, 10, 200, 20);
    button = new QPushButton(QStringLiteral("Kör"), &window);
    button->setGeometry(10, 50, 100, 20);
    QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    field->setFocus();
  }
  void TearDown() override { KeyerApplication::SetGate(before_); }

  QWindow* Handle() { return window.windowHandle(); }
  void Type(char c) {
    QTest::keyClick(Handle(), static_cast<Qt::Key>(Qt::Key_A + (c - 'a')), Qt::NoModifier);
  }
  void Click() { QTest::mouseClick(Handle(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 60)); }
  // Answers the oldest question still open.
  void Answer(bool taken) {
    ASSERT_FALSE(open.empty());
    auto answer = std::move(open.front());
    open.erase(open.begin());
    answer(taken);
  }

  bool screenReader = true;
  std::vector<InputGate::Answer> open;  // one for each key event asked about
  InputGate gate{[this](const QKeyEvent&, InputGate::Answer answer) {
    if (!screenReader) return false;
    open.push_back(std::move(answer));
    return true;
  }};
  QWidget window;
  QLineEdit* field = nullptr;
  QPushButton* button = nullptr;
  int clicks = 0;

 private:
  InputGate* before_ = nullptr;
};

TEST_F(Gate, AKeyTheScreenReaderTakesNeverArrivesAndTheOthersKeepTheirOrder) {
  Type('a');  // a press and a release: two questions
  Type('b');
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(field->text(), QString()) << "nothing arrives before its answer";
  Answer(true);
  Answer(true);  // "a" is the screen reader's
  EXPECT_EQ(field->text(), QString());
  Answer(false);
  Answer(false);
  EXPECT_EQ(field->text(), QStringLiteral("b"));
  EXPECT_EQ(gate.Kept(), 0u);
}

TEST_F(Gate, AnAnswerThatComesLateStillHoldsBackWhatCameAfter) {
  Type('a');
  Type('b');
  // "b" is left first, "a" not yet answered: "b" waits behind it.
  open[2](false);
  open[3](false);
  EXPECT_EQ(field->text(), QString());
  open[0](false);
  open[1](false);
  EXPECT_EQ(field->text(), QStringLiteral("ab"));
}

TEST_F(Gate, HeldInputIsAskedAtOnceAndDeliveredInOrderOnlyOnceTheLoopTakesIt) {
  {
    const HeldInput held(&gate);
    Type('a');
    Type('c');
    Click();
    Type('d');  // after the click, which takes the focus to the button
    EXPECT_EQ(open.size(), 6u) << "the screen reader hears every key at once, also while held";
    while (!open.empty()) Answer(false);
    EXPECT_EQ(field->text(), QString());
    EXPECT_EQ(clicks, 0);
  }
  EXPECT_EQ(field->text(), QString()) << "not in the middle of a run: only when the loop asks";
  gate.Deliver();
  EXPECT_EQ(field->text(), QStringLiteral("ac"));
  EXPECT_EQ(clicks, 1);
}

TEST_F(Gate, WithoutAScreenReaderInputPassesUnlessHeld) {
  screenReader = false;
  Type('a');
  Click();
  EXPECT_EQ(field->text(), QStringLiteral("a"));
  EXPECT_EQ(clicks, 1);
  {
    const HeldInput held(&gate);
    Click();
    // A pointer that wanders while held is kept as where it ended.
    for (int x = 0; x < 50; ++x) QTest::mouseMove(Handle(), QPoint(x + 1, 5));
    EXPECT_EQ(clicks, 1);
    EXPECT_LE(gate.Kept(), 4u);
  }
  gate.Deliver();
  EXPECT_EQ(clicks, 2);
}

TEST_F(Gate, WhatWasKeptGoesFirstWhenInputComesOutsideAWait) {
  screenReader = false;
  {
    const HeldInput held(&gate);
    Type('a');
  }
  // No event loop took the kept "a" (a message box's loop, say): the next key brings it along.
  Type('b');
  EXPECT_EQ(field->text(), QStringLiteral("ab"));
  EXPECT_EQ(gate.Kept(), 0u);
}

TEST_F(Gate, AReleaseAlwaysFollowsItsPress) {
  button->setFocus();
  QTest::keyClick(Handle(), Qt::Key_Space);
  ASSERT_EQ(open.size(), 2u);
  Answer(false);  // the press is the keyer's
  Answer(true);   // the release the screen reader's: delivered anyway
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(button->isDown()) << "not left pressed";
}

TEST_F(Gate, ACharacterComposedFromDeadKeysKeepsItsPlace) {
  screenReader = false;
  {
    const HeldInput held(&gate);
    Type('c');
    // As the input method hands it to the field, not through a window.
    QInputMethodEvent composed;
    composed.setCommitString(QStringLiteral("é"));
    QCoreApplication::sendEvent(field, &composed);
    Type('f');
    EXPECT_EQ(field->text(), QString());
  }
  gate.Deliver();
  EXPECT_EQ(field->text(), QStringLiteral("céf"));
}

TEST(ScreenReaderAnswer, OnlyAKeyTheBusLeavesInTimeIsTheKeyers) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    BusAnswer answer;
    bool taken;
  };
  const Case cases[] = {
      {"taken", {QDBusError::NoError, true, 5ms}, true},
      {"left", {QDBusError::NoError, false, 5ms}, false},
      {"left after the bus gave up waiting", {QDBusError::NoError, false, 3000ms}, true},
      {"no answer in time", {QDBusError::NoReply, false, 3500ms}, true},
      {"the bus timed out", {QDBusError::Timeout, false, 3500ms}, true},
      {"nobody to ask", {QDBusError::ServiceUnknown, false, 1ms}, false},
      // The bus no longer waits for a screen reader it gave up on, which still acts on keys.
      {"left at once, soon after the bus gave up", {QDBusError::NoError, false, 1ms, 4s}, true},
      {"left at once, long after", {QDBusError::NoError, false, 1ms, 60s}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(TakenByScreenReader(c.answer), c.taken) << c.name;
}

}  // namespace
}  // namespace tonvirke
