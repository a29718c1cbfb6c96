#include "ui/frmMain.h"

#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>

#include "engine/CrawlController.h"

namespace quarrion {

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QString::fromUtf8(kProgramName.data(), static_cast<int>(kProgramName.size())));
  splitter_ = new QSplitter(Qt::Horizontal, this);
  leftPages_ = new QTabWidget(splitter_);
  rightPages_ = new QTabWidget(splitter_);
  splitter_->addWidget(leftPages_);
  splitter_->addWidget(rightPages_);
  setCentralWidget(splitter_);
  statusBar();
}

TfrmMain::~TfrmMain() = default;

}  // namespace quarrion
