// The main window for tests: its message boxes are answered at once and
// recorded instead of waiting for a person.
#pragma once

#include <string>
#include <vector>

#include "engine/ProjectCommands.h"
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

// Makes the window's open project a new one named `name` in `folder` for
// `url`, as File > New with those entries would; false when it was not made.
inline bool CreateTestProject(TfrmMain& window, const std::string& name, const std::string& folder,
                              const std::string& url) {
  TJXprojectOption project = NewProjectOptions(window.Controller());
  project.ProjectName = name;
  project.RootPath = folder;
  project.Url = url;
  return CreateProject(window.Session(), project);
}

}  // namespace quarrion
