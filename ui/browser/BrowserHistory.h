// The browser pane's own history, kept apart from the web view's: the pages
// in the order they were opened with their titles, the current position, the
// move a pending navigation makes, whether the next completed navigation is
// recorded, and the address box's list of addresses. No widget here; the
// pane applies the results.
#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "foundation/JX_types.h"

namespace quarrion {

// Longest title a history menu shows.
inline constexpr int kHistoryCaptionLength = 60;

struct THistoryMenuEntry {
  QString Caption;
  // Offset from the current page: negative in the Back menu, positive in the Forward menu.
  int Tag = 0;
};

class TBrowserHistory {
 public:
  const QStringList& Addresses() const { return addresses_; }
  const QStringList& Titles() const { return titles_; }
  int Index() const { return index_; }
  int Count() const { return static_cast<int>(addresses_.size()); }

  // The move the pending navigation makes: -1 back, +1 forward, a menu's tag,
  // 0 for a new page.
  int Step = 0;
  // The next completed navigation is recorded.
  bool Record = false;

  bool CanGoBack() const { return !addresses_.isEmpty() && index_ > 0; }
  bool CanGoForward() const { return index_ < Count() - 1; }
  // The address `offset` places from the current page; "" outside the history.
  QString AddressAt(int offset) const;

  // A completed navigation: with a pending step the position moves by it
  // (kept inside the history); else the pages after the current one are
  // dropped and the address is added with its title. The step is spent.
  void Add(const QString& address, const QString& title);

  // Back menu: the pages before the current one, nearest first; Forward menu:
  // those after it, nearest first. Captions are titles cut to 60 characters.
  std::vector<THistoryMenuEntry> BackMenu() const;
  std::vector<THistoryMenuEntry> ForwardMenu() const;

 private:
  QStringList addresses_;
  QStringList titles_;
  int index_ = -1;
};

// Puts `address` at the top of the address box's list, moved there when it is in it already.
void MoveAddressToTop(QStringList& list, const QString& address);

// The local copy's start page: the project file's folder, the project name and
// the start page below it (the project folder itself when the project has no file yet).
std::string ProjectStartPage(const TJXprojectOption& project);
// The folder of the local copy that start page lies in.
std::string ProjectCopyFolder(const TJXprojectOption& project);

}  // namespace quarrion
