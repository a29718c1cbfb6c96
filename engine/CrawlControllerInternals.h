// What the two halves of the crawl controller share (CrawlController.cpp and
// LinkDiscovery.cpp): the finished items on their way through ItemFinished and
// the page workers that scan and write pages. Private to those two files.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/CrawlController.h"
#include "engine/JX_parser.h"
#include "platform/MessageQueue.h"

namespace quarrion {

namespace crawl_internal {
inline std::string TrimTrailingSlashes(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

// A page worker finished a job: wParam kPageScanned or kPageWritten.
constexpr platform::UINT WM_PAGEWORK = platform::WM_USER + 7;
constexpr platform::WPARAM kPageScanned = 0;
constexpr platform::WPARAM kPageWritten = 1;

}  // namespace crawl_internal

// One finished item waiting for its turn in ItemFinished; a page to parse
// carries its scan, filled by a page worker.
struct TCrawlController::TFinishing {
  TItemId Item = kNoItem;
  std::string File;    // the page scanned; "" when nothing is scanned
  std::string Target;  // the item's file: where the page goes
  // The page's file is still under this partial name: the page's write puts
  // it in place, or the partial file is renamed once the item is finished.
  std::string Partial;
  std::shared_ptr<TPageScan> Scan;  // null when nothing is scanned
  bool Started = false;             // handed to a page worker
  std::atomic<bool> Ready{false};   // the worker is done with Scan
};

// A few threads that read and write pages beside the download workers. Jobs
// run in the order given, on whichever thread is free; what is still queued
// when the controller goes is run before the threads end, so no page is left
// half handled.
class TCrawlController::TPageWorkers {
 public:
  explicit TPageWorkers(std::size_t threads) : count_(threads) {}
  ~TPageWorkers() {
    {
      std::lock_guard<std::mutex> guard(jobsLock_);
      closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  TPageWorkers(const TPageWorkers&) = delete;
  TPageWorkers& operator=(const TPageWorkers&) = delete;

  void Submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(jobsLock_);
      jobs_.push_back(std::move(job));
      // Threads start with the first jobs that find all of them busy.
      if (idle_ == 0 && threads_.size() < count_) threads_.emplace_back([this] { Run(); });
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(jobsLock_);
    for (;;) {
      ++idle_;
      wake_.wait(guard, [this] { return closing_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      job();
      job = nullptr;
      guard.lock();
    }
  }

  const std::size_t count_;
  std::mutex jobsLock_;  // guards jobs_, idle_, closing_ and threads_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quarrion
