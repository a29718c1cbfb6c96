/*
 * Turns the argument list into a TStartRequest, then turns that request, together with the wizard
 * setting, into the first start-up step.
 */
#include "ui/CommandLine.h"

#include "foundation/AsciiText.h"

namespace quarrion {

TStartRequest ParseCommandLine(const std::vector<std::string>& args) {
  TStartRequest request;
  if (args.empty()) return request;
  // The switch is lower-cased first, so "/ZJX" and "/IE" also match.
  const std::string first = LowerCase(args[0]);
  if (first == "/zjx") {
    request.StartMode = kStartProject;
  } else if (first == "/ie") {
    request.StartMode = kStartUrl;
  } else {
    return request;
  }
  if (args.size() > 1) request.StartParam = args[1];
  // An empty second argument counts as none, and any arguments after it are ignored.
  request.HasStartParam = !request.StartParam.empty();
  return request;
}

TStartAction StartUpAction(const TStartRequest& request, bool showWizard) {
  if (request.HasStartParam) {
    if (request.StartMode == kStartUrl) return TStartAction::NewProject;
    if (request.StartMode == kStartProject) return TStartAction::LoadProject;
  }
  return showWizard ? TStartAction::RunWizard : TStartAction::Nothing;
}

}  // namespace quarrion
