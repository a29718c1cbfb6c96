// One QApplication per test program, made on first use on the offscreen
// platform, so the window tests run without a display.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <functional>
#include <memory>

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

// Runs Qt's loop (and with it the engine's queue) until `done` holds.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Shows `window` and makes it the active one, so keys typed reach it.
inline bool ShowActive(QWidget& window) {
  window.show();
  QApplication::setActiveWindow(&window);
  const QPointer<QWidget> shown(&window);
  return WaitFor([&] { return shown && shown->isActiveWindow(); }, 5000);
}

// Once a modal dialog of type T is up (polled, with a deadline), `answer`
// works it and closes it; a dialog the answer left open (a failed check
// inside it) is cancelled. The flag says whether the dialog came up.
template <typename T>
std::shared_ptr<bool> WhenShown(std::function<void(T*)> answer) {
  auto done = std::make_shared<bool>(false);
  auto* timer = new QTimer;
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(timer, &QTimer::timeout, [timer, answer, done, started] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      *done = true;
      QPointer<T> guard(dialog);
      answer(dialog);
      if (guard && guard->isVisible()) guard->reject();
    } else if (started->elapsed() > 20000) {
      timer->stop();
      timer->deleteLater();
      if (QWidget* other = QApplication::activeModalWidget()) other->close();
    }
  });
  timer->start(10);
  return done;
}

}  // namespace quarrion
