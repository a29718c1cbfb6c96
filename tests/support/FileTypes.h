// The file types a project has when every group and every extension is
// ticked: the compiled-in groups, each "." before an extension turned into
// the "+" that marks it allowed. One copy for the tests that crawl a site.
#pragma once

#include <algorithm>

#include "foundation/JX_const.h"
#include "foundation/JX_types.h"

namespace testsupport {

inline void AllowEveryFileType(quarrion::TJXprojectOption& options) {
  for (int i = 0; i < quarrion::kFileTypeCount; ++i) {
    options.FileType[i] = quarrion::DefaultFileTypes[i];
    std::replace(options.FileType[i].Extensions.begin(), options.FileType[i].Extensions.end(), '.', '+');
  }
}

}  // namespace testsupport
