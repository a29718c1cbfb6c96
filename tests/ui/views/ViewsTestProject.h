// A small open project for the view tests: a crawl controller over a
// recording view, a project folder in a scratch folder, and items under the
// tree's root and under one another, with no network (new downloads go to a
// recording sink).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "foundation/JX_const.h"
#include "support/FileTypes.h"
#include "support/PeerProcess.h"
#include "support/RecordingCrawlView.h"
#include "ui/views/ProjectViews.h"

namespace quarrion {

class TRecordingSink : public IDownloadSink {
 public:
  void AddDownload(TDownload& item) override { Urls.push_back(item.Url); }
  std::vector<std::string> Urls;
};

// Records like the test view and passes the view reports on to the project
// views once they exist, as the window does.
class TForwardingView : public TRecordingCrawlView {
 public:
  TProjectViews* Views = nullptr;

  void ItemAdded(TItemId item) override {
    TRecordingCrawlView::ItemAdded(item);
    if (Views != nullptr) Views->ItemAdded(item);
  }
  void ItemUpdated(TItemId item) override {
    TRecordingCrawlView::ItemUpdated(item);
    if (Views != nullptr) Views->ItemUpdated(item);
  }
  void ItemRemoved(TItemId item) override {
    TRecordingCrawlView::ItemRemoved(item);
    if (Views != nullptr) Views->ItemRemoved(item);
  }
  void ContentAboutToBeReset() override {
    TRecordingCrawlView::ContentAboutToBeReset();
    if (Views != nullptr) Views->ContentAboutToBeReset();
  }
  void ContentReset(TNodeId root) override {
    TRecordingCrawlView::ContentReset(root);
    if (Views != nullptr) Views->ContentReset(root);
  }
  void ContentNodesAboutToBeRemoved(TNodeId parent, const std::vector<TNodeId>& children) override {
    TRecordingCrawlView::ContentNodesAboutToBeRemoved(parent, children);
    if (Views != nullptr) Views->ContentNodesAboutToBeRemoved(parent, children);
  }
  void ContentNodesRemoved(TNodeId parent) override {
    TRecordingCrawlView::ContentNodesRemoved(parent);
    if (Views != nullptr) Views->ContentNodesRemoved(parent);
  }
  void ContentNodeAdded(TNodeId node) override {
    TRecordingCrawlView::ContentNodeAdded(node);
    if (Views != nullptr) Views->ContentNodeAdded(node);
  }
  void ContentNodeUpdated(TNodeId node) override {
    TRecordingCrawlView::ContentNodeUpdated(node);
    if (Views != nullptr) Views->ContentNodeUpdated(node);
  }
  void ContentNodeExpanded(TNodeId node) override {
    TRecordingCrawlView::ContentNodeExpanded(node);
    if (Views != nullptr) Views->ContentNodeExpanded(node);
  }
  void SlotRowsChanged(int32_t count) override {
    TRecordingCrawlView::SlotRowsChanged(count);
    if (Views != nullptr) Views->SlotRowsChanged(count);
  }
  void SlotRowChanged(const TSlotRow& row) override {
    TRecordingCrawlView::SlotRowChanged(row);
    if (Views != nullptr) Views->SlotRowChanged(row);
  }
};

struct TViewsTestProject {
  testsupport::TScratchDir scratch;
  TForwardingView view;
  TCrawlController c{view};
  TRecordingSink sink;

  // `recordDownloads`: new downloads go to the recording sink, not to the network.
  explicit TViewsTestProject(bool recordDownloads = true) {
    c.ProjectOptions = TJXprojectOption{};
    // Every group taken ("+"), so new items are to be downloaded.
    testsupport::AllowEveryFileType(c.ProjectOptions);
    c.ProjectOptions.ProjectName = "P";
    c.ProjectOptions.RootPath = scratch.Path() + "/root/";
    c.ProjectOptions.ProjectFolder = scratch.Path() + "/root/P/";
    c.ProjectOptions.ProjectFile = scratch.Path() + "/root/P.zjx";
    c.ProjectOptions.Url = "http://site.test/index.html";
    c.LoadUrlFilters();
    if (recordDownloads) c.SetDownloadSink(&sink);
    c.ResetProjectTree("P");
    c.ProjectState = kStateReady;
  }

  // A new item below `parent` (the root when none is named).
  TItemId Add(const std::string& name, TNodeId parent = kNoNode) {
    if (parent == kNoNode) parent = c.ContentTree.Root();
    TDownload* item = c.AddDownloadItem("http://site.test/" + name, "", kScopeInside, parent, 1, "",
                                        c.ProjectOptions.ProjectFolder + "site.test/" + name);
    return item != nullptr ? c.IdOf(*item) : kNoItem;
  }
  TNodeId NodeOf(TItemId id) const { return c.ContentTree.NodeOfItem(id); }
  TDownload& Item(TItemId id) { return *c.DownloadList.Find(id); }
};

}  // namespace quarrion
