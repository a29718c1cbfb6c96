// Runs the main thread's engine message queue inside Qt's event loop: one
// socket notifier on the queue's descriptor, and each time it is readable a
// pump with a time budget, so a queue that keeps filling never holds the
// window. Never pumps inside its own pump (a modal dialog opened by an engine
// handler leaves the queue waiting until the handler returns).
#pragma once

#include <QObject>
#include <cstdint>

class QSocketNotifier;

namespace quarrion {

class TQueueBridge : public QObject {
  Q_OBJECT

 public:
  // Budget of one pump in milliseconds; the rest of the time goes to the window.
  static constexpr uint32_t kPumpBudgetMs = 20;
  // How long a pump that emptied the queue waits for the next message.
  static constexpr uint32_t kLingerMs = 2;

  explicit TQueueBridge(QObject* parent = nullptr);
  ~TQueueBridge() override;

  // Pumps now, as the notifier would; for tests that wait on a condition.
  void Pump();
  bool Pumping() const { return pumping_; }

 private:
  QSocketNotifier* notifier_ = nullptr;
  bool pumping_ = false;
};

}  // namespace quarrion
