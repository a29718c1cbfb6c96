#include "ui/QueueBridge.h"

#include <QSocketNotifier>
#include <QTimer>

#include "platform/MessageQueue.h"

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
    more = platform::MainQueue()->PumpWithBudget(kPumpBudgetMs);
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
