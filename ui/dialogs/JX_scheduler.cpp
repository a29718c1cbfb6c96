/*
 * Shows and edits a project schedule through a TScheduleEditor that holds all the state. Each
 * radio button, day box and date or time edit pushes its change into the editor, and then
 * ShowEditor() copies the editor's whole state back into every control and the two labels. The
 * showing_ flag is raised during that copy so the change signals that setDate and setTime fire do
 * not write back into the editor. OK goes through the editor's Accept(), which can refuse; Cancel,
 * Esc and the close box end with kResultCancel.
 */
#include "ui/dialogs/JX_scheduler.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "engine/ICrawlView.h"
#include "foundation/JX_utilities.h"
#include "platform/DateTime.h"
#include "ui/dialogs/DialogParts.h"

namespace quarrion {
namespace {

QTime TimeOf(TDateTime value) {
  return ToQDateTime(value).time();
}
// Only the clock time reaches the editor; the QTime's milliseconds are dropped.
TDateTime FromTime(const QTime& t) {
  return platform::EncodeTime(t.hour(), t.minute(), t.second());
}

}  // namespace

TfrmSchedule::TfrmSchedule(QWidget* parent, TClock clock)
    : QDialog(parent), editor_(clock ? std::move(clock) : TClock(&platform::Now)) {
  setWindowTitle("Schedule");
  const TDialogFrame frame = MakeDialogFrame(this);
  QVBoxLayout* outer = frame.Body;
  auto* grid = new QGridLayout;
  outer->addLayout(grid);
  static const char* const kCaptions[] = {"At", "Daily at", "Weekly at"};
  for (int k = 0; k < 3; ++k) {
    kinds_[k] = new QRadioButton(kCaptions[k], this);
    // Kinds are 1-based (1 once, 2 daily, 3 weekly), matching the editor's ActiveKind() and
    // KindButton().
    kinds_[k]->setProperty("tag", k + 1);
    panels_[k] = new QWidget(this);
    grid->addWidget(kinds_[k], k, 0, Qt::AlignTop);
    grid->addWidget(panels_[k], k, 1);
    // clicked fires only on user clicks, not on the setChecked calls in ShowEditor, so this
    // handler needs no showing_ guard.
    connect(kinds_[k], &QRadioButton::clicked, this, [this, k] {
      editor_.ChooseKind(k + 1);
      ShowEditor();
    });
  }
  const auto timeEdit = [](QWidget* parent, const QString& name) {
    auto* edit = new QTimeEdit(parent);
    edit->setDisplayFormat("h:mm AP");
    edit->setAccessibleName(name);
    return edit;
  };
  {
    auto* row = new QHBoxLayout(panels_[0]);
    row->setContentsMargins(0, 0, 0, 0);
    dt1_1_ = new QDateEdit(panels_[0]);
    dt1_1_->setDisplayFormat(QStr(ShortDateFormatSingle()));
    dt1_1_->setAccessibleName("At date");
    dt1_2_ = timeEdit(panels_[0], "At time");
    row->addWidget(dt1_1_);
    row->addWidget(dt1_2_);
    row->addStretch(1);
  }
  {
    auto* row = new QHBoxLayout(panels_[1]);
    row->setContentsMargins(0, 0, 0, 0);
    dt2_ = timeEdit(panels_[1], "Daily at");
    row->addWidget(dt2_);
    row->addStretch(1);
  }
  {
    auto* column = new QVBoxLayout(panels_[2]);
    column->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    dt3_ = timeEdit(panels_[2], "Weekly at");
    top->addWidget(dt3_);
    top->addWidget(new QLabel("on", panels_[2]));
    top->addStretch(1);
    column->addLayout(top);
    auto* dayRow = new QHBoxLayout;
    for (int d = 0; d < 7; ++d) {
      days_[d] = new QCheckBox(kScheduleDayNames[d], panels_[2]);
      dayRow->addWidget(days_[d]);
      // Day boxes go to the editor numbered 1 to 7, the same numbering DayBox() takes.
      connect(days_[d], &QCheckBox::clicked, this, [this, d](bool checked) {
        editor_.SetDay(d + 1, checked);
        ShowEditor();
      });
    }
    column->addLayout(dayRow);
  }
  connect(dt1_1_, &QDateEdit::dateChanged, this, [this](const QDate& date) {
    // Ignores the dateChanged that ShowEditor's own setDate triggers; without this the editor
    // would be rewritten mid-refresh.
    if (showing_) return;
    editor_.SetOnceDate(platform::EncodeDate(date.year(), date.month(), date.day()));
    ShowEditor();
  });
  // Binds each time edit to one editor setter through a member pointer, so all three share one
  // guarded handler.
  const auto onTime = [this](QTimeEdit* edit, void (TScheduleEditor::*set)(TDateTime)) {
    connect(edit, &QTimeEdit::timeChanged, this, [this, set](const QTime& time) {
      if (showing_) return;
      (editor_.*set)(FromTime(time));
      ShowEditor();
    });
  };
  onTime(dt1_2_, &TScheduleEditor::SetOnceTime);
  onTime(dt2_, &TScheduleEditor::SetDailyTime);
  onTime(dt3_, &TScheduleEditor::SetWeeklyTime);

  lRun_ = new QLabel(this);
  lNext_ = new QLabel(this);
  outer->addWidget(lRun_);
  outer->addWidget(lNext_);
  QHBoxLayout* buttons = frame.Buttons;
  // The button is routed to Accept() rather than straight to done(), so the editor can refuse the
  // schedule.
  connect(AddDialogButtons(this, buttons), &QPushButton::clicked, this, &TfrmSchedule::Accept);
  // Fills the controls once so they match the editor's initial state even if SetSchedule() is
  // never called.
  ShowEditor();
}

void TfrmSchedule::SetSchedule(const TProjectSchedule& schedule) {
  editor_.SetSchedule(schedule);
  ShowEditor();
}

void TfrmSchedule::ShowEditor() {
  showing_ = true;
  const int kind = editor_.ActiveKind();
  for (int k = 0; k < 3; ++k) {
    kinds_[k]->setChecked(kind == k + 1);
    // Only the chosen kind's panel can be edited; the others keep their values, greyed.
    panels_[k]->setEnabled(kind == k + 1);
  }
  dt1_1_->setDate(ToQDateTime(editor_.OnceDate()).date());
  dt1_2_->setTime(TimeOf(editor_.OnceTime()));
  dt2_->setTime(TimeOf(editor_.DailyTime()));
  dt3_->setTime(TimeOf(editor_.WeeklyTime()));
  for (int d = 0; d < 7; ++d) days_[d]->setChecked(editor_.Day(d + 1));
  lRun_->setText(QStr(editor_.RunText()));
  lNext_->setText(QStr(editor_.NextText()));
  showing_ = false;
}

void TfrmSchedule::Accept() {
  // A refused schedule shows kScheduleNoDay and leaves the dialog open.
  if (!editor_.Accept()) {
    QMessageBox::critical(this, "Schedule", kScheduleNoDay);
    return;
  }
  done(kResultOk);
}

void TfrmSchedule::reject() {
  done(kResultCancel);
}

}  // namespace quarrion
