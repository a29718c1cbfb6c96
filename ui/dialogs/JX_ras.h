// The dial-up dialog: dials a phone-book entry with redials and a countdown
// between attempts, and shows what the service reports. Its logic is the
// engine's dial state machine; this window shows it, ticks its timer and
// brings the service's notifications from the service's thread into Qt's
// loop. exec() gives 1 when connected (or already connected), 7 otherwise.
#pragma once

#include <QDialog>

#include "engine/DialUp.h"

class QFrame;
class QLabel;
class QPushButton;
class QTimer;

namespace quarrion {

class TfrmRAS : public QDialog, public IRasDialView {
  Q_OBJECT

 public:
  explicit TfrmRAS(QWidget* parent = nullptr);
  ~TfrmRAS() override;

  // Set EntryName, UserName, Password, RedialCount and RedialDelay here
  // before exec().
  TRasDialer& Dialer() { return dialer_; }

  QLabel* NameLabel() const { return lName_; }
  QLabel* StatusLabel() const { return lStatus_; }
  QLabel* ResponseLabel() const { return lResponse_; }
  QPushButton* CancelButton() const { return bCancel_; }
  QTimer* Timer() const { return timer1_; }

  int exec() override;
  // Esc and the window's close box act as Cancel.
  void reject() override;

  // IRasDialView.
  void SetCaption(const std::string& text) override;
  void SetName(const std::string& text) override;
  void SetStatus(const std::string& text) override;
  void SetResponse(const std::string& text) override;
  void SetCancelEnabled(bool enabled) override;
  void SetTimerEnabled(bool enabled) override;
  void Repaint() override;
  void Close(int32_t result) override;
  TRasDialSink DialSink() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TRasDialer dialer_;
  QFrame* panel1_ = nullptr;
  QLabel* image1_ = nullptr;
  QLabel* lName_ = nullptr;
  QLabel* lStatus_ = nullptr;
  QLabel* lResponse_ = nullptr;
  QPushButton* bCancel_ = nullptr;
  QTimer* timer1_ = nullptr;
  bool activated_ = false;
};

// Waits on Qt's loop for `ms` milliseconds: the window keeps painting and
// answering while the dial-up functions let a line settle.
void WaitOnQtLoop(uint32_t ms);

}  // namespace quarrion
