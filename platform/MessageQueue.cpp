// Placeholder bodies while the queue is being written.
#include "platform/MessageQueue.h"

namespace platform {

struct MessageQueue::State {};
MessageQueue::MessageQueue(uint64_t) : state_(std::make_unique<State>()) {}
MessageQueue::~MessageQueue() = default;
MessageQueue& MessageQueue::Current() {
  return *CurrentShared();
}
std::shared_ptr<MessageQueue> MessageQueue::CurrentShared() {
  thread_local std::shared_ptr<MessageQueue> q(new MessageQueue(0));
  return q;
}
bool MessageQueue::ProcessOne() {
  return false;
}
void MessageQueue::PumpPending() {}
bool MessageQueue::WaitAndProcessOne(int) {
  return false;
}
bool MessageQueue::PostQuit(int) {
  return false;
}
bool MessageQueue::QuitSeen() const {
  return false;
}
int MessageQueue::QuitCode() const {
  return 0;
}
void MessageQueue::ResetQuit() {}
bool MessageQueue::PostTask(std::function<void()>) {
  return false;
}
bool MessageQueue::RunSync(std::function<void()>, int) {
  return false;
}
int MessageQueue::Fd() const {
  return -1;
}
bool MessageQueue::WatchFd(int, uint32_t, TFdCallback) {
  return false;
}
bool MessageQueue::ModifyFdWatch(int, uint32_t) {
  return false;
}
bool MessageQueue::UnwatchFd(int) {
  return false;
}
bool MessageQueue::IsOwnerThread() const {
  return false;
}
uint64_t MessageQueue::OwnerThreadId() const {
  return 0;
}
bool MessageQueue::Closed() const {
  return false;
}
size_t MessageQueue::PendingCount() const {
  return 0;
}

bool ProcessOne() {
  return false;
}
void PumpPending() {}
bool WaitAndProcessOne(int) {
  return false;
}
bool PostQuit(int) {
  return false;
}
bool QuitSeen() {
  return false;
}
int GetQueueFd() {
  return -1;
}
bool PostTask(MessageQueue&, std::function<void()>) {
  return false;
}
bool RunSync(MessageQueue&, std::function<void()>, int) {
  return false;
}
std::shared_ptr<MessageQueue> WindowQueue(HWND) {
  return nullptr;
}
void SetMainThread() {}
bool IsMainThread() {
  return false;
}
std::shared_ptr<MessageQueue> MainQueue() {
  return nullptr;
}
void SetApplicationTerminating(bool) {}
bool ApplicationTerminating() {
  return false;
}
void SetDispatchExceptionHook(TDispatchExceptionHook) {}
HWND CreateWindow(WNDPROC) {
  return 0;
}
HWND AllocateHWnd(TWndMethod) {
  return 0;
}
bool DestroyWindow(HWND) {
  return false;
}
void DeallocateHWnd(HWND) {}
bool IsWindow(HWND) {
  return false;
}
bool PostMessage(HWND, UINT, WPARAM, LPARAM) {
  return false;
}
LRESULT SendMessage(HWND, UINT, WPARAM, LPARAM) {
  return 0;
}
LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) {
  return 0;
}
bool SetTimer(HWND, uint64_t, uint32_t) {
  return false;
}
bool KillTimer(HWND, uint64_t) {
  return false;
}

}  // namespace platform
