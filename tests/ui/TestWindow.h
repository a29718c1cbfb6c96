// The main window for tests: its message boxes are answered at once and
// recorded instead of waiting for a person.
#pragma once

#include <string>
#include <vector>

#include "ui/frmMain.h"

namespace quarrion {

class TTestWindow : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;
  std::vector<std::string> Messages;
  int32_t ShowMessage(const std::string& text, const std::string&, TMessageKind) override {
    Messages.push_back(text);
    return kResultOk;
  }
};

}  // namespace quarrion
