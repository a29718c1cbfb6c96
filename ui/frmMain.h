// The main window: menus, tool bar, the two page controls of the project
// views, the status bar, the start-up sequence and the window layout kept
// between runs. It owns the crawl controller and is its view.
#pragma once

#include <QMainWindow>

class QSplitter;
class QTabWidget;

namespace quarrion {

class TfrmMain : public QMainWindow {
  Q_OBJECT

 public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  QTabWidget* LeftPages() const { return leftPages_; }
  QTabWidget* RightPages() const { return rightPages_; }

 private:
  QSplitter* splitter_ = nullptr;
  QTabWidget* leftPages_ = nullptr;
  QTabWidget* rightPages_ = nullptr;
};

}  // namespace quarrion
