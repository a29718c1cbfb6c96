/*
 * Shows label/value rows as read-only line edits in a form, for either a download item or the
 * project. The private constructor only stores the mode and sets the title. Each factory picks the
 * mode, gets its rows from ItemPropertyRows or ProjectPropertyRows and calls Fill once, which
 * builds the whole layout. Each box is named after its label, which is how Box() finds it later.
 */
#include "ui/dialogs/JX_itemprop.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/ICrawlView.h"
#include "ui/dialogs/DialogParts.h"
#include "ui/dialogs/PropertiesModel.h"

namespace quarrion {

TfrmItemProp::TfrmItemProp(QWidget* owner, int mode) : QDialog(owner), mode_(mode) {
  setWindowTitle(mode == 1 ? "Item Properties" : "Project Properties");
}

TfrmItemProp* TfrmItemProp::CreateForItem(QWidget* owner, const TDownload& item) {
  auto* form = new TfrmItemProp(owner, 1);
  form->Fill(ItemPropertyRows(item));
  return form;
}

TfrmItemProp* TfrmItemProp::CreateForProject(QWidget* owner, const TJXprojectOption& project) {
  auto* form = new TfrmItemProp(owner, 0);
  form->Fill(ProjectPropertyRows(project));
  return form;
}

void TfrmItemProp::Fill(const std::vector<std::pair<std::string, std::string>>& rows) {
  const TDialogFrame frame = MakeDialogFrame(this);
  QVBoxLayout* outer = frame.Body;
  auto* form = new QFormLayout;
  outer->addLayout(form);
  // The label is also the box's object name; if two rows share a label, which of them Box()
  // returns is not defined.
  for (const auto& [label, text] : rows) {
    auto* box = new QLineEdit(QStr(text), this);
    box->setReadOnly(true);
    box->setAccessibleName(QStr(label));
    box->setObjectName(QStr(label));
    box->setMinimumWidth(360);
    // Cursor at 0 so a long value shows its start rather than its end.
    box->setCursorPosition(0);
    form->addRow(QStr(label), box);
  }
  QHBoxLayout* buttons = frame.Buttons;
  QPushButton* ok = AddDialogButtons(this, buttons, QString());
  connect(ok, &QPushButton::clicked, this, [this] { done(kResultOk); });
  // Focus starts on OK rather than on the first read-only box.
  ok->setFocus();
}

QLineEdit* TfrmItemProp::Box(const QString& label) const {
  return findChild<QLineEdit*>(label);
}

void TfrmItemProp::reject() {
  done(kResultCancel);
}

}  // namespace quarrion
