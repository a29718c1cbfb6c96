// One QApplication per test program, made on first use on the offscreen
// platform, so the window tests run without a display.
#pragma once

#include <QApplication>
#include <cstdlib>

#include "foundation/JX_const.h"

namespace quarrion {

inline QApplication& EnsureTestApp() {
  static int argc = 1;
  static char name[] = "quarrion-test";
  static char* argv[] = {name, nullptr};
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = [] {
    InitDefaults();
    // No wizard at start: the tests drive the window themselves.
    TJXsetting setting = DefaultSetting;
    setting.ShowWizard = false;
    SaveSetting(setting);
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace quarrion
