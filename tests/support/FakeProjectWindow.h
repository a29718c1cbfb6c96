// A window for the project commands that answers from a script: the
// questions it was asked and the file dialogs it showed are kept for the
// test to read.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ProjectCommands.h"

namespace testsupport {

class TFakeProjectWindow : public quarrion::IProjectWindow {
 public:
  std::deque<quarrion::TAnswer> Answers;  // taken in order; Cancel when none is left
  std::vector<std::string> Questions;
  std::deque<std::string> SaveNames;  // "" cancels
  std::vector<quarrion::TFileDialog> SaveDialogs;
  std::string OpenName;
  std::vector<quarrion::TFileDialog> OpenDialogs;
  std::string Caption;
  int AuthApplied = 0;
  int Busy = 0;
  std::string Page;
  // Runs while a question or file dialog is open ("Confirm", "Save" or
  // "Open"), as the person reads it: what the engine's queue does meanwhile.
  std::function<void(std::string_view dialog)> WhileOpen;

  quarrion::TAnswer Confirm(const std::string& text, const std::string&, bool,
                            quarrion::TMessageKind) override {
    Questions.push_back(text);
    if (WhileOpen) WhileOpen("Confirm");
    if (Answers.empty()) return quarrion::TAnswer::Cancel;
    const quarrion::TAnswer answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  bool AskSaveFileName(const quarrion::TFileDialog& dialog, std::string& fileName) override {
    SaveDialogs.push_back(dialog);
    if (WhileOpen) WhileOpen("Save");
    if (SaveNames.empty() || SaveNames.front().empty()) return false;
    fileName = SaveNames.front();
    SaveNames.pop_front();
    return true;
  }
  bool AskOpenFileName(const quarrion::TFileDialog& dialog, std::string& fileName) override {
    OpenDialogs.push_back(dialog);
    if (WhileOpen) WhileOpen("Open");
    fileName = OpenName;
    return !OpenName.empty();
  }
  void SetCaption(const std::string& caption) override { Caption = caption; }
  void ShowDownloadList() override { Page = "Download List"; }
  void ShowDownloadInfo() override { Page = "Download Info"; }
  void SetBusy(bool busy) override { Busy += busy ? 1 : -1; }
  void ApplyProjectAuth() override { ++AuthApplied; }
};

}  // namespace testsupport
