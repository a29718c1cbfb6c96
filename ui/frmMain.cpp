#include "ui/frmMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QVBoxLayout>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>

#include "foundation/JX_const.h"
#include "foundation/JX_utilities.h"
#include "platform/Paths.h"
#include "ui/MenuExtensions.h"
#include "ui/QueueBridge.h"
#include "ui/browser/BrowserPane.h"
#include "ui/dialogs/JX_about.h"
#include "ui/dialogs/JX_auth.h"
#include "ui/dialogs/JX_autodlg.h"
#include "ui/dialogs/JX_itemprop.h"
#include "ui/dialogs/JX_options.h"
#include "ui/dialogs/JX_ras.h"
#include "ui/dialogs/JX_scheduler.h"
#include "ui/dialogs/frmProjectSettings.h"
#include "ui/dialogs/frmWizard.h"
#include "ui/info/InfoPane.h"
#include "ui/views/MyLabel.h"
#include "ui/views/ProjectViews.h"
#include "ui/views/ShellOpen.h"
#include "ui/views/TextRoom.h"

namespace quarrion {

namespace {

using enum TActionId;

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
  return text.toStdString();
}

// The publisher's page "Click Here" opens.
constexpr std::string_view kPublisherPage = "https://quarrion.example.org/";

// How often collected status texts are shown while a crawl runs.
constexpr int kRefreshIntervalMs = 250;

// Freedesktop icon names of the tool bar and menus, with the style's own
// pictures where the theme has none.
struct TIconChoice {
  TActionId Id;
  const char* ThemeName;
  QStyle::StandardPixmap Fallback;
};
constexpr TIconChoice kIcons[] = {
    {FileNewProject, "document-new", QStyle::SP_FileIcon},
    {FileOpenProject, "document-open", QStyle::SP_DialogOpenButton},
    {FileSaveProject, "document-save", QStyle::SP_DialogSaveButton},
    {FileExit, "application-exit", QStyle::SP_DialogCloseButton},
    {ProjectWizard, "tools-wizard", QStyle::SP_FileDialogNewFolder},
    {ProjectGoDownload, "go-down", QStyle::SP_ArrowDown},
    {ProjectDownloadStop, "process-stop", QStyle::SP_BrowserStop},
    {ProjectViewWeb, "applications-internet", QStyle::SP_DriveNetIcon},
    {ProjectViewProject, "folder-remote", QStyle::SP_DirHomeIcon},
    {ProjectOpenFolder, "folder-open", QStyle::SP_DirOpenIcon},
    {ViewOptions, "preferences-system", QStyle::SP_FileDialogDetailedView},
    {HelpContent, "help-contents", QStyle::SP_DialogHelpButton},
    {HelpAbout, "help-about", QStyle::SP_MessageBoxInformation},
};

QMessageBox::Icon IconOf(TMessageKind kind) {
  switch (kind) {
    case TMessageKind::Information:
      return QMessageBox::Information;
    case TMessageKind::Warning:
      return QMessageBox::Warning;
    case TMessageKind::Error:
      return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

// "name|pattern|name|pattern" as a Qt file-dialog filter.
QString QtFilter(std::string_view filter) {
  QStringList parts = Q(filter).split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString name = parts[i];
    // The name usually carries its pattern already; Qt wants it once.
    if (!name.contains('(')) name += " (" + parts[i + 1] + ")";
    out << name.replace(";", " ");
  }
  return out.join(";;");
}

// Room kept between a status panel's frame and its text, on either side.
constexpr int kStatusTextIndent = 2;

// The longest texts panels 2 to 4 usually show: counts of up to five digits
// and an average below 100 MB/s.
constexpr std::array<const char*, 3> kLongestCountTexts = {"99999 requested", "99999 queued",
                                                           "99999.99 KB/s"};

// How wide `panel` must be to show `text` whole: the text as drawn, the room
// kept beside it, and the panel's margins (its frame among them).
int PanelWidthFor(const QLabel* panel, const QString& text) {
  const QMargins margins = panel->contentsMargins();
  return DrawnTextWidth(panel, text) + 2 * kStatusTextIndent + margins.left() + margins.right();
}

// One status panel: its text, ended with an ellipsis where the panel is too
// narrow for it (the whole text then shows as its tooltip). The text itself
// stays whole, and is what assistive technology reads.
class TStatusPanel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    drawFrame(&painter);
    painter.setPen(palette().color(foregroundRole()));
    const QRect room = TextRoom();
    painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, room.width()));
  }
  bool event(QEvent* event) override {
    if (event->type() != QEvent::ToolTip) return QLabel::event(event);
    const bool cut = !DrawnWhole(this, text(), TextRoom().width());
    if (cut) {
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
    } else {
      QToolTip::hideText();
      event->ignore();
    }
    return true;
  }

 private:
  QRect TextRoom() const { return contentsRect().adjusted(kStatusTextIndent, 0, -kStatusTextIndent, 0); }
};

// The six panels in a row of the status bar's width, placed by the window.
class TStatusPanelRow : public QWidget {
 public:
  using QWidget::QWidget;
  std::function<void()> OnResize;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (OnResize) OnResize();
  }
};

}  // namespace

TfrmMain::TfrmMain(const std::vector<std::string>& args, QWidget* parent) : QMainWindow(parent) {
  setObjectName("frmMain");
  setWindowTitle(Q(kProgramName));
  QApplication::setApplicationName(Q(kProgramName));
  setMinimumSize(kMinWindowWidth, kMinWindowHeight);

  controller_ = std::make_unique<TCrawlController>(*this);
  // Dial-up before a run and hang-up after it; their waits keep the window alive.
  dialUpLine_ = std::make_unique<TRasDialUpLine>();
  controller_->SetDialUpLine(dialUpLine_.get());
  SetMainLoopWait(&WaitOnQtLoop);
  session_ = std::make_unique<TProjectSession>(*controller_, *this);
  controller_->ProgramOptions = DefaultOptions;
  LoadOptions(controller_->ProgramOptions);
  setting_ = DefaultSetting;
  LoadSetting(setting_);
  // The browser catcher finds the program through these two.
  setting_.ProgPath = AddTrailingBackslash(platform::ExecutableFolder());
  setting_.ProgName = platform::ExecutableName();
  SaveSetting(setting_);
  session_->ProjectPath = setting_.ProjectPath;
  RegisterProjectFileType(platform::ExecutablePath());
  // The browser's context-menu entries; a page that cannot be written leaves
  // its entry out and says so, the program starts all the same.
  const TMenuExtensionsResult menus = RegisterIeMenuExtensions(setting_.ProgPath);
  if (!menus.PageError.empty()) std::fprintf(stderr, "quarrion: %s\n", menus.PageError.c_str());

  // A file, folder or page the desktop could not open is told in a box.
  SetShellFailureReport([this](const std::string& target, const std::string& reason) {
    ShowMessage("Can not open \"" + target + "\".\n\n" + reason, std::string(kProgramName),
                TMessageKind::Error);
  });

  CreateActions();
  CreateMenus();
  CreateToolBar();
  CreateStatusBar();
  CreateViews();
  session_->Recent.Load();
  RebuildReopenMenu();
  bridge_ = new TQueueBridge(this);

  controller_->ApplyOptions();
  controller_->SetProjectState(kStateNoProject);
  rightPages_->setCurrentWidget(browserPage_);
  contentView_->setFocus();

  start_ = ParseCommandLine(args);
}

TfrmMain::~TfrmMain() {
  SetShellFailureReport({});
  SaveAtExit();
  SetMainLoopWait(nullptr);
  // The views read the controller while they paint: they go first.
  delete views_;
  delete centralWidget();
}

// --- Building the window ------------------------------------------------------

void TfrmMain::CreateActions() {
  for (const TActionSpec& row : ActionTable()) {
    auto* action = new QAction(Q(row.Caption), this);
    action->setObjectName(Q(row.Name));
    if (!row.Hint.empty()) {
      action->setToolTip(Q(row.Hint));
      action->setStatusTip(Q(row.Hint));
    }
    if (!row.Shortcut.empty()) action->setShortcut(QKeySequence(Q(row.Shortcut)));
    action->setCheckable(row.Checkable);
    const TActionId id = row.Id;
    connect(action, &QAction::triggered, this, [this, id] { Execute(id); });
    actions_[static_cast<std::size_t>(id)] = action;
    // Every action belongs to the window, so its shortcut works wherever the
    // action is shown (or not shown at all).
    addAction(action);
  }
  for (const TIconChoice& icon : kIcons) {
    Action(icon.Id)->setIcon(QIcon::fromTheme(icon.ThemeName, style()->standardIcon(icon.Fallback)));
  }
  Action(ViewShowToolBar)->setChecked(true);
  Action(ViewShowStatusBar)->setChecked(true);
  Action(ViewShowTextLabel)->setChecked(true);
  Action(ViewProjectContent)->setChecked(true);
  Action(ItemDelete)->setVisible(false);
}

QAction* TfrmMain::MenuEntry(QMenu* menu, const QString& caption, TActionId id) {
  // A menu caption of its own over the action: enabled with it, runs it. The
  // key belongs to the action alone (two owners of one key make Qt refuse
  // it); the entry only shows its text, in the menu's key column.
  QAction* target = Action(id);
  QString text = caption;
  if (!target->shortcut().isEmpty()) text += '\t' + target->shortcut().toString(QKeySequence::NativeText);
  auto* entry = menu->addAction(target->icon(), text);
  entry->setStatusTip(target->statusTip());
  entry->setCheckable(target->isCheckable());
  entry->setChecked(target->isChecked());
  entry->setEnabled(target->isEnabled());
  connect(target, &QAction::changed, entry, [entry, target] {
    entry->setEnabled(target->isEnabled());
    entry->setChecked(target->isChecked());
  });
  connect(entry, &QAction::triggered, target, [target] { target->trigger(); });
  return entry;
}

void TfrmMain::CreateMenus() {
  QMenu* file = menuBar()->addMenu("&File");
  file->addAction(Action(FileNewProject));
  file->addAction(Action(FileOpenProject));
  reopenMenu_ = file->addMenu(Action(FileReopen)->text());
  reopenMenu_->setObjectName("mReopen");
  connect(Action(FileReopen), &QAction::changed, reopenMenu_,
          [this] { reopenMenu_->setEnabled(Action(FileReopen)->isEnabled()); });
  file->addAction(Action(FileSaveProject));
  file->addAction(Action(FileCloseProject));
  file->addAction(Action(FileDeleteProject));
  file->addSeparator();
  file->addAction(Action(FileExit));

  QMenu* project = menuBar()->addMenu("&Project");
  MenuEntry(project, "&Start Download", ProjectDownloadStart);
  MenuEntry(project, "&Restart Download", ProjectDownloadRestart);
  MenuEntry(project, "Reco&ver Download", ProjectDownloadRecover);
  MenuEntry(project, "&Update Download", ProjectDownloadUpdate);
  project->addAction(Action(ProjectDownloadStop));
  project->addSeparator();
  project->addAction(Action(ProjectClearContent));
  project->addAction(Action(ProjectOpenFolder));
  project->addSeparator();
  project->addAction(Action(ProjectSetting));

  QMenu* view = menuBar()->addMenu("&View");
  view->addAction(Action(ViewShowToolBar));
  view->addAction(Action(ViewShowStatusBar));
  view->addAction(Action(ViewShowTextLabel));
  view->addSeparator();
  view->addAction(Action(ViewProjectContent));
  view->addSeparator();
  view->addAction(Action(ViewOptions));

  // The browser pane comes with its own commands; until then they stay off.
  // The browser pane brings its own commands (CreateViews).
  browserMenu_ = menuBar()->addMenu("&Browser");

  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction(Action(HelpContent));
  help->addAction(Action(HelpAbout));

  // The two "Start Download" sub-menus of the views' context menu.
  projectDownloadMenu_ = new QMenu("&Start Download", this);
  projectDownloadMenu_->setObjectName("mProject");
  itemDownloadMenu_ = new QMenu("&Start Download", this);
  itemDownloadMenu_->setObjectName("mItem");
  const std::pair<const char*, TActionId> projectItems[] = {{"d1", ProjectDownloadStart},
                                                            {"d2", ProjectDownloadRestart},
                                                            {"d3", ProjectDownloadRecover},
                                                            {"d4", ProjectDownloadUpdate}};
  for (const auto& [name, id] : projectItems) {
    projectDownloadMenu_->addAction(Action(id));
    Action(id)->setProperty("menuName", name);
  }
  const std::pair<const char*, TActionId> itemItems[] = {{"i1", ItemDownloadStart},
                                                         {"i2", ItemDownloadRestart},
                                                         {"i3", ItemDownloadRecover},
                                                         {"i4", ItemDownloadUpdate}};
  for (const auto& [name, id] : itemItems) {
    itemDownloadMenu_->addAction(Action(id));
    Action(id)->setProperty("menuName", name);
  }
}

void TfrmMain::CreateToolBar() {
  toolBar_ = addToolBar("Tool Bar");
  toolBar_->setObjectName("ToolBar");
  toolBar_->setMovable(false);
  const std::pair<const char*, TActionId> buttons[] = {{"New", FileNewProject},
                                                       {"Open", FileOpenProject},
                                                       {"Wizard", ProjectWizard},
                                                       {"Download", ProjectGoDownload},
                                                       {"Stop", ProjectDownloadStop},
                                                       {"View Web", ProjectViewWeb},
                                                       {"View Project", ProjectViewProject},
                                                       {"Options", ViewOptions}};
  downloadDropDown_ = new QMenu(this);
  downloadDropDown_->addAction(Action(ProjectDownloadStart));
  downloadDropDown_->addAction(Action(ProjectDownloadRestart));
  downloadDropDown_->addAction(Action(ProjectDownloadRecover));
  downloadDropDown_->addAction(Action(ProjectDownloadUpdate));
  for (const auto& [caption, id] : buttons) {
    QAction* target = Action(id);
    auto* button = new QToolButton(toolBar_);
    auto* proxy = new QAction(target->icon(), caption, button);
    proxy->setToolTip(target->toolTip().isEmpty() ? caption : target->toolTip());
    proxy->setStatusTip(target->statusTip());
    proxy->setEnabled(target->isEnabled());
    connect(target, &QAction::changed, proxy, [proxy, target] { proxy->setEnabled(target->isEnabled()); });
    connect(proxy, &QAction::triggered, target, [target] { target->trigger(); });
    button->setDefaultAction(proxy);
    button->setObjectName(QString("tb") + QString(caption).remove(' '));
    if (id == ProjectGoDownload) {
      button->setMenu(downloadDropDown_);
      button->setPopupMode(QToolButton::MenuButtonPopup);
    }
    // The browser's two buttons are a group of their own.
    if (id == ProjectViewWeb) toolBar_->addSeparator();
    toolBar_->addWidget(button);
    if (id == ProjectViewProject) toolBar_->addSeparator();
  }
  // The button that shows the buttons a narrow window has no room for draws
  // only an arrow: it is named by what it does.
  if (auto* more = toolBar_->findChild<QToolButton*>("qt_toolbar_ext_button"))
    more->setAccessibleName("More Buttons");
}

void TfrmMain::CreateStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setSizeGripEnabled(false);
  auto* row = new TStatusPanelRow(bar);
  row->setObjectName("StatusPanels");
  row->OnResize = [this] { ArrangeStatusPanels(); };
  statusRow_ = row;
  for (int i = 0; i < kStatusPanelCount; ++i) {
    auto* label = new TStatusPanel(row);
    label->setObjectName(QString("StatusPanel%1").arg(i));
    label->setFrameStyle(i == kStatusPanelCount - 1 ? QFrame::NoFrame : (QFrame::Panel | QFrame::Sunken));
    label->setTextFormat(Qt::PlainText);
    panels_[static_cast<std::size_t>(i)] = label;
  }
  row->setFixedHeight(panels_[0]->sizeHint().height());
  bar->addPermanentWidget(row, 1);
}

void TfrmMain::CreateViews() {
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName("Splitter");
  leftPages_ = new QTabWidget(splitter_);
  leftPages_->setObjectName("pcLeft");
  rightPages_ = new QTabWidget(splitter_);
  rightPages_->setObjectName("pcRight");

  TItemCommandHost host;
  host.ShowFile = [this](const std::string& path) { browserPane_->Show(Q(path)); };
  host.OpenProjectFolder = [this] { Execute(ProjectOpenFolder); };
  host.ShowProjectProperties = [this] { Execute(ProjectProperties); };
  host.ShowItemProperties = [this](TItemId item) { ShowItemProperties(item); };
  views_ = new TProjectViews(*controller_, std::move(host), this);
  contentMenu_ = new QMenu(this);
  contentMenu_->setObjectName("pmContent");
  for (const TActionId id : {ItemOpen, ItemOpenFolder, ItemConvertLink}) contentMenu_->addAction(Action(id));
  contentMenu_->addSeparator();
  contentMenu_->addAction(Action(ItemProperties));
  contentMenu_->addAction(Action(ItemDelete));
  // The item commands act on the view the menu was opened from.
  connect(contentMenu_, &QMenu::aboutToShow, this, [this] { UpdateItemActions(); });
  connectionMenu_ = new QMenu(this);
  connectionMenu_->setObjectName("pmConnection");
  connectionMenu_->addAction(Action(ConnectionStop));
  views_->SetMenus({projectDownloadMenu_, itemDownloadMenu_, contentMenu_, connectionMenu_});

  contentView_ = views_->ContentTree();
  // The site map page has nothing to show, so it is not made: a hidden tab
  // would still be reached by Ctrl+Tab.
  leftPages_->addTab(contentView_, "Project Content");

  infoPage_ = new QWidget;
  auto* infoLayout = new QVBoxLayout(infoPage_);
  infoLayout->setContentsMargins(0, 0, 0, 0);
  infoLayout->setSpacing(0);
  infoPane_ = new TInfoPane;
  infoPaneLeast_ = infoPane_->minimumWidth();
  ApplyChartOptions();
  // A page narrower than the counters scrolls them sideways rather than
  // cutting figures off at its edge.
  auto* infoScroll = new QScrollArea(infoPage_);
  infoScroll->setObjectName("sbInfo");
  infoScroll->setFrameShape(QFrame::NoFrame);
  infoScroll->setWidgetResizable(true);
  infoScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  infoScroll->setWidget(infoPane_);
  const auto fitScroll = [infoScroll, this] {
    QScrollBar* bar = infoScroll->horizontalScrollBar();
    infoScroll->setFixedHeight(infoPane_->height() + (bar->maximum() > 0 ? bar->sizeHint().height() : 0));
  };
  connect(infoScroll->horizontalScrollBar(), &QScrollBar::rangeChanged, infoScroll, fitScroll);
  fitScroll();
  infoLayout->addWidget(infoScroll);
  connectionView_ = views_->ConnectionList();
  infoLayout->addWidget(connectionView_);
  rightPages_->addTab(infoPage_, "Download Info");

  listView_ = views_->DownloadList();
  listPage_ = listView_;
  rightPages_->addTab(listPage_, "Download List");

  browserPane_ = new TBrowserPane;
  browserPage_ = browserPane_;
  connect(browserPane_, &TBrowserPane::ActivateRequested, this,
          [this] { rightPages_->setCurrentWidget(browserPane_); });
  connect(browserPane_, &TBrowserPane::StatusTextChanged, this,
          [this](const QString& text) { ShowStatusText(0, text); });
  for (QAction* action :
       {browserPane_->GotoAction(), browserPane_->BackAction(), browserPane_->ForwardAction(),
        browserPane_->StopAction(), browserPane_->RefreshAction()})
    browserMenu_->addAction(action);
  rightPages_->addTab(browserPage_, "Browser");

  splitter_->addWidget(leftPages_);
  splitter_->addWidget(rightPages_);
  splitter_->setStretchFactor(1, 1);
  // The bottom panel: a picture and two links, "Hide" and "Click Here".
  auto* panel = new QFrame;
  panel->setFrameShape(QFrame::StyledPanel);
  freewarePanel_ = panel;
  freewarePanel_->setObjectName("PanelFreeware");
  auto* panelLayout = new QHBoxLayout(freewarePanel_);
  panelLayout->setContentsMargins(6, 2, 6, 2);
  auto* picture = new QLabel(freewarePanel_);
  picture->setPixmap(Action(ProjectGoDownload)->icon().pixmap(24, 24));
  picture->setAccessibleName(Q(kProgramName));
  auto* clickHere = new TLinkLabel("Click Here", freewarePanel_);
  clickHere->setObjectName("lblClickHere");
  connect(clickHere, &TLinkLabel::Activated, this, [] { ShellOpen(std::string(kPublisherPage)); });
  auto* news = new QLabel("for news of " + Q(kProgramName), freewarePanel_);
  news->setTextFormat(Qt::PlainText);
  auto* hide = new TLinkLabel("Hide", freewarePanel_);
  hide->setObjectName("lblHide");
  connect(hide, &TLinkLabel::Activated, freewarePanel_, &QWidget::hide);
  panelLayout->addWidget(picture);
  panelLayout->addWidget(clickHere);
  panelLayout->addWidget(news, 1);
  panelLayout->addWidget(hide);
  auto* central = new QWidget;
  central->setObjectName("pMain");
  auto* centralLayout = new QVBoxLayout(central);
  centralLayout->setContentsMargins(0, 0, 0, 0);
  centralLayout->setSpacing(0);
  centralLayout->addWidget(splitter_, 1);
  centralLayout->addWidget(freewarePanel_);
  setCentralWidget(central);
  RestoreLayout();
}

void TfrmMain::ApplyChartOptions() {
  infoPane_->ApplyChartOptions(controller_->ProgramOptions);
  // A page too narrow for the pane scrolls it sideways, rather than cutting
  // the chart's caption at the chart's edge.
  infoPane_->setMinimumWidth(std::max(infoPaneLeast_, infoPane_->WidthForWholeCaption()));
}

// --- Layout ---------------------------------------------------------------------

void TfrmMain::RestoreLayout() {
  const auto restoreColumns = [](TajReportView* view, const std::array<uint16_t, 20>& widths) {
    const std::vector<int> stored(widths.begin(), widths.end());
    view->SetColumnWidths(stored);
  };
  restoreColumns(views_->ConnectionList(), setting_.ColWidth1);
  restoreColumns(views_->DownloadList(), setting_.ColWidth2);
  if (setting_.VX > 0) splitter_->setSizes({setting_.VX, std::max(1, kDesignWidth - setting_.VX)});

  QRect area(0, 0, kDesignWidth, kDesignHeight);
  if (QScreen* screen = QApplication::primaryScreen()) area = screen->availableGeometry();
  const TWindowPlacement place =
      RestorePlacement(setting_, {area.left(), area.top(), area.width(), area.height()});
  setGeometry(place.Normal.Left, place.Normal.Top, place.Normal.Width, place.Normal.Height);
  if (place.Maximized) setWindowState(windowState() | Qt::WindowMaximized);

  toolBar_->setVisible(setting_.ShowTool);
  Action(ViewShowToolBar)->setChecked(setting_.ShowTool);
  statusBar()->setVisible(setting_.ShowStatus);
  Action(ViewShowStatusBar)->setChecked(setting_.ShowStatus);
  Action(ViewShowTextLabel)->setChecked(setting_.ShowText);
  Execute(ViewShowTextLabel);
  ArrangeStatusPanels();
}

void TfrmMain::SaveLayout() {
  const QList<int> sizes = splitter_->sizes();
  if (!sizes.isEmpty() && leftPages_->isVisible()) setting_.VX = sizes.front();
  const auto saveColumns = [](QTreeView* view, std::array<uint16_t, 20>& widths) {
    for (int i = 0; i < view->header()->count() && i < static_cast<int>(widths.size()); ++i) {
      widths[static_cast<std::size_t>(i)] =
          static_cast<uint16_t>(std::clamp(view->header()->sectionSize(i), 0, 0xFFFF));
    }
  };
  saveColumns(connectionView_, setting_.ColWidth1);
  saveColumns(listView_, setting_.ColWidth2);
  // The normal rectangle, however the window came to be maximized.
  const bool maximized = isMaximized();
  const QRect normal = maximized ? normalGeometry() : geometry();
  StorePlacement(setting_, {normal.left(), normal.top(), normal.width(), normal.height()}, maximized);
  setting_.ShowStatus = Action(ViewShowStatusBar)->isChecked();
  setting_.ShowTool = Action(ViewShowToolBar)->isChecked();
  setting_.ShowText = Action(ViewShowTextLabel)->isChecked();
}

void TfrmMain::SaveAtExit() {
  if (savedAtExit_) return;
  savedAtExit_ = true;
  SaveLayout();
  session_->Recent.Save(controller_->ProjectOptions.ProjectFile);
  SaveOptions(controller_->ProgramOptions);
  SaveSetting(setting_);
}

void TfrmMain::ArrangeStatusPanels() {
  if (statusRow_ == nullptr) return;
  const int thumb = style()->pixelMetric(QStyle::PM_ScrollBarSliderMin);
  // The design widths suit a smaller font than most desktops have: each
  // panel is as wide as its longest usual text needs in the font it has.
  TStatusTextWidths textWidths{};
  for (int32_t state = kStateNoProject; state <= kStateItemCommands; ++state) {
    textWidths[0] = std::max(textWidths[0], PanelWidthFor(panels_[1], Q(StateStatusText(state))));
  }
  for (std::size_t i = 0; i < kLongestCountTexts.size(); ++i)
    textWidths[i + 1] = PanelWidthFor(panels_[i + 2], kLongestCountTexts[i]);
  const auto widths = StatusPanelWidths(statusRow_->width(), isMaximized(), thumb, textWidths);
  // Side by side from the left, each exactly as wide as its share.
  int x = 0;
  for (int i = 0; i < kStatusPanelCount; ++i) {
    const int width = widths[static_cast<std::size_t>(i)];
    panels_[static_cast<std::size_t>(i)]->setGeometry(x, 0, width, statusRow_->height());
    x += width;
  }
}

int TfrmMain::StatusPanelWidth(int panel) const {
  return panels_[static_cast<std::size_t>(panel)]->width();
}

void TfrmMain::SetStatusText(int panel, const QString& text) {
  // A text of the program's own takes the place of the browser's reason for
  // a refused load, which then no longer comes back when the pointer leaves a link.
  if (panel == 0 && !text.isEmpty() && browserPane_ != nullptr) browserPane_->ForgetReason();
  ShowStatusText(panel, text);
}

void TfrmMain::ShowStatusText(int panel, const QString& text) {
  if (panel < 0 || panel >= kStatusPanelCount) return;
  QLabel* label = panels_[static_cast<std::size_t>(panel)];
  if (label->text() != text) label->setText(text);
}

QString TfrmMain::StatusText(int panel) const {
  if (panel < 0 || panel >= kStatusPanelCount) return {};
  return panels_[static_cast<std::size_t>(panel)]->text();
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  ArrangeStatusPanels();
}

void TfrmMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange || event->type() == QEvent::FontChange)
    ArrangeStatusPanels();
}

bool TfrmMain::event(QEvent* event) {
  if (event->type() == QEvent::StatusTip) {
    // The long hint goes to the first panel; the others keep their texts.
    SetStatusText(0, static_cast<QStatusTipEvent*>(event)->tip());
    return true;
  }
  if (event->type() == QEvent::Show && firstActivation_) {
    // The start-up dispatch runs once the window is on the screen.
    QTimer::singleShot(0, this, &TfrmMain::ApplicationActivate);
  }
  // Any modal dialog, question, file dialog or message box, whoever opened
  // it, blocks this window while it is open, and the engine's queue runs
  // inside it: nothing scheduled may start until the last one has closed.
  if (event->type() == QEvent::WindowBlocked && !dialogHold_) dialogHold_.emplace(controller_->Gate());
  if (event->type() == QEvent::WindowUnblocked) dialogHold_.reset();
  return QMainWindow::event(event);
}

// --- Start-up and closing ------------------------------------------------------------

void TfrmMain::ApplicationActivate() {
  if (!firstActivation_) return;
  firstActivation_ = false;
  switch (StartUpAction(start_, setting_.ShowWizard)) {
    case TStartAction::NewProject:
      NewProject(start_.StartParam);
      break;
    case TStartAction::LoadProject:
      LoadProjectFile(start_.StartParam);
      break;
    case TStartAction::RunWizard:
      Execute(ProjectWizard);
      break;
    case TStartAction::Nothing:
      break;
  }
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // Workers may still hold the project's items, and a run that is stopping
  // still has its project to save: the window waits for the run's end, which
  // closes it (CloseMainWindow).
  if (controller_->RunActive()) {
    event->ignore();
    controller_->CloseRequested = true;
    if (controller_->ProjectState == kStateRunning || controller_->ProjectState == kStateItemCommands) {
      RunGuarded([this] { controller_->StopDownload(); });
    }
    return;
  }
  SaveAtExit();
  event->accept();
}

void TfrmMain::CloseMainWindow() {
  // Called from inside the engine's pump: the window closes once it returns.
  QTimer::singleShot(0, this, &QWidget::close);
}

void TfrmMain::HideMainWindow() {
  hide();
}

// --- Commands -----------------------------------------------------------------------

void TfrmMain::RunGuarded(const std::function<void()>& command) {
  try {
    command();
  } catch (const std::exception& failure) {
    ShowMessage(failure.what(), std::string(kProgramName), TMessageKind::Error);
  }
  UpdateActions();
}

void TfrmMain::Execute(TActionId id) {
  TCrawlController& c = *controller_;
  switch (id) {
    case FileNewProject:
      NewProject("");
      break;
    case FileOpenProject:
      RunGuarded([this] { OpenProject(*session_); });
      RebuildReopenMenu();
      break;
    case FileReopen:
      break;
    case FileSaveProject:
      RunGuarded([this] { SaveProject(*session_); });
      break;
    case FileCloseProject:
      RunGuarded([this] { CloseProject(*session_); });
      RebuildReopenMenu();
      break;
    case FileDeleteProject:
      RunGuarded([this] { DeleteProject(*session_); });
      RebuildReopenMenu();
      break;
    case FileExit:
      close();
      break;
    case ProjectWizard:
      RunGuarded([this] {
        bool showWizard = setting_.ShowWizard;
        RunProjectWizard(
            *session_, showWizard,
            [this](TJXprojectOption& project, bool& show) {
              TfrmWizard wizard(this);
              wizard.ShowWizard = show;
              const int32_t result = wizard.exec();
              show = wizard.ShowWizard;
              if (result != kResultCancel) project = wizard.WizardOptions;
              return result;
            },
            [this](TJXprojectOption& project) { return EditSettingsDialog(project); });
        setting_.ShowWizard = showWizard;
      });
      RebuildReopenMenu();
      break;
    case ProjectGoDownload:
      if (c.ProjectState == kStateReady) {
        RunGuarded([&c] { c.GoDownload(); });
      } else if (c.ProjectState != kStateComplete) {
        RunGuarded([&c] { c.StartProjectDownload(); });
      }
      break;
    case ProjectDownloadStart:
      RunGuarded([&c] { c.StartProjectDownload(); });
      break;
    case ProjectDownloadRestart:
      RunGuarded([&c] { c.GoDownload(); });
      break;
    case ProjectDownloadRecover:
      RunGuarded([&c] { c.RecoverProjectDownload(); });
      break;
    case ProjectDownloadUpdate:
      RunGuarded([&c] { c.UpdateProjectDownload(); });
      break;
    case ProjectDownloadStop:
      RunGuarded([&c] { c.StopDownload(); });
      break;
    case ProjectConvertAllLink:
      break;
    case ProjectClearContent:
      RunGuarded([this] { ClearProjectContent(*session_); });
      break;
    case ProjectOpenFolder:
      ShellOpen(ProjectAddressFolder(c));
      break;
    case ProjectSetting:
      RunGuarded([this] {
        EditProjectSettings(*session_,
                            [this](TJXprojectOption& project) { return EditSettingsDialog(project); });
      });
      break;
    case ProjectProperties:
      ShowProjectProperties();
      break;
    case ItemDownloadStart:
      RunGuarded([this, id] { views_->Commands().StartItem(ItemTarget(id)); });
      break;
    case ItemDownloadRestart:
      RunGuarded([this, id] { views_->Commands().RestartItem(ItemTarget(id)); });
      break;
    case ItemDownloadRecover:
      RunGuarded([this, id] { views_->Commands().RecoverItem(ItemTarget(id)); });
      break;
    case ItemDownloadUpdate:
      RunGuarded([this, id] { views_->Commands().UpdateItem(ItemTarget(id)); });
      break;
    case ItemOpen:
      RunGuarded([this, id] { views_->Commands().OpenItem(ItemTarget(id)); });
      break;
    case ItemOpenFolder:
      RunGuarded([this, id] { views_->Commands().OpenItemFolder(ItemTarget(id)); });
      break;
    case ItemProperties:
      RunGuarded([this, id] { views_->Commands().ShowItemProperties(ItemTarget(id)); });
      break;
    case ItemConvertLink:
    case ItemDelete:
      break;
    case ProjectViewWeb:
      browserPane_->Show(Q(c.ProjectOptions.Url));
      break;
    case ProjectViewProject:
      browserPane_->Show(Q(ProjectStartPage(c.ProjectOptions)));
      break;
    case ViewShowToolBar:
      toolBar_->setVisible(Action(id)->isChecked());
      break;
    case ViewShowStatusBar:
      statusBar()->setVisible(Action(id)->isChecked());
      ArrangeStatusPanels();
      break;
    case ViewShowTextLabel: {
      const bool text = Action(id)->isChecked();
      toolBar_->setToolButtonStyle(text ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
      for (QToolButton* button : toolBar_->findChildren<QToolButton*>()) {
        if (button->defaultAction() == nullptr) continue;
        button->setToolButtonStyle(text ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
        // 66 by 66 with captions, 39 by 39 without. A caption wider than
        // its button widens it: a narrow window never squeezes a caption,
        // the buttons that find no room go behind the tool bar's "more" arrow.
        const int side = text ? 66 : 39;
        button->setFixedHeight(side);
        button->setMinimumWidth(text ? std::max(side, button->sizeHint().width()) : side);
        button->setMaximumWidth(text ? QWIDGETSIZE_MAX : side);
      }
      break;
    }
    case ViewProjectContent:
      leftPages_->setVisible(Action(id)->isChecked());
      break;
    case ViewOptions: {
      TfrmOption dialog(this);
      dialog.Options = c.ProgramOptions;
      if (dialog.exec() == kResultOk) {
        c.ProgramOptions = dialog.Options;
        SaveOptions(c.ProgramOptions);
        ApplyChartOptions();
        c.ApplyOptions();
      }
      break;
    }
    case HelpContent:
      // A missing help file says nothing.
      if (std::filesystem::exists("zjx.chm")) ShellOpen(std::filesystem::absolute("zjx.chm").string());
      break;
    case HelpAbout:
      if (about_ == nullptr) about_ = new TfrmAbout(this);
      about_->exec();
      break;
    case ConnectionStop: {
      const int tag = TProjectViews::ActionTag(Action(id));
      if (tag > 0) RunGuarded([&c, tag] { c.StopConnection(tag - 1); });
      break;
    }
    default:
      break;
  }
}

void TfrmMain::NewProject(const std::string& url) {
  RunGuarded([this, &url] {
    quarrion::NewProject(*session_, url, [this](TJXprojectOption& project, std::string_view address) {
      TfrmNewProject dialog(this, std::string(address), true);
      dialog.Settings = project;
      const int32_t result = dialog.exec();
      if (result == kResultOk || result == kResultRunNow) project = dialog.Settings;
      return result;
    });
  });
  RebuildReopenMenu();
}

void TfrmMain::LoadProjectFile(const std::string& fileName) {
  RunGuarded([this, &fileName] {
    std::error_code error;
    const std::string absolute = std::filesystem::absolute(fileName, error).string();
    LoadProject(*session_, absolute.empty() ? fileName : absolute);
  });
  RebuildReopenMenu();
}

void TfrmMain::ReopenClick(std::size_t index) {
  RunGuarded([this, index] { ReopenRecent(*session_, index); });
  RebuildReopenMenu();
}

void TfrmMain::RebuildReopenMenu() {
  reopenMenu_->clear();
  const TRecentList& recent = session_->Recent;
  for (std::size_t i = 0; i < recent.Count(); ++i) {
    // The tenth entry's key is its last digit, as "&10" would repeat the
    // first's; a '&' in a file name is shown, not taken for a key.
    const std::string number = std::to_string(i + 1);
    const QString caption = Q(number.substr(0, number.size() - 1)) + '&' +
                            Q(number.substr(number.size() - 1)) + ' ' +
                            Q(recent.Files()[i]).replace('&', "&&");
    QAction* entry = reopenMenu_->addAction(caption);
    entry->setStatusTip(Q(kReopenHint));
    connect(entry, &QAction::triggered, this, [this, i] { ReopenClick(i); });
  }
  UpdateActions();
}

void TfrmMain::ShowItemProperties(TItemId item) {
  const TDownload* download = controller_->DownloadList.Find(item);
  if (download == nullptr) return;
  std::unique_ptr<TfrmItemProp> form(TfrmItemProp::CreateForItem(this, *download));
  form->exec();
}

void TfrmMain::ShowProjectProperties() {
  if (controller_->ProjectState == kStateNoProject) return;
  std::unique_ptr<TfrmItemProp> form(TfrmItemProp::CreateForProject(this, controller_->ProjectOptions));
  form->exec();
}

bool TfrmMain::EditSettingsDialog(TJXprojectOption& project) {
  TfrmNewProject dialog(this, "", false);
  dialog.Settings = project;
  if (dialog.exec() != kResultOk) return false;
  project = dialog.Settings;
  return true;
}

// --- Enabling ---------------------------------------------------------------------------

void TfrmMain::UpdateActions() {
  TEnableContext context;
  context.State = controller_->ProjectState;
  context.RecentCount = static_cast<int32_t>(session_->Recent.Count());
  context.TotalError = controller_->ProjectOptions.TotalError;
  context.TotalLink = controller_->ProjectOptions.TotalLink;
  for (const TActionSpec& row : ActionTable()) {
    Action(row.Id)->setEnabled(ActionEnabled(row.Id, context));
  }
  UpdateItemActions();
}

TItemTarget TfrmMain::ItemTarget(TActionId id) const {
  return views_->TargetOf(TProjectViews::ActionTag(Action(id)));
}

void TfrmMain::UpdateItemActions() {
  // The item commands follow the item of the view the content menu serves
  // (its tag), by the same rules the views' menus use.
  const TItemActionState a = views_->Commands().ActionsFor(ItemTarget(ItemOpen));
  const std::pair<TActionId, bool> states[] = {
      {ItemDownloadStart, a.Start},   {ItemDownloadRestart, a.Restart},  {ItemDownloadRecover, a.Recover},
      {ItemDownloadUpdate, a.Update}, {ItemConvertLink, a.ConvertLinks}, {ItemOpen, a.Open},
      {ItemOpenFolder, a.OpenFolder}, {ItemProperties, a.Properties}};
  for (const auto& [id, enabled] : states) Action(id)->setEnabled(enabled);
}

void TfrmMain::PumpEngine() {
  bridge_->Pump();
}

// --- ICrawlView ---------------------------------------------------------------------------

void TfrmMain::ProjectStateChanged(int32_t state) {
  // The pages a project's browser may read are its copy's, fixed when it is
  // opened or made (the state leaves "no project") and gone when it closes.
  if (browserPane_ != nullptr) {
    if (state == kStateNoProject) {
      browserPane_->SetProjectFolder({});
    } else if (browserPane_->ProjectFolder().isEmpty()) {
      browserPane_->SetProjectFolder(Q(ProjectCopyFolder(controller_->ProjectOptions)));
    }
  }
  SetStatusText(1, Q(StateStatusText(state)));
  if (state == kStateNoProject) {
    // The project was cleared (closed, or about to make way for another):
    // the status bar's counts and speed go blank, as before any project was
    // opened, until the next run reports its own.
    requested_ = -1;
    queued_ = 0;
    for (const int panel : {2, 3, 4}) SetStatusText(panel, {});
  }
  if (infoPane_ != nullptr) {
    infoPane_->SetProjectState(state);
    // Nothing of the last run stays on the pane either, and the zeroed
    // counters show now rather than with the next refresh.
    if (state == kStateNoProject) {
      infoPane_->ClearRunFigures();
      Refresh();
    }
  }
  UpdateActions();
}

void TfrmMain::CountersChanged(const TCounterSnapshot& counters) {
  counters_ = counters;
  ScheduleRefresh();
}

void TfrmMain::QueueCountsChanged(int32_t requested, int32_t queued) {
  // Comes for every item: shown with the next refresh, not each time.
  requested_ = requested;
  queued_ = queued;
  ScheduleRefresh();
}

void TfrmMain::RunStarted() {
  // A run is watched on its figures from its first second.
  ShowDownloadInfo();
  UpdateActions();
}

void TfrmMain::RunEnded(bool) {
  views_->Flush();
  Refresh();
  infoPane_->ResetSpeedChart();
  UpdateActions();
}

void TfrmMain::BytesReceived(int64_t) {}

void TfrmMain::SlotRowsChanged(int32_t slotCount) {
  views_->SlotRowsChanged(slotCount);
}

void TfrmMain::SlotRowChanged(const TSlotRow& row) {
  views_->SlotRowChanged(row);
}

void TfrmMain::ItemAdded(TItemId item) {
  views_->ItemAdded(item);
}

void TfrmMain::ItemUpdated(TItemId item) {
  views_->ItemUpdated(item);
}

void TfrmMain::ItemRemoved(TItemId item) {
  views_->ItemRemoved(item);
}

void TfrmMain::ContentAboutToBeReset() {
  views_->ContentAboutToBeReset();
}

void TfrmMain::ContentReset(TNodeId root) {
  views_->ContentReset(root);
}

void TfrmMain::ContentNodesAboutToBeRemoved(TNodeId parent, const std::vector<TNodeId>& children) {
  views_->ContentNodesAboutToBeRemoved(parent, children);
}

void TfrmMain::ContentNodesRemoved(TNodeId parent) {
  views_->ContentNodesRemoved(parent);
}

void TfrmMain::ContentNodeAdded(TNodeId node) {
  views_->ContentNodeAdded(node);
}

void TfrmMain::ContentNodeUpdated(TNodeId node) {
  views_->ContentNodeUpdated(node);
}

void TfrmMain::ContentNodeExpanded(TNodeId node) {
  views_->ContentNodeExpanded(node);
}

void TfrmMain::ElapsedChanged(int32_t seconds) {
  infoPane_->SetElapsed(seconds);
}

void TfrmMain::StatusTextChanged(const std::string& text) {
  SetStatusText(0, Q(text));
}

void TfrmMain::SpeedChanged(double bytesPerSecond) {
  infoPane_->SetCurrentSpeed(bytesPerSecond);
}

void TfrmMain::AverageSpeedChanged(double kbPerSecond) {
  infoPane_->SetAverageSpeed(kbPerSecond);
  SetStatusText(4, QString::asprintf("%0.2f KB/s", kbPerSecond));
}

void TfrmMain::ScheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  QTimer::singleShot(kRefreshIntervalMs, this, &TfrmMain::Refresh);
}

void TfrmMain::Refresh() {
  refreshPending_ = false;
  if (requested_ >= 0) {
    SetStatusText(2, QString("%1 requested").arg(requested_));
    SetStatusText(3, QString("%1 queued").arg(queued_));
  }
  infoPane_->SetCounters(counters_);
}

// --- Asks (plain dialogs until the program's own exist) ----------------------------------

int32_t TfrmMain::AskSiteLogin(const std::string& site, std::string& userName, std::string& password) {
  TfrmAuthentication dialog(this);
  dialog.Site = site;
  dialog.User = userName;
  dialog.Pass = password;
  const int32_t result = dialog.exec();
  if (result == kResultOk) {
    userName = dialog.User;
    password = dialog.Pass;
  }
  return result;
}

int32_t TfrmMain::AskDialUp(const TDialUpRequest& request) {
  TfrmRAS dialog(this);
  TRasDialer& dialer = dialog.Dialer();
  dialer.EntryName = request.EntryName;
  dialer.UserName = request.UserName;
  dialer.Password = request.Password;
  dialer.RedialCount = request.RedialTimes;
  dialer.RedialDelay = request.DelaySeconds;
  return dialog.exec() == kDialConnected ? kResultOk : kResultCancel;
}

int32_t TfrmMain::AskCountdown(int32_t mode, int32_t seconds) {
  TfrmAuto dialog(this);
  dialog.SetMode(mode);
  dialog.SetSeconds(seconds);
  return dialog.exec() == kResultOk ? kResultOk : kResultCancel;
}

int32_t TfrmMain::ShowMessage(const std::string& text, const std::string& caption, TMessageKind kind) {
  QMessageBox box(IconOf(kind), Q(caption), Q(text), QMessageBox::Ok, this);
  // Names of files and addresses come from outside: never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
  return kResultOk;
}

// --- IProjectWindow ----------------------------------------------------------------------

TAnswer TfrmMain::Confirm(const std::string& text, const std::string& caption, bool withCancel,
                          TMessageKind kind) {
  QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
  if (withCancel) buttons |= QMessageBox::Cancel;
  QMessageBox box(kind == TMessageKind::Information ? QMessageBox::Question : IconOf(kind), Q(caption),
                  Q(text), buttons, this);
  // A question names projects and folders that come from outside too.
  box.setTextFormat(Qt::PlainText);
  switch (box.exec()) {
    case QMessageBox::Yes:
      return TAnswer::Yes;
    case QMessageBox::No:
      return TAnswer::No;
    default:
      return withCancel ? TAnswer::Cancel : TAnswer::No;
  }
}

bool TfrmMain::AskSaveFileName(const TFileDialog& dialog, std::string& fileName) {
  const QString chosen =
      QFileDialog::getSaveFileName(this, Q(dialog.Title), Q(dialog.Folder), QtFilter(dialog.Filter));
  if (chosen.isEmpty()) return false;
  fileName = S(chosen);
  if (!dialog.DefaultExt.empty() && std::filesystem::path(fileName).extension().empty())
    fileName += dialog.DefaultExt;
  return true;
}

bool TfrmMain::AskOpenFileName(const TFileDialog& dialog, std::string& fileName) {
  const QString chosen =
      QFileDialog::getOpenFileName(this, Q(dialog.Title), Q(dialog.Folder), QtFilter(dialog.Filter));
  if (chosen.isEmpty()) return false;
  fileName = S(chosen);
  return true;
}

void TfrmMain::SetCaption(const std::string& caption) {
  setWindowTitle(Q(caption));
}

void TfrmMain::ShowDownloadList() {
  rightPages_->setCurrentWidget(listPage_);
}

void TfrmMain::ShowDownloadInfo() {
  rightPages_->setCurrentWidget(infoPage_);
  // The page may have been hidden while the window changed size: it takes
  // its place now, and the chart fits the pane's width at once.
  infoPage_->setGeometry(infoPage_->parentWidget()->contentsRect());
  infoPage_->layout()->activate();
  infoPane_->ArrangeInfoPane();
}

void TfrmMain::SetBusy(bool busy) {
  if (busy) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void TfrmMain::ApplyProjectAuth() {
  controller_->ApplyOptions();
}

}  // namespace quarrion
