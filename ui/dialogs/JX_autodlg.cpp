/*
 * Shows an icon and a countdown message for a pending after-run action, driven by a TCountdown
 * that holds the mode and the remaining seconds. SetMode and SetSeconds each rebuild that
 * countdown, keeping the other half, and refresh the text. exec() starts a one-second timer whose
 * Tick advances the count and closes with the OK code once the count is due; the timer is stopped
 * however the dialog ends.
 */
#include "ui/dialogs/JX_autodlg.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/CrawlController.h"
#include "engine/ICrawlView.h"
#include "ui/dialogs/DialogParts.h"

// The pictures live in this library: naming them here links them in.
static void LoadDialogIcons() {
  // Q_INIT_RESOURCE has to be used outside any namespace, which is why this helper sits above the
  // quarrion namespace.
  Q_INIT_RESOURCE(dialog_icons);
}

namespace quarrion {

TfrmAuto::TfrmAuto(QWidget* parent) : QDialog(parent) {
  LoadDialogIcons();
  const TDialogFrame frame = MakeDialogFrame(this);
  QVBoxLayout* outer = frame.Body;
  auto* top = new QHBoxLayout;
  outer->addLayout(top);
  icon_ = new QLabel(this);
  text_ = new QLabel(this);
  text_->setMinimumWidth(300);
  top->addWidget(icon_);
  top->addWidget(text_, 1);
  QHBoxLayout* buttons = frame.Buttons;
  connect(AddDialogButtons(this, buttons), &QPushButton::clicked, this, [this] { done(kResultOk); });
  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &TfrmAuto::Tick);
  // countdown_ is already default-constructed here, so its Seconds() supplies the count for this
  // first mode.
  SetMode(0);
}

void TfrmAuto::SetMode(int32_t mode) {
  countdown_ = TCountdown(mode, countdown_.Seconds());
  static const char* const kIcons[] = {"application-exit", "network-offline", "system-shutdown"};
  // Our own pictures where the desktop has no icon theme to offer.
  static const char* const kOwnIcons[] = {":/dialogs/icons/close-program.png", ":/dialogs/icons/hang-up.png",
                                          ":/dialogs/icons/shut-down.png"};
  // Modes 0 to 2 take a theme icon with the bundled picture as fallback; any other mode, such as
  // 5, gets the standard question icon and never indexes the arrays.
  const QIcon icon = mode >= 0 && mode <= 2 ? QIcon::fromTheme(kIcons[mode], QIcon(kOwnIcons[mode]))
                                            : style()->standardIcon(QStyle::SP_MessageBoxQuestion);
  icon_->setPixmap(icon.pixmap(32, 32));
  text_->setText(QStr(countdown_.Text()));
}

void TfrmAuto::SetSeconds(int32_t seconds) {
  countdown_ = TCountdown(countdown_.Mode(), seconds);
  text_->setText(QStr(countdown_.Text()));
}

void TfrmAuto::Tick() {
  const bool due = countdown_.Tick();
  text_->setText(QStr(countdown_.Text()));
  // The timer stops before done() so no further tick reaches a closing dialog.
  if (due) {
    timer_->stop();
    done(kResultOk);
  }
}

int TfrmAuto::exec() {
  setWindowTitle(QStr(std::string(kProgramName)));
  text_->setText(QStr(countdown_.Text()));
  timer_->start();
  const int result = QDialog::exec();
  // OK and Cancel close without touching the timer, so it is stopped here for every way out.
  timer_->stop();
  return result;
}

void TfrmAuto::reject() {
  done(kResultCancel);
}

}  // namespace quarrion
