// Read-only properties of one download item or of the project; "OK" closes.
#pragma once

#include <QDialog>

#include "foundation/JX_types.h"

class QLineEdit;

namespace quarrion {

class TfrmItemProp : public QDialog {
  Q_OBJECT

 public:
  static TfrmItemProp* CreateForItem(QWidget* owner, const TDownload& item);
  static TfrmItemProp* CreateForProject(QWidget* owner, const TJXprojectOption& project);

  // 1 item, 0 project.
  int Mode() const { return mode_; }
  // The box with this label ("Title:", "Project Name:", ...), or null.
  QLineEdit* Box(const QString& label) const;
  void reject() override;

 private:
  TfrmItemProp(QWidget* owner, int mode);
  void Fill(const std::vector<std::pair<std::string, std::string>>& rows);

  int mode_;
};

}  // namespace quarrion
