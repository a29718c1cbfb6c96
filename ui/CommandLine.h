// The program's command line and what the first idle moment after the window
// is shown does with it: "/zjx FILE" opens a project, "/ie ADDRESS" starts a
// new one from an address the browser handed over; anything else is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarrion {

inline constexpr int32_t kStartNone = 0;
inline constexpr int32_t kStartUrl = 1;      // "/ie"
inline constexpr int32_t kStartProject = 2;  // "/zjx"

struct TStartRequest {
  int32_t StartMode = kStartNone;
  std::string StartParam;
  bool HasStartParam = false;
};

// `args` are the arguments after the program name.
TStartRequest ParseCommandLine(const std::vector<std::string>& args);

enum class TStartAction { Nothing, NewProject, LoadProject, RunWizard };

// The start-up dispatch: a switch without its argument counts as no switch.
TStartAction StartUpAction(const TStartRequest& request, bool showWizard);

}  // namespace quarrion
