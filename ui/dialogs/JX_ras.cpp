/*
 * Shows dial-up progress while dialer_, built with a reference to this dialog, does the work. The
 * dialer drives the window through SetCaption, SetName, SetStatus, SetResponse, SetCancelEnabled,
 * SetTimerEnabled, Repaint and Close, and gets Cancel clicks, timer ticks and dial events back.
 * The first show of each exec() queues Activate, DialSink gives the dial service a callback that
 * posts its events to the GUI thread, and Close ends the dialog through a queued call.
 */
#include "ui/dialogs/JX_ras.h"

#include <QEventLoop>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/dialogs/DialogParts.h"

namespace quarrion {

TfrmRAS::TfrmRAS(QWidget* parent) : QDialog(parent), dialer_(*this) {
  setObjectName("frmRAS");
  setWindowTitle("Dial-up Connection");
  const TDialogFrame frame = MakeDialogFrame(this);
  QVBoxLayout* outer = frame.Body;
  panel1_ = new QFrame(this);
  panel1_->setObjectName("Panel1");
  panel1_->setFrameShape(QFrame::StyledPanel);
  outer->addWidget(panel1_);
  auto* row = new QHBoxLayout(panel1_);
  image1_ = new QLabel(panel1_);
  image1_->setObjectName("Image1");
  image1_->setAccessibleName("Dial-up");
  const QIcon icon = QIcon::fromTheme("network-modem", style()->standardIcon(QStyle::SP_DriveNetIcon));
  image1_->setPixmap(icon.pixmap(32, 32));
  image1_->setAlignment(Qt::AlignTop);
  row->addWidget(image1_);
  auto* texts = new QVBoxLayout;
  row->addLayout(texts, 1);
  auto label = [this, texts](const char* name) {
    auto* l = new QLabel(panel1_);
    l->setObjectName(name);
    texts->addWidget(l);
    return l;
  };
  lName_ = label("lName");
  lStatus_ = label("lStatus");
  lResponse_ = label("lResponse");
  lResponse_->setWordWrap(true);
  // Room for two lines, so a wrapped response has space without the panel growing.
  lResponse_->setMinimumHeight(2 * fontMetrics().height());
  lResponse_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  texts->addStretch(1);
  panel1_->setMinimumWidth(340);

  QHBoxLayout* buttons = frame.Buttons;
  buttons->addStretch(1);
  bCancel_ = new QPushButton("Cancel", this);
  bCancel_->setObjectName("bCancel");
  // Not auto-default, so pressing Enter does not cancel the dial.
  bCancel_->setAutoDefault(false);
  buttons->addWidget(bCancel_);
  connect(bCancel_, &QPushButton::clicked, this, [this] { dialer_.CancelClick(); });

  timer1_ = new QTimer(this);
  timer1_->setObjectName("Timer1");
  timer1_->setInterval(1000);
  connect(timer1_, &QTimer::timeout, this, [this] { dialer_.TimerTick(); });

  // Create runs last, once every widget the dialer reaches through the setters exists.
  dialer_.Create();
}

TfrmRAS::~TfrmRAS() = default;

int TfrmRAS::exec() {
  // Reset so each run dials again on its first show.
  activated_ = false;
  return QDialog::exec();
}

void TfrmRAS::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // showEvent comes on every show, so the flag keeps Activate to once per exec().
  if (activated_) return;
  activated_ = true;
  // Dial once the window is up and painted, not inside the show.
  QMetaObject::invokeMethod(
      this, [this] { dialer_.Activate(); }, Qt::QueuedConnection);
}

void TfrmRAS::reject() {
  // Escape and the close button act as Cancel only while it is enabled; otherwise they are ignored
  // and the dialog stays open.
  if (bCancel_->isEnabled()) bCancel_->click();
}

void TfrmRAS::SetCaption(const std::string& text) {
  setWindowTitle(QStr(text));
}

void TfrmRAS::SetName(const std::string& text) {
  lName_->setText(QStr(text));
}

void TfrmRAS::SetStatus(const std::string& text) {
  lStatus_->setText(QStr(text));
}

void TfrmRAS::SetResponse(const std::string& text) {
  lResponse_->setText(QStr(text));
}

void TfrmRAS::SetCancelEnabled(bool enabled) {
  bCancel_->setEnabled(enabled);
}

void TfrmRAS::SetTimerEnabled(bool enabled) {
  if (enabled)
    timer1_->start();
  else
    timer1_->stop();
}

void TfrmRAS::Repaint() {
  repaint();
}

void TfrmRAS::Close(int32_t result) {
  // The result is set at once, so result() already holds it before the queued done() runs.
  setResult(result);
  // Closed once control is back in the dialog's loop.
  QPointer<TfrmRAS> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, result] {
        if (self) self->done(result);
      },
      Qt::QueuedConnection);
}

TRasDialSink TfrmRAS::DialSink() {
  // Runs on the service's thread: it only queues the event for this dialog.
  // Qt drops what is queued for a dialog that is gone, and the machine
  // ignores what arrives once it is closing.
  return [this](uint32_t state, uint32_t error) {
    QMetaObject::invokeMethod(
        this, [this, state, error] { dialer_.DialEvent(state, error); }, Qt::QueuedConnection);
  };
}

// Waits ms milliseconds in a nested event loop, so queued events and paints keep being handled
// meanwhile; the single-shot timer is tied to the loop and goes with it.
void WaitOnQtLoop(uint32_t ms) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(ms), &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace quarrion
