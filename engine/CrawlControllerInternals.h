// What the two halves of the crawl controller share (CrawlController.cpp and
// LinkDiscovery.cpp): the finished items on their way through ItemFinished and
// the page workers that scan and write pages. Private to those two files.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

// How far a link gets without the project's items: nothing to do (a local
// path, a bare fragment, a scheme we do not follow), refused (and counted), or
// an address for the decision.
enum class TLinkOutcome : uint8_t { Ignored, Refused, Resolved };

// A link resolved against its page: views into the value as written and into
// whoever holds the resolved texts.
// What resolving a link found out, apart from its texts: kept as it is when
// a page worker's links wait for the main thread.
struct TLinkFacts {
  TLinkOutcome Outcome = TLinkOutcome::Ignored;
  char Quote = 0;                 // the value's quote; 0 when unquoted
  bool Closed = false;            // and the quote is closed
  bool HostValid = false;         // the address's host names a server
  bool NearStart = false;         // on the site of the start address
  bool NearPage = false;          // on the site of the page (with a base)
  std::array<int8_t, 3> Scope{};  // LinkScope for the folder, site and anywhere rules
  std::size_t KeyHash = 0;        // of the address's key in the item list
  int32_t Type = 0;               // MatchFileType of TypeName, when HaveType
  bool HaveType = false;
};

struct TCrawlController::TResolvedLink : TLinkFacts {
  std::string_view WrapperPrefix;  // a script wrapper as written in the value
  std::string_view WrapperSuffix;
  std::string_view Refused;      // the text counted when refused
  std::string_view Fragment;     // "#..." or ""
  std::string_view Absolute;     // normalised, without the fragment
  std::string_view TypeName;     // the layout's TypeName of the address
  const TUri* Target = nullptr;  // the address's parts while the resolver holds them
};

// Resolves one link at a time into buffers of its own, reused from link to
// link: an answer holds until the next call.
class TCrawlController::TLinkResolver {
 public:
  TResolvedLink Resolve(std::string_view raw, const TLinkBasis& basis);

 private:
  std::string link_;
  std::string fragment_;
  std::string absolute_;
  std::string key_;
  std::string typeName_;
  TUri reference_;
  TUri target_;
};

// The links of one page resolved by a page worker, in page order, as many as
// a fixed number of bytes holds; the texts kept in one buffer.
class TCrawlController::TResolvedLinks {
 public:
  // What they are resolved against (with each link's BASE).
  std::string PageUrl;
  std::string ProjectUrl;
  std::string DefaultFilename;
  TFileTypes FileTypes;

  // False, and nothing kept, once the bytes are spent.
  bool Add(const TResolvedLink& link, std::string_view raw);
  std::size_t size() const { return records_.size(); }
  // The link `index`, whose value as written is `raw`.
  TResolvedLink At(std::size_t index, std::string_view raw) const;

 private:
  struct TPiece {
    uint32_t At = 0;
    uint32_t Size = 0;
  };
  struct TRecord : TLinkFacts {
    TPiece WrapperPrefix;  // in the value as written
    TPiece WrapperSuffix;
    TPiece Refused;  // in bytes_
    TPiece Fragment;
    TPiece Absolute;
    TPiece TypeName;
  };
  std::string bytes_;
  std::vector<TRecord> records_;
};

// One finished item waiting for its turn in ItemFinished; a page to parse
// carries its scan, filled by a page worker.
struct TCrawlController::TFinishing {
  TItemId Item = kNoItem;
  std::string File;    // the page scanned; "" when nothing is scanned
  std::string Target;  // the item's file: where the page goes
  // The page's file is still under this partial name: the page's write puts
  // it in place, or the partial file is renamed once the item is finished.
  std::string Partial;
  bool Page = false;    // a page to scan: Scan and Resolved come when its scan starts
  std::string PageUrl;  // the page's address until then
  std::shared_ptr<TPageScan> Scan;
  // Its links as the page worker resolved them after the scan; with Scan.
  std::shared_ptr<TResolvedLinks> Resolved;
  bool Started = false;            // handed to a page worker
  std::atomic<bool> Ready{false};  // the worker is done with Scan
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
