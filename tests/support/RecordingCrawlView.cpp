/*
 * Each ICrawlView callback appends one TEvent through Record, packing its arguments into Id, Value
 * and Text, and then calls OnEvent if set. Some callbacks also keep their argument in a typed list
 * (slot rows, login sites, dial-up requests, countdown modes, messages) or in LastCounters. The
 * question callbacks return the matching preset result field, so a test sets its answers before it
 * triggers the call.
 */
#include "support/RecordingCrawlView.h"

#include <algorithm>
#include <utility>

namespace quarrion {

void TRecordingCrawlView::Record(std::string kind, uint64_t id, int64_t value, std::string text) {
  // Appended before the hook runs, so the hook already finds its event in Events.
  Events.push_back(TEvent{std::move(kind), id, value, std::move(text)});
  if (OnEvent) {
    // A copy: the hook may make more calls, which grow the list.
    const TEvent event = Events.back();
    OnEvent(event);
  }
}

// A linear scan with an exact match; a misspelled kind simply counts 0.
std::size_t TRecordingCrawlView::Count(std::string_view kind) const {
  return static_cast<std::size_t>(
      std::count_if(Events.begin(), Events.end(), [&](const TEvent& e) { return e.Kind == kind; }));
}

std::vector<uint64_t> TRecordingCrawlView::Ids(std::string_view kind) const {
  std::vector<uint64_t> ids;
  for (const TEvent& e : Events) {
    if (e.Kind == kind) ids.push_back(e.Id);
  }
  return ids;
}

// Preset answers, LastCounters and OnEvent are kept, so a test can reset between phases without
// setting them again.
void TRecordingCrawlView::Clear() {
  Events.clear();
  SlotRows.clear();
  LoginSites.clear();
  DialUps.clear();
  Countdowns.clear();
  Messages.clear();
}

void TRecordingCrawlView::ProjectStateChanged(int32_t state) {
  Record("ProjectStateChanged", 0, state);
}

void TRecordingCrawlView::CountersChanged(const TCounterSnapshot& counters) {
  LastCounters = counters;
  // Only TotalLink goes into the event; the other counters are read from LastCounters.
  Record("CountersChanged", 0, counters.TotalLink);
}

void TRecordingCrawlView::QueueCountsChanged(int32_t requested, int32_t queued) {
  // requested goes into Id and queued into Value.
  Record("QueueCountsChanged", static_cast<uint64_t>(requested), queued);
}

void TRecordingCrawlView::StatusTextChanged(const std::string& text) {
  Record("StatusTextChanged", 0, 0, text);
}

void TRecordingCrawlView::RunStarted() {
  Record("RunStarted");
}

void TRecordingCrawlView::RunEnded(bool stopped) {
  Record("RunEnded", 0, stopped ? 1 : 0);
}

void TRecordingCrawlView::BytesReceived(int64_t count) {
  Record("BytesReceived", 0, count);
}

void TRecordingCrawlView::SlotRowsChanged(int32_t slotCount) {
  Record("SlotRowsChanged", 0, slotCount);
}

void TRecordingCrawlView::SlotRowChanged(const TSlotRow& row) {
  SlotRows.push_back(row);
  // Slot as Id, Percent as Value, status text as Text.
  Record("SlotRowChanged", static_cast<uint64_t>(row.Slot), row.Percent, row.StatusText);
}

void TRecordingCrawlView::ItemAdded(TItemId item) {
  Record("ItemAdded", item);
}

void TRecordingCrawlView::ItemUpdated(TItemId item) {
  Record("ItemUpdated", item);
}

void TRecordingCrawlView::ItemRemoved(TItemId item) {
  Record("ItemRemoved", item);
}

void TRecordingCrawlView::ContentAboutToBeReset() {
  Record("ContentAboutToBeReset");
}

void TRecordingCrawlView::ContentNodesAboutToBeRemoved(TNodeId parent, const std::vector<TNodeId>& children) {
  // Only the number of children is recorded: three children give Value 3.
  Record("ContentNodesAboutToBeRemoved", parent, static_cast<int64_t>(children.size()));
}

void TRecordingCrawlView::ContentNodesRemoved(TNodeId parent) {
  Record("ContentNodesRemoved", parent);
}

void TRecordingCrawlView::ContentReset(TNodeId root) {
  Record("ContentReset", root);
}

void TRecordingCrawlView::ContentNodeAdded(TNodeId node) {
  Record("ContentNodeAdded", node);
}

void TRecordingCrawlView::ContentNodeUpdated(TNodeId node) {
  Record("ContentNodeUpdated", node);
}

void TRecordingCrawlView::ContentNodeExpanded(TNodeId node) {
  Record("ContentNodeExpanded", node);
}

void TRecordingCrawlView::ElapsedChanged(int32_t seconds) {
  Record("ElapsedChanged", 0, seconds);
}

void TRecordingCrawlView::SpeedChanged(double bytesPerSecond) {
  // Truncated toward zero: 1234.9 gives 1234.
  Record("SpeedChanged", 0, static_cast<int64_t>(bytesPerSecond));
}

void TRecordingCrawlView::AverageSpeedChanged(double kbPerSecond) {
  // Scaled by 100 before truncation so that two decimals survive: 12.345 gives 1234.
  Record("AverageSpeedChanged", 0, static_cast<int64_t>(kbPerSecond * 100));
}

void TRecordingCrawlView::CloseMainWindow() {
  Record("CloseMainWindow");
}

void TRecordingCrawlView::HideMainWindow() {
  Record("HideMainWindow");
}

int32_t TRecordingCrawlView::AskSiteLogin(const std::string& site, std::string& userName,
                                          std::string& password) {
  LoginSites.push_back(site);
  Record("AskSiteLogin", 0, LoginResult, site);
  // The caller's strings are left untouched unless the preset answer is kResultOk.
  if (LoginResult == kResultOk) {
    userName = LoginUser;
    password = LoginPassword;
  }
  return LoginResult;
}

int32_t TRecordingCrawlView::AskDialUp(const TDialUpRequest& request) {
  DialUps.push_back(request);
  Record("AskDialUp", 0, DialUpResult, request.EntryName);
  return DialUpResult;
}

int32_t TRecordingCrawlView::AskCountdown(int32_t mode, int32_t seconds) {
  Countdowns.push_back(mode);
  // The mode as Id, the seconds as Value.
  Record("AskCountdown", static_cast<uint64_t>(mode), seconds);
  return CountdownResult;
}

int32_t TRecordingCrawlView::ShowMessage(const std::string& text, const std::string& caption,
                                         TMessageKind kind) {
  Messages.push_back(text);
  // The kind as Id, the answer as Value, and the text as "caption: text".
  Record("ShowMessage", static_cast<uint64_t>(kind), MessageResult, caption + ": " + text);
  return MessageResult;
}

}  // namespace quarrion
