// Where the project's runs and the person's commands meet. A dialog is a
// re-entry point: the engine's queue runs inside every question, file dialog
// and message box, so timers fire, a scheduled run comes due and a run ends
// while the person reads. The gate keeps the schedule from starting anything
// while a dialog or a command that asks is open, and lets a due run go once
// the last one has closed, if its project is still the open one. It also
// pins the open project and its state as a command asks, so that an answer
// acts only on what it was asked about. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/ProjectPlace.h"

namespace quarrion {

class TCrawlController;

class TRunGate {
 public:
  // Holds the gate shut while it lives; holds nest, and the gate opens when
  // the last one goes.
  class THold {
   public:
    explicit THold(TRunGate& gate);
    ~THold();
    THold(THold&& other) noexcept;
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;
    THold& operator=(THold&&) = delete;

   private:
    TRunGate* gate_;
  };

  // What a command saw before it asked: which project was open, and how
  // often its state had been set.
  struct TPin {
    uint64_t Project = 0;
    uint64_t StateChanges = 0;
  };

  [[nodiscard]] THold Hold() { return THold(*this); }
  // A dialog or an asking command is open: nothing scheduled may start.
  bool Held() const { return holds_ > 0; }

  // The run control tells the gate: another project was opened or made, or
  // the open one closed or deleted (a run deferred for the one before is
  // dropped), and the project's state was set (a run started, stopped or
  // ended, or a command set it).
  void ProjectChanged();
  void StateChanged() { ++stateChanges_; }

  TPin Pin() const { return {project_, stateChanges_}; }
  bool SameProject(const TPin& pin) const { return pin.Project == project_; }
  // The open project is the one pinned, and nothing set its state since.
  bool Unchanged(const TPin& pin) const { return SameProject(pin) && pin.StateChanges == stateChanges_; }

  // A scheduled run came due when it could not start (the gate is held, or
  // item commands run): it is kept for the open project.
  void Defer() { deferredFor_ = project_; }
  bool Deferred() const { return deferredFor_ == project_; }
  // Whether the deferred run may start now: it is still the open project's
  // and nothing holds the gate. Then it is taken, and the caller starts it.
  bool TakeDeferred();

  // Called when the last hold goes: what waited behind the dialogs may go now.
  std::function<void()> OnOpened;

 private:
  void Release();

  int32_t holds_ = 0;
  uint64_t project_ = 1;
  uint64_t stateChanges_ = 0;
  uint64_t deferredFor_ = 0;  // 0: none
};

// A command that may replace, close, clear or delete the open project, or
// edit it, from its start to its end: it holds the gate, so nothing scheduled
// starts behind its dialogs, and it pins the project as it starts, so that
// after each dialog it can tell whether the answer still stands. Each refusal
// is told in the status bar and a message.
class TCommandCheck {
 public:
  // `refusal` says what cannot be done while a run goes, as a sentence's
  // start: "Another project cannot be opened".
  TCommandCheck(TCrawlController& controller, std::string refusal);

  // False, and the person told, while a run goes: the items it uses must
  // stay as they are.
  bool NoRun() const;
  // Pins what the question about to be asked is about: the project folder
  // and the project file at their names in `place`, as they stand now,
  // absence included (TProjectPlace::Ask). False, and the person told, when
  // the place's folders are no longer the ones pinned.
  bool AskAbout(std::shared_ptr<const TProjectPlace> place);
  // False, and the person told, when the answer no longer stands: another
  // project is open, or the project's state was set since the command began
  // (a run started or ended behind the question), or a run goes now, or the
  // folder or file asked about is no longer the one at its name (moved
  // aside, another put there, a link put at its name). `outcome` says what
  // was therefore not done: "nothing was deleted".
  bool AnswerStands(std::string_view outcome) const;
  // Whether the project file asked about is still the one at its name, once
  // its folder was removed as asked; else the person is told what changed,
  // followed by `outcome`, a sentence of what was therefore not done.
  bool FileStands(std::string_view outcome) const;
  // What the question asked about; null when nothing was pinned.
  const TAskedPlace* Asked() const { return asked_ != nullptr ? &askedPlace_ : nullptr; }
  // The open project is still the one the command began on.
  bool SameProject() const;

 private:
  void Refuse(const std::string& text) const;

  TCrawlController& controller_;
  TRunGate::THold hold_;
  TRunGate::TPin pin_;
  std::string refusal_;
  std::string projectName_;
  std::shared_ptr<const TProjectPlace> asked_;
  TAskedPlace askedPlace_;
};

// What a command says when it is refused because the project "name" runs:
// `refusal` is the sentence's start, "The project cannot be deleted".
std::string RunningRefusalText(std::string_view refusal, std::string_view projectName);
// What it says when the project changed while it asked; `outcome` says what
// was not done.
std::string ChangedWhileAskingText(std::string_view projectName, std::string_view outcome);
// What it says when the folder or file it asked about changed (`change`,
// TProjectPlace::ChangedSince); `outcome` says what was not done.
std::string PlaceChangedText(std::string_view change, std::string_view outcome);

}  // namespace quarrion
