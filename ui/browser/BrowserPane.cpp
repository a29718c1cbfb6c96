#include "ui/browser/BrowserPane.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <functional>
#include <mutex>

namespace quarrion {

namespace {

// A page that tells the pane where a navigation of its main frame goes.
class TBrowserPage : public QWebEnginePage {
 public:
  TBrowserPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> beforeNavigate, QObject* parent)
      : QWebEnginePage(profile, parent), beforeNavigate_(std::move(beforeNavigate)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    if (isMainFrame) beforeNavigate_(url);
    return true;
  }

 private:
  std::function<void(const QUrl&)> beforeNavigate_;
};

QString FolderWithSlash(const QString& folder) {
  const QString clean = QDir::cleanPath(folder);
  return clean.endsWith('/') ? clean : clean + '/';
}

}  // namespace

// Local files a page may load: only those under the folder the person opened
// (the project's copy, or the folder of a file opened by hand). A saved page
// still shows its own pictures and follows its links, but never reads the
// rest of the disk.
class TLocalFileGuard : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

  void SetRoot(const QString& folder) {
    std::lock_guard lock(mutex_);
    root_ = FolderWithSlash(folder);
  }
  bool Allows(const QString& path) const {
    const QString clean = QDir::cleanPath(path);
    std::lock_guard lock(mutex_);
    return !root_.isEmpty() && (clean + '/' == root_ || clean.startsWith(root_));
  }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    if (url.isLocalFile() && !Allows(url.toLocalFile())) info.block(true);
  }

 private:
  mutable std::mutex mutex_;
  QString root_;
};

namespace {

QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback, const QStyle* style) {
  return QIcon::fromTheme(name, style->standardIcon(fallback));
}

}  // namespace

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
  connect(profile_, &QWebEngineProfile::downloadRequested, this,
          [](QWebEngineDownloadRequest* download) { download->cancel(); });

  view_ = new QWebEngineView(this);
  view_->setObjectName("FBrowser");
  view_->setAccessibleName("Browser");
  view_->setPage(new TBrowserPage(
      profile_, [this](const QUrl& url) { BeforeNavigate(url); }, view_));
  QWebEnginePage* page = view_->page();
  connect(page, &QWebEnginePage::linkHovered, this, &TBrowserPane::StatusTextChanged);
  connect(page, &QWebEnginePage::loadStarted, this, [this] { busy_ = true; });
  connect(page, &QWebEnginePage::loadFinished, this, [this](bool) {
    busy_ = false;
    NavigateComplete(AddressOf(view_->url()));
  });
  delete layout()->replaceWidget(placeholder_, view_);
  delete placeholder_;
  placeholder_ = nullptr;
  return view_;
}

TBrowserPane::~TBrowserPane() {
  // The page goes before the profile it was made with.
  delete view_;
  view_ = nullptr;
}

void TBrowserPane::CreateToolBar() {
  const QStyle* s = style();
  gotoAction_ = new QAction("Go To...", this);
  gotoAction_->setObjectName("acBrowserGoto");
  connect(gotoAction_, &QAction::triggered, this, &TBrowserPane::AskGoto);
  backAction_ = new QAction(ThemeIcon("go-previous", QStyle::SP_ArrowBack, s), "Go Back", this);
  backAction_->setObjectName("acBrowserBack");
  backAction_->setStatusTip("Goes to previous page");
  connect(backAction_, &QAction::triggered, this, &TBrowserPane::GoBack);
  forwardAction_ = new QAction(ThemeIcon("go-next", QStyle::SP_ArrowForward, s), "Go Forward", this);
  forwardAction_->setObjectName("acBrowserForward");
  forwardAction_->setStatusTip("Goes to next page");
  connect(forwardAction_, &QAction::triggered, this, &TBrowserPane::GoForward);
  stopAction_ = new QAction(ThemeIcon("process-stop", QStyle::SP_BrowserStop, s), "Stop", this);
  stopAction_->setObjectName("acBrowserStop");
  stopAction_->setStatusTip("Stop current page from loading");
  connect(stopAction_, &QAction::triggered, this, &TBrowserPane::Stop);
  refreshAction_ = new QAction(ThemeIcon("view-refresh", QStyle::SP_BrowserReload, s), "Refresh", this);
  refreshAction_->setObjectName("acBrowserRefresh");
  refreshAction_->setStatusTip("Refresh the contents of current page");
  connect(refreshAction_, &QAction::triggered, this, &TBrowserPane::Refresh);
  homeAction_ = new QAction(ThemeIcon("go-home", QStyle::SP_DirHomeIcon, s), "Go Home", this);
  homeAction_->setObjectName("acBrowserHome");
  for (QAction* action : {gotoAction_, backAction_, forwardAction_, stopAction_, refreshAction_, homeAction_})
    action->setToolTip(action->text());

  toolBar_ = new QToolBar("Browser", this);
  toolBar_->setObjectName("tbBrowser");
  toolBar_->setIconSize(QSize(16, 16));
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
    button->setAccessibleName(action->text());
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
  // The list is ours to order: typing never adds to it, and Enter on a known
  // address does not count as choosing it.
  urlList_->setInsertPolicy(QComboBox::NoInsert);
  urlList_->setDuplicatesEnabled(true);
  urlList_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  toolBar_->addWidget(urlList_);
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
  if (QDir::isAbsolutePath(trimmed) && !trimmed.contains("://")) return QUrl::fromLocalFile(trimmed);
  return QUrl::fromUserInput(trimmed);
}

QString TBrowserPane::AddressOf(const QUrl& url) {
  return url.isLocalFile() ? url.toLocalFile() : url.toString();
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

void TBrowserPane::Show(const QString& address, const QString& localRoot) {
  guard_->SetRoot(localRoot);
  Show(address);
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
  // A local file the person asks for opens its folder to its pages.
  if (url.isLocalFile() && !guard_->Allows(url.toLocalFile()))
    guard_->SetRoot(QFileInfo(url.toLocalFile()).absolutePath());
  EnsureView()->setUrl(url);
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

void TBrowserPane::BeforeNavigate(const QUrl& url) {
  SetAddressText(AddressOf(url));
}

void TBrowserPane::NavigateComplete(const QString& address) {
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
      QAction* item = menu->addAction(entry.Caption);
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
