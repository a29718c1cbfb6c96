// A small open project for the view tests: a crawl controller over a
// recording view, a project folder in a scratch folder, and items under the
// tree's root and under one another, with no network (new downloads go to a
// recording sink).
#pragma once

#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "foundation/JX_const.h"
#include "support/PeerProcess.h"
#include "support/RecordingCrawlView.h"

namespace quarrion {

class TRecordingSink : public IDownloadSink {
 public:
  void AddDownload(TDownload& item) override { Urls.push_back(item.Url); }
  std::vector<std::string> Urls;
};

struct TViewsTestProject {
  testsupport::TScratchDir scratch;
  TRecordingCrawlView view;
  TCrawlController c{view};
  TRecordingSink sink;

  TViewsTestProject() {
    c.ProjectOptions = TJXprojectOption{};
    for (int i = 0; i < kFileTypeCount; ++i) c.ProjectOptions.FileType[i] = DefaultFileTypes[i];
    c.ProjectOptions.ProjectName = "P";
    c.ProjectOptions.RootPath = scratch.Path() + "/root/";
    c.ProjectOptions.ProjectFolder = scratch.Path() + "/root/P/";
    c.ProjectOptions.ProjectFile = scratch.Path() + "/root/P.zjx";
    c.ProjectOptions.Url = "http://site.test/index.html";
    c.LoadUrlFilters();
    c.SetDownloadSink(&sink);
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
