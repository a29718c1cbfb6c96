// The About box: the program's name and version with link labels that open
// the maker's mail address, web site and news page. "OK" closes.
#pragma once

#include <QDialog>

class QLabel;

namespace quarrion {

class TfrmAbout : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmAbout(QWidget* parent = nullptr);
  // The link label with this tag (1 mail, 2 web site, 4 news page).
  QLabel* Link(int tag) const;
  // The address a link label opens.
  static QString LinkAddress(int tag);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ColourLinks(QLabel* hovered);
};

}  // namespace quarrion
