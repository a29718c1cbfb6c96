// The pictures of the project views: the content tree's node images (root,
// downloading, and per file type saved, failed, cancelled, queued, filtered
// and updated) and the download list's row state images. Taken from the
// desktop's icon theme where it has one that fits, else drawn here, so every
// index has a picture on any desktop.
#pragma once

#include <QIcon>

namespace quarrion {

// An image index of the content tree (kRootImage, kSavedImageBase + type, ...).
QIcon ContentImage(int index);
// A row state image of the download list (kRowFiltered .. kRowDownloading).
QIcon RowStateImage(int state);

}  // namespace quarrion
