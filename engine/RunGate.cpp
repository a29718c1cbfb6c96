/*
 * Counts the gate's holds and fires OnOpened when the last one goes. TCommandCheck holds the gate
 * and pins the project when it is made, records the place asked about, and after each dialog
 * checks the pins and the place before an answer is acted on. Every refusal goes to both the
 * status bar and a message box.
 */
#include "engine/RunGate.h"

#include <utility>

#include "engine/CrawlController.h"

namespace quarrion {

TRunGate::THold::THold(TRunGate& gate) : gate_(&gate) {
  ++gate_->holds_;
}

// The moved-from hold gets a null gate, so only one of the two releases the count.
TRunGate::THold::THold(THold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

TRunGate::THold::~THold() {
  if (gate_ != nullptr) gate_->Release();
}

void TRunGate::Release() {
  // Holds that are still open keep the gate shut; OnOpened runs only when the count reaches zero.
  if (--holds_ > 0) return;
  holds_ = 0;
  if (OnOpened) OnOpened();
}

void TRunGate::ProjectChanged() {
  ++project_;
  // project_ starts at 1 and only rises, so a deferredFor_ of 0 never matches and means no run
  // waits.
  deferredFor_ = 0;
}

bool TRunGate::TakeDeferred() {
  if (Held() || !Deferred()) return false;
  // Clearing the mark lets a deferred run be taken only once.
  deferredFor_ = 0;
  return true;
}

std::string RunningRefusalText(std::string_view refusal, std::string_view projectName) {
  return std::string(refusal) + " while the project \"" + std::string(projectName) +
         "\" is downloading. Stop its download, wait until it has stopped, and try again.";
}

std::string ChangedWhileAskingText(std::string_view projectName, std::string_view outcome) {
  return "The project \"" + std::string(projectName) +
         "\" changed while the question was open (a run started or ended), so the answer was not taken: " +
         std::string(outcome) + ". Choose the command again if you still want it.";
}

std::string PlaceChangedText(std::string_view change, std::string_view outcome) {
  return std::string(change) + " So the answer was not taken: " + std::string(outcome) +
         ", and the project file was not written. Choose the command again if you still want it.";
}

// The hold is taken before the pin, so the gate is already shut when the pin is read. The project
// name is kept now, so later texts name the project the command began on.
TCommandCheck::TCommandCheck(TCrawlController& controller, std::string refusal)
    : controller_(controller),
      hold_(controller.Gate().Hold()),
      pin_(controller.Gate().Pin()),
      refusal_(std::move(refusal)),
      projectName_(controller.ProjectOptions.ProjectName) {}

bool TCommandCheck::NoRun() const {
  if (!controller_.RunActive()) return true;
  Refuse(RunningRefusalText(refusal_, controller_.ProjectOptions.ProjectName));
  return false;
}

bool TCommandCheck::AskAbout(std::shared_ptr<const TProjectPlace> place) {
  asked_ = std::move(place);
  std::string why;
  // A null place has nothing to pin and counts as success. On failure asked_ is cleared, so
  // Asked() returns null and the later checks skip the place.
  if (asked_ == nullptr || asked_->Ask(askedPlace_, why)) return true;
  asked_.reset();
  Refuse(why);
  return false;
}

bool TCommandCheck::AnswerStands(std::string_view outcome) const {
  // The gate pins are checked before the place; a run going now refuses the answer even when no
  // state change was counted.
  if (!controller_.Gate().Unchanged(pin_) || controller_.RunActive()) {
    Refuse(ChangedWhileAskingText(projectName_, outcome));
    return false;
  }
  const std::string change = asked_ != nullptr ? asked_->ChangedSince(askedPlace_) : std::string();
  if (change.empty()) return true;
  Refuse(PlaceChangedText(change, outcome));
  return false;
}

bool TCommandCheck::FileStands(std::string_view outcome) const {
  // Only the file is compared, since the folder was removed as asked.
  const std::string change = asked_ != nullptr
                                 ? asked_->ChangedSince(askedPlace_, true, "while its folder was being removed")
                                 : std::string();
  if (change.empty()) return true;
  Refuse(PlaceChangedText(change, outcome));
  return false;
}

bool TCommandCheck::SameProject() const {
  return controller_.Gate().SameProject(pin_);
}

void TCommandCheck::Refuse(const std::string& text) const {
  controller_.View().StatusTextChanged(text);
  controller_.View().ShowMessage(text, std::string(kProgramName), TMessageKind::Warning);
}

}  // namespace quarrion
