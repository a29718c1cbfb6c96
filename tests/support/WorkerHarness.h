// Running one download worker in a test without a manager: a recording sink
// that stands where the manager stands (events on the main thread, the redirect
// answer), the start with self-deletion, and the wait for the termination with
// a deadline while the main queue is pumped. Plus small file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/DownloadWorker.h"
#include "support/PumpUntil.h"

namespace testsupport {

class TRecordingSink : public quarrion::IWorkerSink {
 public:
  std::vector<quarrion::TWorkerEvent> Events;
  std::vector<std::string> RedirectUrls;
  bool Terminated = false;
  // Answers a redirect; unset: refused without a local name.
  std::function<void(const std::string& newUrl, std::string& localName, bool& refuse)> Redirect;
  // Sees each event as it arrives (main thread).
  std::function<void(quarrion::TDownloadWorker& worker, const quarrion::TWorkerEvent& event)> OnEvent;

  void WorkerEvent(quarrion::TDownloadWorker& worker, const quarrion::TWorkerEvent& event) override {
    Events.push_back(event);
    if (OnEvent) OnEvent(worker, event);
  }
  void WorkerRedirect(quarrion::TDownloadWorker&, const std::string& newUrl, std::string& localName,
                      bool& refuse) override {
    RedirectUrls.push_back(newUrl);
    refuse = true;
    if (Redirect) Redirect(newUrl, localName, refuse);
  }
  void WorkerTerminated(quarrion::TDownloadWorker&) override { Terminated = true; }

  // The results reported (more than one would be a fault).
  std::vector<quarrion::TWorkerReport> Results() const { return Of(quarrion::TWorkerEventKind::Result); }
  std::vector<quarrion::TWorkerReport> Headers() const { return Of(quarrion::TWorkerEventKind::Header); }
  std::vector<int32_t> Statuses() const {
    std::vector<int32_t> s;
    for (const auto& e : Events)
      if (e.Kind == quarrion::TWorkerEventKind::Status) s.push_back(e.Report.Status);
    return s;
  }
  std::vector<quarrion::TWorkerReport> Of(quarrion::TWorkerEventKind kind) const {
    std::vector<quarrion::TWorkerReport> r;
    for (const auto& e : Events)
      if (e.Kind == kind) r.push_back(e.Report);
    return r;
  }
};

// Starts a worker that frees itself and waits (pumping the main queue) until it
// has terminated. False when the deadline passed first; the sink is then cut
// off so that nothing late reaches it.
class TWorkerRun {
 public:
  TWorkerRun() : link_(std::make_shared<quarrion::IWorkerSink*>(&Sink)) {}
  ~TWorkerRun() { *link_ = nullptr; }
  TWorkerRun(const TWorkerRun&) = delete;
  TWorkerRun& operator=(const TWorkerRun&) = delete;

  TRecordingSink Sink;

  // A worker without a project folder of its own writes through the system's
  // temporary folder, where the tests keep their files.
  bool Run(quarrion::TDownloadWorker* worker, int timeoutMs = 20000) {
    if (worker->Folder == nullptr)
      worker->Folder = platform::TProjectFolder::Open(std::filesystem::temp_directory_path().string(), false);
    worker->BindSink(link_);
    worker->FreeOnTerminate = true;
    worker->OnTerminate = [this](platform::TThread& t) {
      if (*link_ != nullptr) (*link_)->WorkerTerminated(static_cast<quarrion::TDownloadWorker&>(t));
    };
    worker->Start();
    const bool done = PumpUntil([&] { return Sink.Terminated; }, timeoutMs);
    if (!done) *link_ = nullptr;
    return done;
  }

 private:
  std::shared_ptr<quarrion::IWorkerSink*> link_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that differ from offset to offset, so a misplaced block shows.
inline std::string PatternBytes(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) & 0xFF);
  }
  return s;
}

}  // namespace testsupport
