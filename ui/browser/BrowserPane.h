// The browser pane: a web view with its own back and forward history (the
// view's is not used), the address box, and a tool bar with drop-down history
// menus. It shows the live start page, the local copy and single saved files.
// Saved pages are outside input: the view's profile keeps nothing on disk, a
// local page reads local files only under the open project's folder (where
// they really are, links followed) and reaches no network address by any
// route of its own; a link to the web the person follows there opens as their
// own navigation in a live page. Downloads are refused, and a load that shows
// nothing leaves the page in view named in the address box, with the reason
// in the status bar.
#pragma once

#include <QElapsedTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include "ui/browser/BrowserHistory.h"

class QAction;
class QComboBox;
class QMenu;
class QToolBar;
class QToolButton;
class QWebEngineProfile;
class QWebEngineView;

namespace quarrion {

class TLocalFileGuard;

class TBrowserPane : public QWidget {
  Q_OBJECT

 public:
  explicit TBrowserPane(QWidget* parent = nullptr);
  ~TBrowserPane() override;

  // Shows `address` (a web address or a local path) and records it.
  void Show(const QString& address);
  // The folder of the open project's copy: the only local files any page may
  // load. Set when a project is opened or made, empty (no local files) when
  // none is open; nothing a page or the history does changes it.
  void SetProjectFolder(const QString& folder);
  // That folder's real path ending in '/'; empty when no local file may be loaded.
  QString ProjectFolder() const;
  // Whether `path` really lies in that folder (links followed) and is a file or a folder.
  bool LocalFileAllowed(const QString& path) const;
  // Loads what the address box holds; nothing when it is empty.
  void Navigate();

  void GoBack();
  void GoForward();
  // Moves `offset` places through the history (a history menu's tag).
  void GoTo(int offset);
  void Stop();
  void Refresh();

  // The reason the last load was refused, while it stands (until the next
  // navigation, or until the window shows a status text of its own); shown
  // again when the pointer leaves a link.
  const QString& StandingReason() const { return reason_; }
  void ForgetReason();

  const TBrowserHistory& History() const { return history_; }
  bool Busy() const { return busy_; }
  QString AddressText() const;
  QStringList AddressList() const;
  // The web view and its profile; null until the first page is asked for.
  QWebEngineView* View() const { return view_; }
  QWebEngineProfile* Profile() const { return profile_; }
  // The menu a right-click in the page brings up.
  QMenu* ContextMenu() const { return contextMenu_; }
  QMenu* BackMenu() const { return backMenu_; }
  QMenu* ForwardMenu() const { return forwardMenu_; }

  // The commands, for the window's menu: Go To..., Go Back, Go Forward, Stop, Refresh, Go Home.
  QAction* GotoAction() const { return gotoAction_; }
  QAction* BackAction() const { return backAction_; }
  QAction* ForwardAction() const { return forwardAction_; }
  QAction* StopAction() const { return stopAction_; }
  QAction* RefreshAction() const { return refreshAction_; }
  QAction* HomeAction() const { return homeAction_; }

  // What the address box's text opens: a local path as a file, else as typed.
  static QUrl UrlOf(const QString& text);
  // How an opened page is written in the box and the history: local files as paths.
  static QString AddressOf(const QUrl& url);

 signals:
  // The pane wants to be the page shown.
  void ActivateRequested();
  // The text for the status bar's first panel.
  void StatusTextChanged(const QString& text);
  // A navigation completed (recorded or not).
  void NavigationCompleted(const QString& address);

 protected:
  // Notes the person's clicks and Enter in the view.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateToolBar();
  QWebEngineView* EnsureView();
  QWebEnginePage* PageFor(const QUrl& url);
  bool PageAllows(QWebEnginePage* page, bool saved, const QUrl& url, QWebEnginePage::NavigationType type);
  // Goes to a link the person followed in a saved page.
  void OpenLink(const QUrl& url);
  void ShowContextMenu(const QPoint& position);
  void AskGoto();
  void LoadFinished();
  void LoadFailed(bool errorPage, const QUrl& url, const QString& error);
  void Refuse(const QString& reason);
  // Says why a load is refused or failed, in the status bar, and keeps it standing.
  void Tell(const QString& reason);
  void UrlChanged(const QUrl& url);
  void NavigateComplete(const QString& address);
  void RebuildHistoryMenus();
  void UpdateHistoryActions();
  void SetAddressText(const QString& text);

  TBrowserHistory history_;
  TLocalFileGuard* guard_ = nullptr;
  bool busy_ = false;
  // A load the person asked for has not ended yet.
  bool loading_ = false;
  // The address of the page in view, as last completed.
  QString shown_;
  QString reason_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEngineView* view_ = nullptr;
  QWebEnginePage* savedPage_ = nullptr;
  QWebEnginePage* livePage_ = nullptr;
  QWebEnginePage* shownPage_ = nullptr;
  // The page in view before the pending load put the other one there.
  QWebEnginePage* previousPage_ = nullptr;
  // The person's last click or Enter in the view; spent by the link it follows.
  QElapsedTimer personActivation_;
  QWidget* placeholder_ = nullptr;
  QToolBar* toolBar_ = nullptr;
  QComboBox* urlList_ = nullptr;
  QMenu* contextMenu_ = nullptr;
  QMenu* backMenu_ = nullptr;
  QMenu* forwardMenu_ = nullptr;
  QAction* gotoAction_ = nullptr;
  QAction* backAction_ = nullptr;
  QAction* forwardAction_ = nullptr;
  QAction* stopAction_ = nullptr;
  QAction* refreshAction_ = nullptr;
  QAction* homeAction_ = nullptr;
};

}  // namespace quarrion
