// The main window: menus, tool bar, the two page controls of the project
// views, the six-panel status bar, the start-up sequence with its command
// line, and the window layout kept between runs. It owns the crawl controller
// and is its view (ICrawlView) and the project commands' window
// (IProjectWindow); the engine's main-thread queue runs inside Qt's loop.
#pragma once

#include <QMainWindow>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "engine/DialUp.h"
#include "engine/ProjectCommands.h"
#include "foundation/JX_types.h"
#include "ui/ActionTable.h"
#include "ui/CommandLine.h"
#include "ui/WindowLayout.h"

class QAction;
class QLabel;
class QMenu;
class QSplitter;
class QTabWidget;
class QToolBar;
class QTreeView;

namespace quarrion {

class TBrowserPane;
class TInfoPane;
class TQueueBridge;
class TProjectViews;
struct TItemTarget;
class TfrmAbout;

class TfrmMain : public QMainWindow, public ICrawlView, public IProjectWindow {
  Q_OBJECT

 public:
  // `args`: the command line after the program name.
  explicit TfrmMain(const std::vector<std::string>& args = {}, QWidget* parent = nullptr);
  ~TfrmMain() override;

  TCrawlController& Controller() { return *controller_; }
  TProjectSession& Session() { return *session_; }
  const TStartRequest& StartRequest() const { return start_; }
  const TJXsetting& Setting() const { return setting_; }
  TQueueBridge& Bridge() { return *bridge_; }
  TProjectViews& Views() { return *views_; }

  QAction* Action(TActionId id) const { return actions_[static_cast<std::size_t>(id)]; }
  QMenu* ReopenMenu() const { return reopenMenu_; }
  QMenu* ProjectDownloadMenu() const { return projectDownloadMenu_; }
  QMenu* ItemDownloadMenu() const { return itemDownloadMenu_; }
  QTabWidget* LeftPages() const { return leftPages_; }
  QTabWidget* RightPages() const { return rightPages_; }
  QToolBar* ToolBar() const { return toolBar_; }
  QWidget* FreewarePanel() const { return freewarePanel_; }
  TInfoPane* InfoPane() const { return infoPane_; }
  TBrowserPane* BrowserPane() const { return browserPane_; }

  void SetStatusText(int panel, const QString& text);
  QString StatusText(int panel) const;
  int StatusPanelWidth(int panel) const;
  void ArrangeStatusPanels();
  // Enables every action from the table for the project state and selection.
  void UpdateActions();
  // Asks the engine queue for everything waiting, as the notifier would.
  void PumpEngine();

  // The project commands.
  void NewProject(const std::string& url);
  void LoadProjectFile(const std::string& fileName);
  void ReopenClick(std::size_t index);
  void RebuildReopenMenu();
  // The properties dialogs: of one item (the project views' command) and of the project.
  void ShowItemProperties(TItemId item);
  void ShowProjectProperties();

  // ICrawlView.
  void ProjectStateChanged(int32_t state) override;
  void CountersChanged(const TCounterSnapshot& counters) override;
  void QueueCountsChanged(int32_t requested, int32_t queued) override;
  void RunStarted() override;
  void RunEnded(bool stopped) override;
  void BytesReceived(int64_t count) override;
  void SlotRowsChanged(int32_t slotCount) override;
  void SlotRowChanged(const TSlotRow& row) override;
  void ItemAdded(TItemId item) override;
  void ItemUpdated(TItemId item) override;
  void ItemRemoved(TItemId item) override;
  void ContentAboutToBeReset() override;
  void ContentReset(TNodeId root) override;
  void ContentNodesAboutToBeRemoved(TNodeId parent, const std::vector<TNodeId>& children) override;
  void ContentNodesRemoved(TNodeId parent) override;
  void ContentNodeAdded(TNodeId node) override;
  void ContentNodeUpdated(TNodeId node) override;
  void ContentNodeExpanded(TNodeId node) override;
  void ElapsedChanged(int32_t seconds) override;
  void StatusTextChanged(const std::string& text) override;
  void SpeedChanged(double bytesPerSecond) override;
  void AverageSpeedChanged(double kbPerSecond) override;
  void CloseMainWindow() override;
  void HideMainWindow() override;
  int32_t AskSiteLogin(const std::string& site, std::string& userName, std::string& password) override;
  int32_t AskDialUp(const TDialUpRequest& request) override;
  int32_t AskCountdown(int32_t mode, int32_t seconds) override;
  int32_t ShowMessage(const std::string& text, const std::string& caption, TMessageKind kind) override;

  // IProjectWindow.
  TAnswer Confirm(const std::string& text, const std::string& caption, bool withCancel,
                  TMessageKind kind) override;
  bool AskSaveFileName(const TFileDialog& dialog, std::string& fileName) override;
  bool AskOpenFileName(const TFileDialog& dialog, std::string& fileName) override;
  void SetCaption(const std::string& caption) override;
  void ShowDownloadList() override;
  void ShowDownloadInfo() override;
  void SetBusy(bool busy) override;
  void ApplyProjectAuth() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void CreateActions();
  void CreateMenus();
  void CreateToolBar();
  void CreateStatusBar();
  void CreateViews();
  void RestoreLayout();
  // The chart's options into the info pane, which is then wide enough for its caption.
  void ApplyChartOptions();
  // Puts `text` in a status panel, whoever it comes from.
  void ShowStatusText(int panel, const QString& text);
  void SaveLayout();
  void SaveAtExit();
  void ApplicationActivate();
  void Execute(TActionId id);
  void RunGuarded(const std::function<void()>& command);
  QAction* MenuEntry(QMenu* menu, const QString& caption, TActionId id);
  void ScheduleRefresh();
  TItemTarget ItemTarget(TActionId id) const;
  void UpdateItemActions();
  void Refresh();
  // The settings dialog in edit mode on `project`; true when OK took it.
  bool EditSettingsDialog(TJXprojectOption& project);

  std::unique_ptr<TCrawlController> controller_;
  std::unique_ptr<TProjectSession> session_;
  std::unique_ptr<TRasDialUpLine> dialUpLine_;
  TQueueBridge* bridge_ = nullptr;
  TStartRequest start_;
  TJXsetting setting_;
  bool firstActivation_ = true;
  bool savedAtExit_ = false;
  bool refreshPending_ = false;

  std::array<QAction*, static_cast<std::size_t>(TActionId::Count)> actions_{};
  QMenu* reopenMenu_ = nullptr;
  QMenu* projectDownloadMenu_ = nullptr;
  QMenu* itemDownloadMenu_ = nullptr;
  QMenu* downloadDropDown_ = nullptr;
  QToolBar* toolBar_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QTabWidget* leftPages_ = nullptr;
  QTabWidget* rightPages_ = nullptr;
  QWidget* freewarePanel_ = nullptr;
  QWidget* infoPage_ = nullptr;
  TInfoPane* infoPane_ = nullptr;
  int infoPaneLeast_ = 0;  // the pane's own least width
  TBrowserPane* browserPane_ = nullptr;
  QMenu* browserMenu_ = nullptr;
  QWidget* listPage_ = nullptr;
  QWidget* browserPage_ = nullptr;
  TProjectViews* views_ = nullptr;
  QMenu* contentMenu_ = nullptr;
  QMenu* connectionMenu_ = nullptr;
  QTreeView* contentView_ = nullptr;
  QTreeView* listView_ = nullptr;
  QTreeView* connectionView_ = nullptr;
  QWidget* statusRow_ = nullptr;
  std::array<QLabel*, kStatusPanelCount> panels_{};
  TCounterSnapshot counters_;
  int32_t requested_ = -1;  // queue counts not shown yet; -1: none came
  int32_t queued_ = 0;
  TfrmAbout* about_ = nullptr;
  // Held while a modal dialog blocks the window.
  std::optional<TRunGate::THold> dialogHold_;
};

}  // namespace quarrion
