// The ten-second countdown before an after-run action (close the program,
// hang up, shut down): OK or the end of the count gives 1, Cancel 2.
#pragma once

#include <QDialog>

#include "ui/dialogs/PropertiesModel.h"

class QLabel;
class QTimer;

namespace quarrion {

class TfrmAuto : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmAuto(QWidget* parent = nullptr);

  void SetMode(int32_t mode);
  void SetSeconds(int32_t seconds);
  const TCountdown& Countdown() const { return countdown_; }
  QLabel* TextLabel() const { return text_; }
  QLabel* IconLabel() const { return icon_; }
  QTimer* Timer() const { return timer_; }
  // One second passed (the timer calls it).
  void Tick();
  int exec() override;
  void reject() override;

 private:
  TCountdown countdown_;
  QLabel* icon_ = nullptr;
  QLabel* text_ = nullptr;
  QTimer* timer_ = nullptr;
};

}  // namespace quarrion
