/*
 * Tests the outlined label's list of drawing steps and its rendered pixels, then the link label's
 * response to keys, mouse and accessibility. It also tests EnableControlColored, which recolours
 * only edit-like controls by state, and EnablePanelControls, which skips controls that carry a
 * helpContext property when enabling. Each test first makes sure the application exists, because
 * every test creates widgets.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <utility>
#include <vector>

#include "tests/ui/UiTestApp.h"
#include "ui/LeakSuppressions.h"
#include "ui/views/MyLabel.h"

namespace quarrion {
namespace {

TEST(MyLabel, DrawsTheOutlineAtTheEightNeighboursThenTheText) {
  EnsureTestApp();
  TMyLabel label("1,234");
  label.SetTextColor(Qt::white);
  std::vector<std::pair<int, int>> offsets;
  for (const auto& s : label.DrawSteps()) offsets.emplace_back(s.Dx, s.Dy);
  // With only a text colour set, DrawSteps holds a single step.
  EXPECT_EQ(label.DrawSteps().size(), 1u);  // no outline colour: the text alone

  label.SetOutlineColor(Qt::black);
  const auto steps = label.DrawSteps();
  offsets.clear();
  for (const auto& s : steps) offsets.emplace_back(s.Dx, s.Dy);
  // The outline is drawn at the eight neighbouring offsets, going round from the left, and the
  // text comes last at (0, 0), so it lies over the outline.
  const std::vector<std::pair<int, int>> expected = {{-1, 0}, {-1, 1}, {0, 1},   {1, 1}, {1, 0},
                                                     {1, -1}, {0, -1}, {-1, -1}, {0, 0}};
  EXPECT_EQ(offsets, expected);
  EXPECT_EQ(steps.back().Color, QColor(Qt::white));
  EXPECT_EQ(steps.front().Color, QColor(Qt::black));

  // A disabled label draws two steps: first a Light step at (1, 1), then a Dark one.
  label.setEnabled(false);
  const auto disabled = label.DrawSteps();
  ASSERT_EQ(disabled.size(), 2u);
  EXPECT_EQ(std::make_pair(disabled[0].Dx, disabled[0].Dy), std::make_pair(1, 1));
  EXPECT_EQ(disabled[0].Color, label.palette().color(QPalette::Light));
  EXPECT_EQ(disabled[1].Color, label.palette().color(QPalette::Dark));

  // Drawn: both the outline's and the text's colour reach the picture.
  label.setEnabled(true);
  label.SetOutlineColor(QColor(255, 0, 0));
  label.SetTextColor(QColor(0, 0, 255));
  QFont big = label.font();
  big.setPixelSize(24);
  label.setFont(big);
  // A 24-pixel font in a 120 by 40 widget gives enough pixels of both colours for the scan below.
  label.resize(120, 40);
  QImage image(label.size(), QImage::Format_ARGB32);
  image.fill(Qt::white);
  label.render(&image);
  bool red = false, blue = false;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The loose thresholds accept anti-aliased pixels that are mostly red or mostly blue.
      red = red || (c.red() > 200 && c.green() < 60 && c.blue() < 60);
      blue = blue || (c.blue() > 200 && c.red() < 60 && c.green() < 60);
    }
  EXPECT_TRUE(red);
  EXPECT_TRUE(blue);
}

TEST(LinkLabel, TabReachesItEnterSpaceAndAClickFollowItAndItIsAnnouncedAsALink) {
  EnsureTestApp();
  QWidget panel;
  auto* layout = new QHBoxLayout(&panel);
  auto* before = new QPushButton("Before", &panel);
  auto* link = new TLinkLabel("Hide", &panel);
  layout->addWidget(before);
  layout->addWidget(link);
  int followed = 0;
  QObject::connect(link, &TLinkLabel::Activated, [&] { ++followed; });
  ASSERT_TRUE(ShowActive(panel));
  before->setFocus();
  // Tab from the button must move focus to the link, so the link takes keyboard focus.
  QTest::keyClick(before, Qt::Key_Tab);
  ASSERT_TRUE(link->hasFocus());

  struct TCase {
    Qt::Key Key;
    Qt::KeyboardModifiers Modifiers;
    int Follows;
  };
  // Return, keypad Enter and Space each follow the link once; a letter key and Ctrl+Return do not.
  const TCase cases[] = {
      {Qt::Key_Return, Qt::NoModifier, 1},      {Qt::Key_Enter, Qt::KeypadModifier, 1},
      {Qt::Key_Space, Qt::NoModifier, 1},       {Qt::Key_A, Qt::NoModifier, 0},
      {Qt::Key_Return, Qt::ControlModifier, 0},
  };
  for (const TCase& c : cases) {
    // The count is reset for each key, so every case is checked on its own.
    followed = 0;
    QTest::keyClick(link, c.Key, c.Modifiers);
    EXPECT_EQ(followed, c.Follows) << c.Key;
  }
  // A click follows it; a press that leaves the link before its release does not.
  followed = 0;
  QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());
  EXPECT_EQ(followed, 1);
  QTest::mousePress(link, Qt::LeftButton, {}, link->rect().center());
  // The press starts inside the link, but the release at (-5, -5) lands outside it, so the count
  // stays at 1.
  QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(-5, -5));
  EXPECT_EQ(followed, 1);

  // Assistive tools see a focusable Link named by its text, and its press action sends Activated
  // as a click does.
  QAccessibleInterface* announced = QAccessible::queryAccessibleInterface(link);
  ASSERT_NE(announced, nullptr);
  EXPECT_EQ(announced->role(), QAccessible::Link);
  EXPECT_EQ(announced->text(QAccessible::Name), QString("Hide"));
  EXPECT_TRUE(announced->state().focusable);
  QAccessibleActionInterface* actions = announced->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  followed = 0;
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(followed, 1);
}

TEST(EnableControlColored, EditBoxesAndPickersTakeTheColoursOfTheirState) {
  EnsureTestApp();
  const QPalette system = QApplication::palette();
  QLineEdit edit;
  QComboBox combo;
  QDateTimeEdit picker;
  QPushButton button;
  const QPalette buttonBefore = button.palette();
  // Both the disabled and the enabled states are set, so both colour switches are checked.
  for (bool enabled : {false, true}) {
    for (QWidget* w : {static_cast<QWidget*>(&edit), static_cast<QWidget*>(&combo),
                       static_cast<QWidget*>(&picker), static_cast<QWidget*>(&button)})
      EnableControlColored(w, enabled);
    // Edit boxes, combo boxes and date pickers take the system Base colour when enabled and the
    // Button colour when disabled.
    const QColor base = system.color(enabled ? QPalette::Base : QPalette::Button);
    EXPECT_EQ(edit.isEnabled(), enabled);
    EXPECT_EQ(edit.palette().color(QPalette::Base), base);
    EXPECT_EQ(edit.palette().color(QPalette::Text),
              system.color(enabled ? QPalette::WindowText : QPalette::Dark));
    EXPECT_EQ(combo.palette().color(QPalette::Base), base);
    EXPECT_EQ(picker.palette().color(QPalette::Base), base);
    EXPECT_EQ(button.isEnabled(), enabled);
    // The push button still changes its enabled state, but its palette is left untouched.
    EXPECT_EQ(button.palette(), buttonBefore);  // other controls keep their colours
  }
}

TEST(EnablePanelControls, EnablingLeavesControlsWithAHelpContextAlone) {
  EnsureTestApp();
  QWidget panel;
  auto* plain = new QLineEdit(&panel);
  auto* ruled = new QLineEdit(&panel);
  ruled->setProperty("helpContext", 7);
  // Disabling reaches every child, including the one with a helpContext property.
  EnablePanelControls(&panel, false);
  EXPECT_FALSE(panel.isEnabled());
  EXPECT_FALSE(plain->isEnabled());
  EXPECT_FALSE(ruled->isEnabled());
  EnablePanelControls(&panel, true);
  EXPECT_TRUE(panel.isEnabled());
  EXPECT_TRUE(plain->isEnabled());
  // Enabling skips a child that has a helpContext property, so it stays disabled.
  EXPECT_FALSE(ruled->isEnabled());
}

}  // namespace
}  // namespace quarrion
