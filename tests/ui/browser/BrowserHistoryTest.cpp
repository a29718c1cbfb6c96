/*
 * Tests for TBrowserHistory and two address helpers. A history holds pages with titles and a
 * current index. Add appends a page when Step is zero and drops any forward pages. When Step is
 * set, Add moves the index instead and then clears Step. The back and forward menus list pages by
 * their offset from the index. MoveAddressToTop keeps an address list most-recent-first, and
 * ProjectStartPage builds a project's local start address.
 */
#include <gtest/gtest.h>

#include "ui/browser/BrowserHistory.h"

namespace quarrion {
namespace {

// Opens each address as a new page, as a completed navigation would.
void Open(TBrowserHistory& history, std::initializer_list<const char*> addresses) {
  for (const char* address : addresses) history.Add(address, QString("Title of ") + address);
}

// A nonzero Step makes Add move by that offset instead of appending, so the address and title are
// not stored.
void Move(TBrowserHistory& history, int step, const QString& address) {
  history.Step = step;
  history.Add(address, "ignored");
}

TEST(BrowserHistory, GoingBackTwiceThenOpeningAPageDropsTheTwoForwardPages) {
  TBrowserHistory history;
  EXPECT_EQ(history.Index(), -1);
  EXPECT_FALSE(history.CanGoBack());
  EXPECT_FALSE(history.CanGoForward());
  Open(history, {"a", "b", "c", "d"});
  EXPECT_EQ(history.Index(), 3);
  Move(history, -1, "c");
  Move(history, -1, "b");
  EXPECT_EQ(history.Index(), 1);
  EXPECT_EQ(history.Count(), 4);  // moving adds nothing
  EXPECT_TRUE(history.CanGoBack());
  EXPECT_TRUE(history.CanGoForward());
  EXPECT_EQ(history.AddressAt(1), "c");
  // AddressAt takes an offset from the current index, and a place outside the history gives an
  // empty string.
  EXPECT_EQ(history.AddressAt(-1), "a");
  EXPECT_EQ(history.AddressAt(-2), "");
  EXPECT_EQ(history.Step, 0);

  // Opening from index 1 discards "c" and "d" before appending.
  Open(history, {"e"});
  EXPECT_EQ(history.Addresses(), (QStringList{"a", "b", "e"}));
  EXPECT_EQ(history.Titles(), (QStringList{"Title of a", "Title of b", "Title of e"}));
  EXPECT_EQ(history.Index(), 2);
  EXPECT_FALSE(history.CanGoForward());

  // A step out of the history (a menu built before a change) stays inside it.
  Move(history, -7, "x");
  // Offsets are clamped, so -7 stops at the first page and 9 at the last.
  EXPECT_EQ(history.Index(), 0);
  Move(history, 9, "x");
  EXPECT_EQ(history.Index(), 2);
}

TEST(BrowserHistory, MenusListTheNearestPageFirstWithItsOffset) {
  TBrowserHistory history;
  const QString longTitle = QString(61, 'x');
  history.Add("a", "A");
  history.Add("b", longTitle);
  history.Add("c", "C");
  history.Add("d", "D");
  history.Add("e", "E");
  // From index 4, a step of -2 lands on "c", leaving two pages on each side.
  history.Step = -2;
  history.Add("c", "");
  const std::vector<THistoryMenuEntry> back = history.BackMenu();
  ASSERT_EQ(back.size(), 2u);
  // A caption is cut to its first 60 characters.
  EXPECT_EQ(back[0].Caption, QString(60, 'x'));
  EXPECT_EQ(back[0].Tag, -1);
  EXPECT_EQ(back[1].Caption, "A");
  EXPECT_EQ(back[1].Tag, -2);
  const std::vector<THistoryMenuEntry> forward = history.ForwardMenu();
  ASSERT_EQ(forward.size(), 2u);
  EXPECT_EQ(forward[0].Caption, "D");
  EXPECT_EQ(forward[0].Tag, 1);
  EXPECT_EQ(forward[1].Caption, "E");
  EXPECT_EQ(forward[1].Tag, 2);
  // Each tag leads to its own page.
  for (const auto& entry : back)
    EXPECT_EQ(history.Titles()[history.Index() + entry.Tag].left(60), entry.Caption);
  for (const auto& entry : forward) EXPECT_EQ(history.Titles()[history.Index() + entry.Tag], entry.Caption);
}

TEST(BrowserHistory, AddressGoesToTheTopOfTheList) {
  struct Case {
    QStringList Before;
    QString Address;
    QStringList After;
  };
  // An address already in the list moves to the front without being duplicated, and a new one is
  // inserted at the front.
  const Case cases[] = {
      {{}, "a", {"a"}},
      {{"a", "b", "c"}, "c", {"c", "a", "b"}},
      {{"a", "b", "c"}, "a", {"a", "b", "c"}},
      {{"a", "b"}, "d", {"d", "a", "b"}},
  };
  for (const Case& c : cases) {
    QStringList list = c.Before;
    MoveAddressToTop(list, c.Address);
    EXPECT_EQ(list, c.After) << c.Address.toStdString();
  }
}

TEST(BrowserHistory, ProjectStartPageFollowsTheProjectFile) {
  TJXprojectOption project;
  project.ProjectName = "Fixture";
  project.RootPath = "/data/mirrors/";
  project.LocalUrl = "127.0.0.1/index.html";
  // Not saved yet: the project folder under its root.
  EXPECT_EQ(ProjectStartPage(project), "/data/mirrors/Fixture/127.0.0.1/index.html");
  // A project moved with its file is found next to the file.
  project.ProjectFile = "/media/usb/Fixture.jxp";
  // Once a project file is set, the start page is built next to that file instead of under
  // RootPath.
  EXPECT_EQ(ProjectStartPage(project), "/media/usb/Fixture/127.0.0.1/index.html");
}

}  // namespace
}  // namespace quarrion
