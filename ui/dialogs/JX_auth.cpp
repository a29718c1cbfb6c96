/*
 * Builds the login prompt: a read-only site box, a user box, a masked password box, the shared OK
 * button and a hidden Abort All button. exec() copies Site, User and Pass into the boxes before
 * running, so callers set those fields first. Only OK copies the typed text back into User and
 * Pass, and each way of closing ends with its own result code.
 */
#include "ui/dialogs/JX_auth.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/ICrawlView.h"
#include "ui/dialogs/DialogParts.h"

namespace quarrion {

TfrmAuthentication::TfrmAuthentication(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Authentication");
  const TDialogFrame frame = MakeDialogFrame(this);
  QVBoxLayout* outer = frame.Body;
  outer->addWidget(new QLabel("Enter username and password for this site.", this));
  auto* form = new QFormLayout;
  outer->addLayout(form);
  eSite_ = new QLineEdit(this);
  eSite_->setReadOnly(true);
  eSite_->setAccessibleName("Site:");
  eUser_ = new QLineEdit(this);
  eUser_->setAccessibleName("Username:");
  ePass_ = new QLineEdit(this);
  ePass_->setAccessibleName("Password:");
  ePass_->setEchoMode(QLineEdit::Password);
  form->addRow("Site:", eSite_);
  form->addRow("Username:", eUser_);
  form->addRow("Password:", ePass_);
  QHBoxLayout* buttons = frame.Buttons;
  QPushButton* ok = AddDialogButtons(this, buttons);
  // The values are stored before done() so the caller can read them once exec() returns; Cancel
  // and Abort All leave User and Pass as the caller set them.
  connect(ok, &QPushButton::clicked, this, [this] {
    User = StdStr(eUser_->text());
    Pass = StdStr(ePass_->text());
    done(kResultOk);
  });
  // Nothing in this file shows the button; it is reachable through AbortAllButton().
  abortAll_ = new QPushButton("Abort All", this);
  abortAll_->hide();
  buttons->addWidget(abortAll_);
  connect(abortAll_, &QPushButton::clicked, this, [this] { done(kResultAbortAll); });
  setMinimumWidth(380);
}

int TfrmAuthentication::exec() {
  eSite_->setText(QStr(Site));
  eUser_->setText(QStr(User));
  ePass_->setText(QStr(Pass));
  // Focus goes to the user box on every run, since the site box above it is read-only.
  eUser_->setFocus();
  return QDialog::exec();
}

// Escape and the window's close button come here, so they yield the cancel code rather than
// QDialog's own rejected value.
void TfrmAuthentication::reject() {
  done(kResultCancel);
}

}  // namespace quarrion
