// A crawl view for tests: records every report in order and answers every
// question at once with the answer the test set beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ICrawlView.h"

namespace quarrion {

class TRecordingCrawlView : public ICrawlView {
 public:
  struct TEvent {
    std::string Kind;  // the name of the call, "ItemAdded", "CountersChanged", ...
    uint64_t Id = 0;   // item, node or slot, when the call names one
    int64_t Value = 0;
    std::string Text;
  };

  std::vector<TEvent> Events;
  // Sees each call as it is made (after it is recorded), so a test can look at
  // the controller's model at that moment or act as a person would meanwhile.
  std::function<void(const TEvent& event)> OnEvent;
  TCounterSnapshot LastCounters;
  std::vector<TSlotRow> SlotRows;

  // Answers, and what was asked.
  int32_t LoginResult = kResultCancel;
  std::string LoginUser;
  std::string LoginPassword;
  std::vector<std::string> LoginSites;
  int32_t DialUpResult = kResultOk;
  std::vector<TDialUpRequest> DialUps;
  int32_t CountdownResult = kResultOk;
  std::vector<int32_t> Countdowns;
  int32_t MessageResult = kResultOk;
  std::vector<std::string> Messages;

  std::size_t Count(std::string_view kind) const;
  // The ids of the events of one kind, in order.
  std::vector<uint64_t> Ids(std::string_view kind) const;
  void Clear();

  void ProjectStateChanged(int32_t state) override;
  void CountersChanged(const TCounterSnapshot& counters) override;
  void QueueCountsChanged(int32_t requested, int32_t queued) override;
  void RunStarted() override;
  void RunEnded(bool stopped) override;
  void BytesReceived(int64_t count) override;
  void SlotRowsChanged(int32_t slotCount) override;
  void SlotRowChanged(const TSlotRow& row) override;
  void ItemAdded(TItemId item) override;
  void ItemUpdated(TItemId item) override;
  void ItemRemoved(TItemId item) override;
  void ContentAboutToBeReset() override;
  void ContentReset(TNodeId root) override;
  void ContentNodesAboutToBeRemoved(TNodeId parent, const std::vector<TNodeId>& children) override;
  void ContentNodesRemoved(TNodeId parent) override;
  void ContentNodeAdded(TNodeId node) override;
  void ContentNodeUpdated(TNodeId node) override;
  void ContentNodeExpanded(TNodeId node) override;
  void ElapsedChanged(int32_t seconds) override;
  void StatusTextChanged(const std::string& text) override;
  void SpeedChanged(double bytesPerSecond) override;
  void AverageSpeedChanged(double kbPerSecond) override;
  void CloseMainWindow() override;
  void HideMainWindow() override;
  int32_t AskSiteLogin(const std::string& site, std::string& userName, std::string& password) override;
  int32_t AskDialUp(const TDialUpRequest& request) override;
  int32_t AskCountdown(int32_t mode, int32_t seconds) override;
  int32_t ShowMessage(const std::string& text, const std::string& caption, TMessageKind kind) override;

 private:
  void Record(std::string kind, uint64_t id = 0, int64_t value = 0, std::string text = {});
};

}  // namespace quarrion
