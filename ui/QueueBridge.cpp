#include "ui/QueueBridge.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>

#include "platform/MessageQueue.h"
#include "platform/TickClock.h"

namespace quarrion {

TQueueBridge::TQueueBridge(QObject* parent) : QObject(parent) {
  const int fd = platform::MainQueue()->Fd();
  notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TQueueBridge::Pump);
}

TQueueBridge::~TQueueBridge() = default;

void TQueueBridge::Pump() {
  if (pumping_) return;
  pumping_ = true;
  // The notifier stays quiet while we pump: a nested event loop (a message
  // box) must not pump the queue again from inside a handler.
  notifier_->setEnabled(false);
  bool more = false;
  try {
    // Workers post in quick succession while a crawl runs: the pump stays a
    // moment for the next message (never past its budget) rather than going
    // back to the window's loop for each one.
    platform::MessageQueue& queue = *platform::MainQueue();
    const uint32_t start = platform::GetTickCount();
    more = queue.PumpWithBudget(kPumpBudgetMs);
    while (!more) {
      const uint32_t spent = platform::GetTickCount() - start;
      if (spent + kLingerMs > kPumpBudgetMs || !queue.WaitAndProcessOne(static_cast<int>(kLingerMs))) break;
      more = queue.PumpWithBudget(kPumpBudgetMs - std::min(kPumpBudgetMs, platform::GetTickCount() - start));
    }
  } catch (...) {
    notifier_->setEnabled(true);
    pumping_ = false;
    throw;
  }
  notifier_->setEnabled(true);
  pumping_ = false;
  // The descriptor stays readable while messages wait, so the notifier comes
  // back by itself; a zero-time shot covers a descriptor already drained.
  if (more) QTimer::singleShot(0, this, &TQueueBridge::Pump);
}

}  // namespace quarrion
