// The schedule editor: once, daily or weekly, with the next run shown as it
// is chosen. SetSchedule() fills it; after exec() returns 1 (OK) the caller
// copies Schedule() back; 2 is Cancel.
#pragma once

#include <QDialog>
#include <array>

#include "ui/dialogs/ScheduleModel.h"

class QCheckBox;
class QDateEdit;
class QLabel;
class QRadioButton;
class QTimeEdit;
class QWidget;

namespace quarrion {

class TfrmSchedule : public QDialog {
  Q_OBJECT

 public:
  // `clock` gives "now" (the system's local time when left empty).
  explicit TfrmSchedule(QWidget* parent = nullptr, TClock clock = {});

  void SetSchedule(const TProjectSchedule& schedule);
  const TProjectSchedule& Schedule() const { return editor_.Schedule(); }
  TScheduleEditor& Editor() { return editor_; }
  void reject() override;

  QRadioButton* KindButton(int kind) const { return kinds_[static_cast<std::size_t>(kind - 1)]; }
  QCheckBox* DayBox(int isoDay) const { return days_[static_cast<std::size_t>(isoDay - 1)]; }
  QLabel* RunLabel() const { return lRun_; }
  QLabel* NextLabel() const { return lNext_; }

 private:
  void ShowEditor();
  void Accept();

  TScheduleEditor editor_;
  bool showing_ = false;
  std::array<QRadioButton*, 3> kinds_{};
  std::array<QWidget*, 3> panels_{};
  std::array<QCheckBox*, 7> days_{};
  QDateEdit* dt1_1_ = nullptr;
  QTimeEdit* dt1_2_ = nullptr;
  QTimeEdit* dt2_ = nullptr;
  QTimeEdit* dt3_ = nullptr;
  QLabel* lRun_ = nullptr;
  QLabel* lNext_ = nullptr;
};

}  // namespace quarrion
