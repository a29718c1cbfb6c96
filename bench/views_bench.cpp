// views-bench: the cost the project views add to a big project. Adds N items
// (pages of 40 links, pages below pages) through the crawl controller, once
// with no views and once with the views shown and their collected changes
// flushed every 1,000 items (a crawl flushes a few times a second), then
// times one repaint of the views at full size and a whole project read in
// one piece (a reset). Runs on Qt's offscreen platform.
//
//   views-bench [items] [bare|views]   (default 50000, both)
// "bare" or "views" runs one half alone, so two processes can be timed in pairs.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QSplitter>
#include <QTabWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/CrawlController.h"
#include "foundation/JX_const.h"
#include "ui/LeakSuppressions.h"
#include "ui/views/ProjectViews.h"

namespace {

using namespace quarrion;

// Forwards the item, slot and content-tree notifications to Views when it is set, and drops them
// while it is null, as in the bare half. Run, counter and byte events are ignored, and every
// question is answered with cancel or ok, so no dialog can stop a timed run.
class TBenchView : public ICrawlView {
 public:
  TProjectViews* Views = nullptr;
  void ProjectStateChanged(int32_t) override {}
  void CountersChanged(const TCounterSnapshot&) override {}
  void QueueCountsChanged(int32_t, int32_t) override {}
  void RunStarted() override {}
  void RunEnded(bool) override {}
  void BytesReceived(int64_t) override {}
  void SlotRowsChanged(int32_t n) override {
    if (Views) Views->SlotRowsChanged(n);
  }
  void SlotRowChanged(const TSlotRow& r) override {
    if (Views) Views->SlotRowChanged(r);
  }
  void ItemAdded(TItemId id) override {
    if (Views) Views->ItemAdded(id);
  }
  void ItemUpdated(TItemId id) override {
    if (Views) Views->ItemUpdated(id);
  }
  void ItemRemoved(TItemId id) override {
    if (Views) Views->ItemRemoved(id);
  }
  void ContentAboutToBeReset() override {
    if (Views) Views->ContentAboutToBeReset();
  }
  void ContentReset(TNodeId root) override {
    if (Views) Views->ContentReset(root);
  }
  void ContentNodesAboutToBeRemoved(TNodeId p, const std::vector<TNodeId>& c) override {
    if (Views) Views->ContentNodesAboutToBeRemoved(p, c);
  }
  void ContentNodesRemoved(TNodeId p) override {
    if (Views) Views->ContentNodesRemoved(p);
  }
  void ContentNodeAdded(TNodeId n) override {
    if (Views) Views->ContentNodeAdded(n);
  }
  void ContentNodeUpdated(TNodeId n) override {
    if (Views) Views->ContentNodeUpdated(n);
  }
  void ContentNodeExpanded(TNodeId n) override {
    if (Views) Views->ContentNodeExpanded(n);
  }
  int32_t AskSiteLogin(const std::string&, std::string&, std::string&) override { return kResultCancel; }
  int32_t AskDialUp(const TDialUpRequest&) override { return kResultCancel; }
  int32_t AskCountdown(int32_t, int32_t) override { return kResultCancel; }
  int32_t ShowMessage(const std::string&, const std::string&, TMessageKind) override { return kResultOk; }
};

// Takes each download the controller hands over and keeps none of it.
class TNullSink : public IDownloadSink {
 public:
  void AddDownload(TDownload&) override {}
};

// Both halves run this same set-up, so their controllers start from equal options and an empty
// tree named P.
void SetUp(TCrawlController& c, TNullSink& sink) {
  c.ProjectOptions = TJXprojectOption{};
  for (int i = 0; i < kFileTypeCount; ++i) c.ProjectOptions.FileType[i] = DefaultFileTypes[i];
  c.ProjectOptions.ProjectName = "P";
  c.ProjectOptions.RootPath = "/nonexistent/views-bench/";
  c.ProjectOptions.ProjectFolder = "/nonexistent/views-bench/P/";
  c.ProjectOptions.Url = "http://site.test/index.html";
  c.LoadUrlFilters();
  c.SetDownloadSink(&sink);
  c.ResetProjectTree("P");
}

// Adds `count` items, 40 to a page, each page below an earlier one; returns
// milliseconds, without the time spent painting (`painting` gets that).
double AddItems(TCrawlController& c, int count, TProjectViews* views, double* painting = nullptr) {
  QElapsedTimer timer;
  timer.start();
  qint64 paintNs = 0;
  // Runs the pending Qt events, which include the repaint after a Flush. Its time goes into
  // paintNs, which is taken off the total at the end.
  const auto paint = [&] {
    QElapsedTimer p;
    p.start();
    QApplication::processEvents();
    paintNs += p.nsecsElapsed();
  };
  // The root is the first parent. Each block of 40 items then goes below the first item of the
  // block before it, so the pages form a chain that gets deeper.
  std::vector<TNodeId> pages{c.ContentTree.Root()};
  for (int i = 0; i < count; ++i) {
    // With every item added, pages has i/40+1 entries at item i. For i=80 that is root, n0 and
    // n40, so index 2 picks n40. The modulo keeps the index in range only when some items were not
    // added.
    const TNodeId parent = pages[static_cast<std::size_t>(i / 40) % pages.size()];
    // Names spread over 97 folders; for i=123 the name is "d26/page-123.html".
    const std::string name = "d" + std::to_string(i % 97) + "/page-" + std::to_string(i) + ".html";
    TDownload* item = c.AddDownloadItem("http://site.test/" + name, "", kScopeInside, parent, 1, "",
                                        c.ProjectOptions.ProjectFolder + "site.test/" + name);
    // An item that came back null adds no page, so later blocks wrap round to earlier parents.
    if (item != nullptr && i % 40 == 0) pages.push_back(c.ContentTree.NodeOfItem(c.IdOf(*item)));
    // Flushes after items 999, 1999 and so on. The flush after the loop covers the rest, so 50000
    // items make 50+1 flushes, the count printed below.
    if (views != nullptr && i % 1000 == 999) {
      views->Flush();
      paint();
    }
  }
  if (views != nullptr) {
    views->Flush();
    paint();
  }
  if (painting != nullptr) *painting = static_cast<double>(paintNs) / 1e6;
  // The time spent painting is left out, so the add figures of both halves measure the same work.
  return static_cast<double>(timer.nsecsElapsed() - paintNs) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Offscreen is only the default; a platform set by the caller is kept.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // A non-numeric count becomes 0 items.
  const int count = argc > 1 ? std::atoi(argv[1]) : 50000;
  const std::string only = argc > 2 ? argv[2] : "";

  double bare = 0;
  // Any second argument other than "views" runs this half, so a misspelt one runs both.
  if (only != "views") {
    TBenchView view;
    TCrawlController c(view);
    TNullSink sink;
    SetUp(c, sink);
    bare = AddItems(c, count, nullptr);
  }
  if (only == "bare") {
    std::printf("items %d, add, no views %.1f ms\n", count, bare);
    return 0;
  }

  TBenchView view;
  TCrawlController c(view);
  TNullSink sink;
  SetUp(c, sink);
  // The views are attached and shown before any item is added, so every notification during
  // AddItems reaches them.
  TProjectViews views(c, TItemCommandHost{});
  view.Views = &views;
  views.ContentReset(c.ContentTree.Root());
  QSplitter split;
  split.addWidget(views.ContentTree());
  QTabWidget tabs;
  tabs.addTab(views.DownloadList(), "Download List");
  split.addWidget(&tabs);
  split.resize(1200, 800);
  split.show();
  // Lets the first show and layout finish before the timer starts.
  QApplication::processEvents();
  double painting = 0;
  const double withViews = AddItems(c, count, &views, &painting);

  QElapsedTimer timer;
  timer.start();
  // Ten renders with the list scrolled to the bottom are averaged. Scrolling back to the top makes
  // each round scroll the whole way again.
  for (int i = 0; i < 10; ++i) {
    views.DownloadList()->scrollToBottom();
    QImage frame(split.size(), QImage::Format_ARGB32);
    split.render(&frame);
    views.DownloadList()->scrollToTop();
  }
  const double repaint = static_cast<double>(timer.nsecsElapsed()) / 1e6 / 10;

  timer.restart();
  // The reset is timed together with the event processing after it, which includes the repaint of
  // the rebuilt tree.
  views.ContentAboutToBeReset();
  views.ContentReset(c.ContentTree.Root());
  QApplication::processEvents();
  const double reset = static_cast<double>(timer.nsecsElapsed()) / 1e6;

  if (only == "views") {
    std::printf("items %d, add, views shown %.1f ms, painting %.1f ms\n", count, withViews, painting);
    // views is destroyed before view and c, so the pointer is cleared to keep any later
    // notification away from it.
    view.Views = nullptr;
    return 0;
  }
  std::printf("items                         %d\n", count);
  std::printf("add, no views                 %.1f ms\n", bare);
  // For example, 600 ms with views against 500 ms bare prints +20.0%.
  std::printf("add, views shown, flushed     %.1f ms (+%.1f%%) without painting\n", withViews,
              (withViews / bare - 1) * 100);
  std::printf("painting after each flush     %.1f ms in all (%d flushes)\n", painting, count / 1000 + 1);
  std::printf("one repaint of the views      %.2f ms\n", repaint);
  std::printf("tree shown anew (reset)       %.1f ms\n", reset);
  view.Views = nullptr;
  return 0;
}
