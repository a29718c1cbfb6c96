// Loads arbitrary bytes as a project file. A refused file must leave the
// targets as they were; an accepted one lives in the folder it was read from,
// under its file's name, whatever root and name it stores, with every item's
// file strictly inside its project folder, and must save and load again, its
// second save giving the very same bytes as the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/JX_project.h"
#include "engine/MirrorLayout.h"

namespace {

constexpr const char* kFileFolder = "/fuzz/root/";

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Save(const quarrion::TJXprojectOption& p, const quarrion::TDownloadList& list,
                 const quarrion::TContentTree& tree) {
  quarrion::TMemoryStream stream;
  quarrion::WriteProjectOptions(stream, p);
  quarrion::WriteProjectData(stream, p, list, tree);
  return stream.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrion;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TJXprojectOption options;
  options.ProjectName = "keep";
  TDownloadList list;
  auto item = std::make_unique<TDownload>();
  item->Url = "keep";
  list.Add(std::move(item));
  TContentTree tree;
  tree.Reset("keep");

  TMemoryStream in(bytes);
  const TProjectReadResult result =
      ReadProjectStream(in, TJXprojectOption{}, options, list, tree, {kFileFolder, "site.ZJX"});
  if (result.Kind == TProjectRead::Damaged) {
    Check(options.ProjectName == "keep" && list.Count() == 1 && list[0].Url == "keep" && tree.Count() == 1);
    return 0;
  }
  if (result.Kind == TProjectRead::NotProject) return 0;
  Check(options.RootPath == kFileFolder && options.ProjectName == "site" &&
        options.ProjectFolder == ProjectFolderOf(options));
  std::string folder = options.ProjectFolder;
  folder.pop_back();
  for (size_t i = 0; i < list.Count(); ++i) Check(IsInsideFolder(folder, list[i].SaveAs));
  if (result.Kind != TProjectRead::Complete) return 0;

  const std::string first = Save(options, list, tree);
  TJXprojectOption options2;
  TDownloadList list2;
  TContentTree tree2;
  TMemoryStream again(first);
  Check(
      ReadProjectStream(again, TJXprojectOption{}, options2, list2, tree2, {kFileFolder, "site.ZJX"}).Kind ==
      TProjectRead::Complete);
  Check(list2.Count() == list.Count() && tree2.Count() == tree.Count());
  Check(Save(options2, list2, tree2) == first);
  return 0;
}
