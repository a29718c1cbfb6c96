// Asks for the user name and password of a protected site. Set Site, run
// exec(): on 1 (OK) User and Pass hold what was typed; 2 Cancel, 3 Abort All.
#pragma once

#include <QDialog>
#include <string>

class QLineEdit;
class QPushButton;

namespace quarrion {

class TfrmAuthentication : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmAuthentication(QWidget* parent = nullptr);

  std::string Site;
  std::string User;
  std::string Pass;

  int exec() override;
  void reject() override;
  QLineEdit* UserBox() const { return eUser_; }
  QLineEdit* PassBox() const { return ePass_; }
  QPushButton* AbortAllButton() const { return abortAll_; }

 private:
  QLineEdit* eSite_ = nullptr;
  QLineEdit* eUser_ = nullptr;
  QLineEdit* ePass_ = nullptr;
  QPushButton* abortAll_ = nullptr;
};

}  // namespace quarrion
