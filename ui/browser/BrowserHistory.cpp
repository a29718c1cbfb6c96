/*
 * Implements the pane history's position moves and menus, plus two helpers: one for the address
 * list and one for the local copy's start page. Add is the only member here that changes the
 * lists; it reads the public Step and then clears it.
 */
#include "ui/browser/BrowserHistory.h"

#include <algorithm>

#include "engine/JX_project.h"
#include "foundation/JX_utilities.h"
#include "ui/views/ItemCommands.h"

namespace quarrion {

QString TBrowserHistory::AddressAt(int offset) const {
  const int position = index_ + offset;
  if (position < 0 || position >= Count()) return {};
  return addresses_[position];
}

void TBrowserHistory::Add(const QString& address, const QString& title) {
  if (Step != 0) {
    // A page that answered after the history changed under it never points
    // the position outside the list.
    if (!addresses_.isEmpty()) index_ = std::clamp(index_ + Step, 0, Count() - 1);
  } else {
    // index_ is -1 only while the history is empty, so in that case there is nothing to drop.
    if (index_ >= 0) {
      while (Count() - 1 > index_) {
        addresses_.removeLast();
        titles_.removeLast();
      }
    }
    addresses_.append(address);
    titles_.append(title);
    index_ = Count() - 1;
  }
  Step = 0;
}

std::vector<THistoryMenuEntry> TBrowserHistory::BackMenu() const {
  std::vector<THistoryMenuEntry> menu;
  for (int position = index_ - 1; position >= 0; --position)
    menu.push_back({titles_[position].left(kHistoryCaptionLength), position - index_});
  return menu;
}

std::vector<THistoryMenuEntry> TBrowserHistory::ForwardMenu() const {
  std::vector<THistoryMenuEntry> menu;
  for (int position = index_ + 1; position < Count(); ++position)
    menu.push_back({titles_[position].left(kHistoryCaptionLength), position - index_});
  return menu;
}

void MoveAddressToTop(QStringList& list, const QString& address) {
  list.removeAll(address);
  list.prepend(address);
}

std::string ProjectCopyFolder(const TJXprojectOption& project) {
  const std::string fileFolder = FolderOfPath(project.ProjectFile);
  // Falls back to the project folder when the project file has no folder part or the project has
  // no name.
  if (fileFolder.empty() || project.ProjectName.empty()) return ProjectFolderOf(project);
  return AddTrailingBackslash(fileFolder + project.ProjectName);
}

std::string ProjectStartPage(const TJXprojectOption& project) {
  return ProjectCopyFolder(project) + project.LocalUrl;
}

}  // namespace quarrion
