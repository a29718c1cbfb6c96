// `quarrion-warning TEXT CAPTION`: the browser catcher's warning box, shown by
// a program of its own because the catcher lives inside another process (the
// browser) that has no toolkit of ours. Without a display the text goes to
// standard error instead.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ui/LeakSuppressions.h"

namespace {

// A platform that shows nothing would leave the box waiting for a click that
// cannot come.
bool HaveDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0') {
    const std::string_view name(platform);
    return !name.starts_with("offscreen") && !name.starts_with("minimal");
  }
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quarrion-warning TEXT CAPTION\n");
    return 2;
  }
  if (!HaveDisplay()) {
    std::fprintf(stderr, "%s: %s\n", argv[2], argv[1]);
    return 1;
  }
  // The text and caption are not for the toolkit to read as its options.
  int toolkitArgc = 1;
  QApplication app(toolkitArgc, argv);
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8(argv[2]), QString::fromUtf8(argv[1]),
                  QMessageBox::Ok);
  box.exec();
  return 0;
}
