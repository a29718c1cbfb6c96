#include <gtest/gtest.h>

#include <QApplication>
#include <QTabWidget>

#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/frmMain.h"

namespace quarrion {
namespace {

TEST(frmMain, OpensWithTheProgramNameAndTwoPageControls) {
  EnsureTestApp();
  TfrmMain window;
  EXPECT_EQ(window.windowTitle(), QString("Quarrion"));
  ASSERT_NE(window.LeftPages(), nullptr);
  ASSERT_NE(window.RightPages(), nullptr);
}

}  // namespace
}  // namespace quarrion
