/*
 * Each test keeps a TQueueBridge alive so that the engine's main queue is run from Qt's loop. The
 * tests check that tasks posted from another thread arrive, that a queue that keeps refilling
 * itself does not starve Qt's timers, and that a nested loop inside a task runs no later task.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <functional>
#include <thread>

#include "platform/MessageQueue.h"
#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/QueueBridge.h"

namespace quarrion {
namespace {

TEST(QueueBridge, PostsFromAnotherThreadRunInQtsLoop) {
  EnsureTestApp();
  TQueueBridge bridge;
  std::atomic<int> ran{0};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) platform::PostTask(*platform::MainQueue(), [&] { ++ran; });
  });
  // Joining first queues all 100 posts before Qt's loop runs, so reaching 100 shows that none was
  // lost.
  worker.join();
  // Only Qt's loop runs here: the notifier brings the engine's messages in.
  EXPECT_TRUE(WaitFor([&] { return ran == 100; }));
}

TEST(QueueBridge, AQueueThatNeverEmptiesLeavesTheWindowItsTurn) {
  EnsureTestApp();
  TQueueBridge bridge;
  bool flooding = true;
  int handled = 0;
  std::function<void()> flood = [&] {
    ++handled;
    if (flooding) platform::PostTask(*platform::MainQueue(), flood);
  };
  platform::PostTask(*platform::MainQueue(), flood);
  bool timerFired = false;
  QTimer::singleShot(50, [&] { timerFired = true; });
  EXPECT_TRUE(WaitFor([&] { return timerFired; }));
  EXPECT_GT(handled, 0);
  flooding = false;
  // Stopping the flood and draining the queue keeps any task that captures locals by reference
  // from running after the test ends.
  platform::PumpPending();
}

TEST(QueueBridge, ANestedLoopInsideAHandlerDoesNotPumpAgain) {
  EnsureTestApp();
  TQueueBridge bridge;
  bool inFirst = false;
  bool secondRanInsideFirst = false;
  bool secondRan = false;
  platform::PostTask(*platform::MainQueue(), [&] {
    inFirst = true;
    // As a message box would: Qt's loop runs while the handler waits.
    QEventLoop loop;
    QTimer::singleShot(100, &loop, &QEventLoop::quit);
    loop.exec();
    inFirst = false;
  });
  platform::PostTask(*platform::MainQueue(), [&] {
    // If this were true, the second task would have run inside the first one's nested loop.
    secondRanInsideFirst = inFirst;
    secondRan = true;
  });
  EXPECT_TRUE(WaitFor([&] { return secondRan; }));
  EXPECT_FALSE(secondRanInsideFirst);
}

}  // namespace
}  // namespace quarrion
