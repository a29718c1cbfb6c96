#include "ui/browser/BrowserPane.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QOpenGLContext>
#include <QQuickWidget>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <functional>
#include <mutex>

namespace quarrion {

namespace {

QString FolderWithSlash(const QString& folder) {
  return folder.endsWith('/') ? folder : folder + '/';
}

// The real path of the folder `folder` (a full path): every link on the way
// followed. A folder not made yet (a new project's copy) is its nearest
// existing parent's real path with the rest of its names after it: nothing
// below a name that is missing now can be reached through a link there later,
// since a file's real path never passes through a link. Empty when the rest
// steps back up a level, which nothing can resolve.
QString RealFolder(const QString& folder) {
  QString existing = folder;
  QStringList missing;
  for (;;) {
    const QString real = QFileInfo(existing).canonicalFilePath();
    if (!real.isEmpty()) {
      if (!QFileInfo(real).isDir()) return {};
      QString path = real;
      for (const QString& name : missing) {
        if (name == "..") return {};
        if (name.isEmpty() || name == ".") continue;
        path = FolderWithSlash(path) + name;
      }
      return path;
    }
    const qsizetype slash = existing.lastIndexOf('/');
    if (slash <= 0) return {};
    missing.prepend(existing.mid(slash + 1));
    existing.truncate(slash);
  }
}

}  // namespace

// What a page may load. Local files: only those under the open project's
// folder, so a saved page still shows its own pictures and follows its links
// but never reads the rest of the disk. The network: nothing a saved page asks
// for, in any way (its frames, requests, sockets, pings, prefetches and
// forms), since whatever it sent would carry what it read; the live pages the
// person opens browse as usual.
class TLocalFileGuard : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

  // The folder is resolved here, once: a link the folder itself is stands for
  // its target, and nothing a page does later moves it.
  void SetRoot(const QString& folder) {
    // Only a full path names a folder; anything else opens no local file at all.
    const QString real = QDir::isAbsolutePath(folder) ? RealFolder(folder) : QString();
    const QString root = real.isEmpty() ? QString() : FolderWithSlash(real);
    std::lock_guard lock(mutex_);
    root_ = root;
  }
  QString Root() const {
    std::lock_guard lock(mutex_);
    return root_;
  }
  // Judged by where the file really is: a link inside the folder that leads
  // out of it (to /etc, say) opens nothing, one that stays inside still does.
  // The path is resolved as the engine opens it, so ".." after a link steps
  // up from the link's target, as the file system does. A file that does not
  // exist has no real path and is refused (it would not load anyway), and so
  // is anything but a file or a folder: reading a pipe or a device a copy
  // from elsewhere holds would never end.
  bool Allows(const QString& path) const {
    if (!QDir::isAbsolutePath(path)) return false;
    const QFileInfo real(QFileInfo(path).canonicalFilePath());
    return !real.filePath().isEmpty() && (real.isFile() || real.isDir()) && Inside(real.filePath());
  }
  // Why a page at `path` the guard refused is not shown, for the status bar:
  // a path that leads nowhere, one that leads out of the folder, or one
  // inside it that is a pipe, a device or a socket, which a page never reads.
  QString RefusalOf(const QString& path) const {
    const QFileInfo real(QFileInfo(path).canonicalFilePath());
    if (real.filePath().isEmpty()) return "Cannot find " + path;
    if (Inside(real.filePath()) && !real.isFile() && !real.isDir()) return path + " is not a regular file";
    return path + " is outside the project's folder";
  }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    if (url.isLocalFile()) {
      if (!Allows(url.toLocalFile())) info.block(true);
      return;
    }
    // The request comes from a saved page when the page it is made for, or the
    // one that made it, is a local file.
    const bool fromLocalPage = info.firstPartyUrl().scheme() == "file" || info.initiator().scheme() == "file";
    if (fromLocalPage) info.block(true);
  }

 private:
  // Whether the real path `file` is the folder or lies in it.
  bool Inside(const QString& file) const {
    std::lock_guard lock(mutex_);
    return !root_.isEmpty() && (file + '/' == root_ || file.startsWith(root_));
  }

  mutable std::mutex mutex_;
  QString root_;
};

namespace {

// A caption as a person reads it: without the '&' that marks its access key.
QString PlainText(const QString& caption) {
  QString plain;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&' && i + 1 < caption.size()) ++i;
    plain += caption[i];
  }
  return plain;
}

// How long after the person's click or Enter in the view a link's navigation
// is still theirs.
constexpr qint64 kPersonActivationMs = 3000;

bool GraphicsLibraryWorks() {
  QOpenGLContext context;
  return context.create();
}

bool IsWebAddress(const QUrl& url) {
  return url.scheme() == "http" || url.scheme() == "https";
}

QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback, const QStyle* style) {
  return QIcon::fromTheme(name, style->standardIcon(fallback));
}

}  // namespace

// A page of the view whose main frame goes where the pane lets it.
class TBrowserPage : public QWebEnginePage {
 public:
  using TDecide = std::function<bool(const QUrl&, NavigationType, bool)>;
  TBrowserPage(QWebEngineProfile* profile, QObject* parent, TDecide decide)
      : QWebEnginePage(profile, parent), decide_(std::move(decide)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    return decide_(url, type, isMainFrame);
  }

 private:
  TDecide decide_;
};

TBrowserPane::TBrowserPane(QWidget* parent) : QWidget(parent) {
  setObjectName("pBrowser");
  guard_ = new TLocalFileGuard(this);
  CreateToolBar();
  // The web engine starts with the first page asked for: a window that never
  // browses never starts it.
  placeholder_ = new QWidget(this);
  placeholder_->setAutoFillBackground(true);
  placeholder_->setBackgroundRole(QPalette::Base);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(toolBar_);
  layout->addWidget(placeholder_, 1);
  // The web view draws into a texture that the window composes. A window
  // made without such a child would be destroyed and made again the first
  // time a page shows (a new native window: it flickers, may move, and loses
  // the keyboard), so a hidden child of the same kind is here from the start
  // and the window is made ready for the view once, when it is first shown.
  // Where the view would not draw that way, neither does this child; where
  // the graphics library cannot be had at all, a window composed through it
  // would show nothing, so the window stays as it is.
  if (GraphicsLibraryWorks()) {
    auto* surface = new QQuickWidget;
    surface->setObjectName("WebSurface");
    surface->hide();
    surface->setParent(this);
  }
  UpdateHistoryActions();
}

QWebEngineView* TBrowserPane::EnsureView() {
  if (view_ != nullptr) return view_;
  // No storage name: the profile keeps its cookies, cache and history in memory only.
  profile_ = new QWebEngineProfile(this);
  QWebEngineSettings* settings = profile_->settings();
  // A saved page is outside input: it may not send anything anywhere on its
  // own, and it reads local files only under the folder that was opened (the
  // guard); the engine's own switch for local files would also refuse a saved
  // page its pictures, style sheets and links.
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  profile_->setUrlRequestInterceptor(guard_);
  connect(profile_, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* download) {
    download->cancel();
    Tell("Cannot show " + AddressOf(download->url()) + " in the browser");
  });
  // A link goes to the web only when the person followed it; see PageAllows.
  qApp->installEventFilter(this);

  view_ = new QWebEngineView(this);
  view_->setObjectName("FBrowser");
  view_->setAccessibleName("Browser");
  // The engine's own menu offers tabs, windows, saving and the page's source,
  // none of which this pane has: it gets the pane's menu.
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view_, &QWidget::customContextMenuRequested, this, &TBrowserPane::ShowContextMenu);
  delete layout()->replaceWidget(placeholder_, view_);
  delete placeholder_;
  placeholder_ = nullptr;
  return view_;
}

// Saved pages and live ones are shown by two pages of the view. A saved page
// runs no scripts: a script has ways out no request check sees (real-time
// connections reach any address over TCP and UDP, also from a blank frame the
// page makes itself), and a page that runs none has none of them. A live page
// runs its scripts. The engine applies the switch to a page as a whole, so a
// saved page never shares one with a live page, not even while the next one
// loads.
QWebEnginePage* TBrowserPane::PageFor(const QUrl& url) {
  const bool saved = url.isLocalFile();
  QWebEnginePage*& page = saved ? savedPage_ : livePage_;
  if (page != nullptr) return page;
  page = new TBrowserPage(
      profile_, this, [this, saved](const QUrl& to, QWebEnginePage::NavigationType type, bool isMainFrame) {
        // A frame's loads are the request check's.
        return !isMainFrame || PageAllows(saved ? savedPage_ : livePage_, saved, to, type);
      });
  page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, !saved);
  // Only the page in view speaks for the pane.
  const auto shown = [this, page] { return shownPage_ == page; };
  connect(page, &QWebEnginePage::linkHovered, this, [this, shown](const QString& text) {
    // Off a link, the reason a load was refused comes back: it stands until
    // the next navigation.
    if (shown()) emit StatusTextChanged(text.isEmpty() ? reason_ : text);
  });
  connect(page, &QWebEnginePage::loadingChanged, this, [this, shown](const QWebEngineLoadingInfo& info) {
    if (!shown()) return;
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadStartedStatus:
        busy_ = true;
        break;
      case QWebEngineLoadingInfo::LoadSucceededStatus:
        LoadFinished();
        break;
      case QWebEngineLoadingInfo::LoadStoppedStatus:
      case QWebEngineLoadingInfo::LoadFailedStatus:
        LoadFailed(info.isErrorPage(), info.url(), info.errorString());
        break;
    }
  });
  // Moves inside a page (anchors, the page's own history steps) load nothing.
  connect(page, &QWebEnginePage::urlChanged, this, [this, shown](const QUrl& changed) {
    if (shown()) UrlChanged(changed);
  });
  return page;
}

// Where a page's main frame may go. A page out of sight goes nowhere: it
// stopped when it was left, and it is what comes back when a load fails.
// The live page goes where its links and scripts take it. A saved page
// opens the copy's own files and nothing else by itself; its refreshes,
// forms and whatever else it starts stay where they are. A link to the web
// the person clicks or presses Enter on is theirs: it opens in the live page
// as if they had typed it, so the saved page never talks to the web. The
// engine calls a script's move a link click too; a saved page runs none, and
// the click only counts right after the person's own click or key in the view.
bool TBrowserPane::PageAllows(QWebEnginePage* page, bool saved, const QUrl& url,
                              QWebEnginePage::NavigationType type) {
  if (page != shownPage_) return false;
  if (!saved || (url.isLocalFile() && guard_->Allows(url.toLocalFile()))) {
    // A navigation: the last refusal's reason no longer stands.
    reason_.clear();
    return true;
  }
  if (url.isLocalFile()) {
    Tell(guard_->RefusalOf(url.toLocalFile()));
    return false;
  }
  const bool personFollowed = type == QWebEnginePage::NavigationTypeLinkClicked &&
                              personActivation_.isValid() &&
                              !personActivation_.hasExpired(kPersonActivationMs);
  if (personFollowed && IsWebAddress(url)) {
    personActivation_.invalidate();
    // Once the saved page has dropped its own attempt.
    QMetaObject::invokeMethod(
        this, [this, url] { OpenLink(url); }, Qt::QueuedConnection);
    return false;
  }
  Tell(type == QWebEnginePage::NavigationTypeFormSubmitted
           ? "A saved page may not send a form to " + AddressOf(url)
           : "A saved page may not open " + AddressOf(url) + " by itself");
  return false;
}

// What a right-click in the page offers: only what works here. A link opens
// as the person's own navigation, with the pane's rules for saved and live
// pages; the rest is the engine's own copying and editing, and the pane's
// own history.
void TBrowserPane::ShowContextMenu(const QPoint& position) {
  const QWebEngineContextMenuRequest* request = view_->lastContextMenuRequest();
  if (request == nullptr) return;
  contextMenu_->clear();
  QWebEnginePage* page = view_->page();
  // An editing entry is on when the page says it can do it where it was clicked.
  const auto engineEntry = [this, page, request](const QString& caption, QWebEnginePage::WebAction action,
                                                 QWebEngineContextMenuRequest::EditFlag can =
                                                     QWebEngineContextMenuRequest::EditFlag{}) {
    QAction* entry = contextMenu_->addAction(caption);
    entry->setEnabled(can == QWebEngineContextMenuRequest::EditFlag{} || request->editFlags().testFlag(can));
    connect(entry, &QAction::triggered, page, [page, action] { page->triggerAction(action); });
  };
  const QUrl link = request->linkUrl();
  if (link.isLocalFile() || IsWebAddress(link)) {
    QAction* open = contextMenu_->addAction("&Open Link");
    connect(open, &QAction::triggered, this, [this, link] { Show(AddressOf(link)); });
    engineEntry("Copy &Link Address", QWebEnginePage::CopyLinkToClipboard);
    contextMenu_->addSeparator();
  }
  if (request->mediaType() == QWebEngineContextMenuRequest::MediaTypeImage && request->mediaUrl().isValid()) {
    // The picture itself reaches the clipboard only as markup naming it: its address is what is copied.
    engineEntry("Copy &Image Address", QWebEnginePage::CopyImageUrlToClipboard);
    contextMenu_->addSeparator();
  }
  using Can = QWebEngineContextMenuRequest;
  if (request->isContentEditable()) {
    engineEntry("&Undo", QWebEnginePage::Undo, Can::CanUndo);
    engineEntry("Re&do", QWebEnginePage::Redo, Can::CanRedo);
    engineEntry("Cu&t", QWebEnginePage::Cut, Can::CanCut);
    engineEntry("&Copy", QWebEnginePage::Copy, Can::CanCopy);
    engineEntry("&Paste", QWebEnginePage::Paste, Can::CanPaste);
    engineEntry("Select &All", QWebEnginePage::SelectAll, Can::CanSelectAll);
  } else {
    if (!request->selectedText().isEmpty()) engineEntry("&Copy", QWebEnginePage::Copy);
    engineEntry("Select &All", QWebEnginePage::SelectAll);
  }
  contextMenu_->addSeparator();
  for (QAction* action : {backAction_, forwardAction_, refreshAction_}) contextMenu_->addAction(action);
  contextMenu_->popup(view_->mapToGlobal(position));
}

void TBrowserPane::OpenLink(const QUrl& url) {
  SetAddressText(AddressOf(url));
  history_.Record = true;
  Navigate();
}

bool TBrowserPane::eventFilter(QObject* watched, QEvent* event) {
  // Only the widget that takes the view's input is looked at: the engine's
  // own objects carry no type information to ask anything of.
  if (view_ == nullptr || watched != view_->focusProxy()) return false;
  bool activates = false;
  if (event->type() == QEvent::MouseButtonRelease) {
    activates = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
  } else if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    activates = key == Qt::Key_Return || key == Qt::Key_Enter;
  }
  if (activates) personActivation_.start();
  return false;
}

TBrowserPane::~TBrowserPane() {
  qApp->removeEventFilter(this);
  // The pages go before the profile they were made with.
  delete view_;
  view_ = nullptr;
  delete savedPage_;
  delete livePage_;
}

void TBrowserPane::CreateToolBar() {
  const QStyle* s = style();
  gotoAction_ = new QAction("&Go To...", this);
  gotoAction_->setObjectName("acBrowserGoto");
  connect(gotoAction_, &QAction::triggered, this, &TBrowserPane::AskGoto);
  backAction_ = new QAction(ThemeIcon("go-previous", QStyle::SP_ArrowBack, s), "Go &Back", this);
  backAction_->setObjectName("acBrowserBack");
  backAction_->setStatusTip("Goes to previous page");
  connect(backAction_, &QAction::triggered, this, &TBrowserPane::GoBack);
  forwardAction_ = new QAction(ThemeIcon("go-next", QStyle::SP_ArrowForward, s), "Go &Forward", this);
  forwardAction_->setObjectName("acBrowserForward");
  forwardAction_->setStatusTip("Goes to next page");
  connect(forwardAction_, &QAction::triggered, this, &TBrowserPane::GoForward);
  stopAction_ = new QAction(ThemeIcon("process-stop", QStyle::SP_BrowserStop, s), "&Stop", this);
  stopAction_->setObjectName("acBrowserStop");
  stopAction_->setStatusTip("Stop current page from loading");
  connect(stopAction_, &QAction::triggered, this, &TBrowserPane::Stop);
  refreshAction_ = new QAction(ThemeIcon("view-refresh", QStyle::SP_BrowserReload, s), "&Refresh", this);
  refreshAction_->setObjectName("acBrowserRefresh");
  refreshAction_->setStatusTip("Refresh the contents of current page");
  connect(refreshAction_, &QAction::triggered, this, &TBrowserPane::Refresh);
  homeAction_ = new QAction(ThemeIcon("go-home", QStyle::SP_DirHomeIcon, s), "Go &Home", this);
  homeAction_->setObjectName("acBrowserHome");
  for (QAction* action : {gotoAction_, backAction_, forwardAction_, stopAction_, refreshAction_, homeAction_})
    action->setToolTip(PlainText(action->text()));

  toolBar_ = new QToolBar("Browser", this);
  toolBar_->setObjectName("tbBrowser");
  toolBar_->setIconSize(QSize(16, 16));
  contextMenu_ = new QMenu(this);
  contextMenu_->setObjectName("pmBrowser");
  backMenu_ = new QMenu(this);
  backMenu_->setObjectName("pmBack");
  forwardMenu_ = new QMenu(this);
  forwardMenu_->setObjectName("pmForward");
  const std::pair<QAction*, QMenu*> buttons[] = {{backAction_, backMenu_},
                                                 {forwardAction_, forwardMenu_},
                                                 {stopAction_, nullptr},
                                                 {refreshAction_, nullptr},
                                                 {homeAction_, nullptr}};
  for (const auto& [action, menu] : buttons) {
    auto* button = new QToolButton(toolBar_);
    button->setDefaultAction(action);
    button->setAccessibleName(PlainText(action->text()));
    button->setObjectName("tb" + action->objectName().mid(2));
    if (menu != nullptr) {
      button->setMenu(menu);
      button->setPopupMode(QToolButton::MenuButtonPopup);
    }
    toolBar_->addWidget(button);
  }
  urlList_ = new QComboBox(toolBar_);
  urlList_->setObjectName("cbBrowserUrlList");
  urlList_->setAccessibleName("Address");
  urlList_->setEditable(true);
  // Typing goes to the box's own editor, which tells what it holds by the same name.
  urlList_->lineEdit()->setAccessibleName("Address");
  // The list is ours to order: typing never adds to it, and Enter on a known
  // address does not count as choosing it.
  urlList_->setInsertPolicy(QComboBox::NoInsert);
  urlList_->setDuplicatesEnabled(true);
  urlList_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  toolBar_->addWidget(urlList_);
  // The button that opens what a narrow tool bar cannot show has only an arrow on it.
  if (auto* more = toolBar_->findChild<QToolButton*>("qt_toolbar_ext_button"))
    more->setAccessibleName("More Buttons");
  connect(urlList_->lineEdit(), &QLineEdit::returnPressed, this, [this] {
    history_.Record = true;
    Navigate();
  });
  connect(urlList_, &QComboBox::activated, this, [this](int index) {
    SetAddressText(urlList_->itemText(index));
    history_.Record = true;
    Navigate();
  });
}

QUrl TBrowserPane::UrlOf(const QString& text) {
  const QString trimmed = text.trimmed();
  if (QDir::isAbsolutePath(trimmed) && !trimmed.contains("://")) {
    // A place inside a saved page is written after its path; a file whose
    // own name holds the mark is still that file.
    const qsizetype mark = trimmed.lastIndexOf('#');
    if (mark < 0 || QFileInfo::exists(trimmed)) return QUrl::fromLocalFile(trimmed);
    QUrl url = QUrl::fromLocalFile(trimmed.left(mark));
    url.setFragment(trimmed.mid(mark + 1));
    return url;
  }
  return QUrl::fromUserInput(trimmed);
}

QString TBrowserPane::AddressOf(const QUrl& url) {
  if (!url.isLocalFile()) return url.toString();
  return url.hasFragment() ? url.toLocalFile() + '#' + url.fragment() : url.toLocalFile();
}

QString TBrowserPane::AddressText() const {
  return urlList_->currentText();
}

QStringList TBrowserPane::AddressList() const {
  QStringList list;
  for (int i = 0; i < urlList_->count(); ++i) list << urlList_->itemText(i);
  return list;
}

void TBrowserPane::SetAddressText(const QString& text) {
  urlList_->setEditText(text);
}

void TBrowserPane::SetProjectFolder(const QString& folder) {
  guard_->SetRoot(folder);
}

QString TBrowserPane::ProjectFolder() const {
  return guard_->Root();
}

bool TBrowserPane::LocalFileAllowed(const QString& path) const {
  return guard_->Allows(path);
}

void TBrowserPane::Show(const QString& address) {
  emit ActivateRequested();
  SetAddressText(address);
  history_.Record = true;
  Navigate();
}

void TBrowserPane::Navigate() {
  const QString text = AddressText();
  if (text.trimmed().isEmpty()) return;
  const QUrl url = UrlOf(text);
  // A click before this navigation was not for a link of the page it opens.
  personActivation_.invalidate();
  // A file the pages may not read is not asked for: the engine would put an
  // empty page under its name.
  if (url.isLocalFile() && !guard_->Allows(url.toLocalFile())) {
    Refuse(guard_->RefusalOf(url.toLocalFile()));
    return;
  }
  QWebEngineView* view = EnsureView();
  QWebEnginePage* page = PageFor(url);
  if (shownPage_ != page) {
    // The page left behind stops where it is and stays out of sight, ready to
    // come back should this load show nothing.
    if (shownPage_ != nullptr) shownPage_->triggerAction(QWebEnginePage::Stop);
    if (previousPage_ == nullptr) previousPage_ = shownPage_;
    shownPage_ = page;
    view->setPage(page);
  }
  // Another place in the page in view moves there without loading anything;
  // any other address loads, and its end is what counts.
  const QUrl::FormattingOptions wholePage = QUrl::RemoveFragment;
  const bool samePage = url.hasFragment() && url.adjusted(wholePage) == view->url().adjusted(wholePage);
  loading_ = !samePage;
  view->setUrl(url);
}

void TBrowserPane::GoBack() {
  if (!history_.CanGoBack()) return;
  GoTo(-1);
}

void TBrowserPane::GoForward() {
  if (!history_.CanGoForward()) return;
  GoTo(1);
}

void TBrowserPane::GoTo(int offset) {
  const QString address = history_.AddressAt(offset);
  if (address.isEmpty()) return;
  SetAddressText(address);
  history_.Step = offset;
  emit ActivateRequested();
  Navigate();
}

void TBrowserPane::Stop() {
  if (busy_ && view_ != nullptr) view_->stop();
}

void TBrowserPane::Refresh() {
  history_.Record = false;
  Navigate();
}

void TBrowserPane::AskGoto() {
  bool ok = false;
  const QString text =
      QInputDialog::getText(this, "Go To", "Enter Url Address", QLineEdit::Normal, QString(), &ok);
  if (ok) Show(text);
}

// The box names the page in view, never one that was only asked for.
void TBrowserPane::LoadFinished() {
  busy_ = false;
  loading_ = false;
  previousPage_ = nullptr;
  NavigateComplete(AddressOf(view_->url()));
}

void TBrowserPane::LoadFailed(bool errorPage, const QUrl& url, const QString& error) {
  busy_ = false;
  loading_ = false;
  if (errorPage) {
    // The engine shows why in place of the page: that is the page in view
    // now, named and recorded like any other, so Back leads to the one before.
    previousPage_ = nullptr;
    const QString address = AddressOf(url);
    NavigateComplete(address);
    Tell("Cannot open " + address + ": " + error);
    return;
  }
  // Stopped, refused or not a page: nothing took the place of the page in
  // view, which comes back if the load had put another page in the view.
  if (previousPage_ != nullptr && previousPage_ != shownPage_) {
    shownPage_ = previousPage_;
    view_->setPage(shownPage_);
  }
  previousPage_ = nullptr;
  Refuse({});
}

// A load that will not happen: the page in view stays with the box naming
// it, and a step that was pending is dropped.
void TBrowserPane::Refuse(const QString& reason) {
  history_.Step = 0;
  history_.Record = true;
  SetAddressText(shown_);
  if (!reason.isEmpty()) Tell(reason);
}

void TBrowserPane::Tell(const QString& reason) {
  reason_ = reason;
  emit StatusTextChanged(reason);
}

void TBrowserPane::ForgetReason() {
  reason_.clear();
}

void TBrowserPane::UrlChanged(const QUrl& url) {
  // While a page loads its end says where the view went.
  if (busy_ || loading_ || url.isEmpty()) return;
  const QString address = AddressOf(url);
  if (address != shown_) NavigateComplete(address);
}

void TBrowserPane::NavigateComplete(const QString& address) {
  shown_ = address;
  SetAddressText(address);
  if (history_.Record) {
    const QString title = view_ != nullptr ? view_->title() : QString();
    history_.Add(address, title.isEmpty() ? address : title);
    RebuildHistoryMenus();
    // The address goes to the top of the box's list and is chosen there.
    QStringList list = AddressList();
    MoveAddressToTop(list, address);
    urlList_->clear();
    urlList_->addItems(list);
    urlList_->setCurrentIndex(0);
  }
  history_.Record = true;
  UpdateHistoryActions();
  emit NavigationCompleted(address);
}

void TBrowserPane::RebuildHistoryMenus() {
  backMenu_->clear();
  forwardMenu_->clear();
  const auto fill = [this](QMenu* menu, const std::vector<THistoryMenuEntry>& entries) {
    for (const THistoryMenuEntry& entry : entries) {
      // A page's title is shown as written: its '&' marks no key.
      QAction* item = menu->addAction(QString(entry.Caption).replace('&', "&&"));
      item->setData(entry.Tag);
      const int tag = entry.Tag;
      connect(item, &QAction::triggered, this, [this, tag] { GoTo(tag); });
    }
  };
  fill(backMenu_, history_.BackMenu());
  fill(forwardMenu_, history_.ForwardMenu());
}

void TBrowserPane::UpdateHistoryActions() {
  backAction_->setEnabled(history_.CanGoBack());
  forwardAction_->setEnabled(history_.CanGoForward());
}

}  // namespace quarrion
