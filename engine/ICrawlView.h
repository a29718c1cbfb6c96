// What the crawl controller tells the window, and what it asks of the person
// in front of it. The window implements it with widgets, tests with a
// recorder that answers at once; so a crawl runs without any window. Calls
// come on the main thread only and carry ids, never list positions; details
// are read back from the controller's model while the call runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/ContentTree.h"

namespace quarrion {

// The project's result counters as the counter labels show them.
struct TCounterSnapshot {
  int32_t TotalLink = 0;
  int32_t TotalSaved = 0;
  int32_t TotalError = 0;
  int32_t TotalFiltered = 0;
  int32_t TotalPages = 0;
  int32_t TotalMedia = 0;
  int64_t TotalSize = 0;
};

// One row of the connection list. -1 in a number: not known, the cell stays blank.
struct TSlotRow {
  int32_t Slot = 0;
  std::string StatusText;
  std::string Url;  // empty when the slot serves no item
  int64_t Size = -1;
  int64_t Received = -1;
  int32_t Percent = -1;
};

// What the dial-up dialog needs to connect.
struct TDialUpRequest {
  std::string EntryName;
  std::string UserName;
  std::string Password;
  int32_t RedialTimes = 1;
  int32_t DelaySeconds = 0;
};

enum class TMessageKind { Information, Warning, Error };

// Modal results of the asks.
inline constexpr int32_t kResultOk = 1;
inline constexpr int32_t kResultCancel = 2;
inline constexpr int32_t kResultAbortAll = 3;

class ICrawlView {
 public:
  virtual ~ICrawlView() = default;

  // Reports.
  virtual void ProjectStateChanged(int32_t state) = 0;
  virtual void CountersChanged(const TCounterSnapshot& counters) = 0;
  virtual void QueueCountsChanged(int32_t requested, int32_t queued) = 0;
  virtual void RunStarted() = 0;
  virtual void RunEnded(bool stopped) = 0;
  virtual void BytesReceived(int64_t count) = 0;
  virtual void SlotRowsChanged(int32_t slotCount) = 0;
  virtual void SlotRowChanged(const TSlotRow& row) = 0;
  virtual void ItemAdded(TItemId item) = 0;
  virtual void ItemUpdated(TItemId item) = 0;
  // The item is about to leave the list: it can still be read while this runs.
  virtual void ItemRemoved(TItemId item) = 0;
  // Content tree changes that take nodes away come in pairs, one before the
  // model changes and one after, as an item model's begin/end calls need them.
  // The whole tree is about to be replaced (its nodes are still there) ...
  virtual void ContentAboutToBeReset() {}
  // ... and was replaced by a new root (kNoNode: the tree is empty).
  virtual void ContentReset(TNodeId root) = 0;
  // `children` of `parent` (all of them, in display order, each with its
  // subtree) are about to be removed; they are still in the tree ...
  virtual void ContentNodesAboutToBeRemoved(TNodeId /*parent*/, const std::vector<TNodeId>& /*children*/) {}
  // ... and are gone.
  virtual void ContentNodesRemoved(TNodeId /*parent*/) {}
  virtual void ContentNodeAdded(TNodeId node) = 0;
  virtual void ContentNodeUpdated(TNodeId node) = 0;
  virtual void ContentNodeExpanded(TNodeId node) = 0;
  // The run's clocks, once a second while a run goes on: whole seconds since
  // it started; the speed over the last ten seconds (bytes per second, also a
  // new bar of the chart); the average of the whole run in KB/s.
  virtual void ElapsedChanged(int32_t /*seconds*/) {}
  virtual void SpeedChanged(double /*bytesPerSecond*/) {}
  virtual void AverageSpeedChanged(double /*kbPerSecond*/) {}
  // A line for the status bar's message panel.
  virtual void StatusTextChanged(const std::string& /*text*/) {}
  // The run is over and the program is to close (exit after a run, a close
  // asked for during the run) or to hide before the computer shuts down.
  virtual void CloseMainWindow() {}
  virtual void HideMainWindow() {}

  // Asks; each returns the modal result (kResultOk, kResultCancel, ...).
  virtual int32_t AskSiteLogin(const std::string& site, std::string& userName, std::string& password) = 0;
  virtual int32_t AskDialUp(const TDialUpRequest& request) = 0;
  // mode: 0 close the program, 1 disconnect, 2 shut the computer down.
  virtual int32_t AskCountdown(int32_t mode, int32_t seconds) = 0;
  virtual int32_t ShowMessage(const std::string& text, const std::string& caption, TMessageKind kind) = 0;
};

}  // namespace quarrion
