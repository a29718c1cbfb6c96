// Placeholder bodies while the thread class is being written.
#include "platform/Thread.h"

namespace platform {

struct TThread::Shared {};
TThread::TThread() : shared_(std::make_shared<Shared>()) {}
TThread::~TThread() {
  if (thread_.joinable()) thread_.join();
}
void TThread::Start() {}
bool TThread::WaitFor(int) {
  return false;
}
std::exception_ptr TThread::FatalException() const {
  return nullptr;
}
std::string TThread::FatalExceptionMessage() const {
  return {};
}
std::shared_ptr<MessageQueue> TThread::Queue() const {
  return nullptr;
}
bool TThread::Synchronize(std::function<void()>, int) {
  return false;
}
void TThread::DoTerminate() {
  if (OnTerminate) OnTerminate(*this);
}
void TThread::Run() {}
void TThread::DeliverTermination(const std::shared_ptr<Shared>&) {}

}  // namespace platform
