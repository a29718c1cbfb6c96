/*
 * Builds the pictures for content tree image indexes and download list row states, and keeps each
 * one once made. The folder picture comes from the desktop icon theme when it has one. Every other
 * picture is painted here with QPainter on a 16×16 transparent pixmap: a folder, a page or a dot,
 * optionally with a coloured disc in the lower right. ContentImage and RowStateImage each look the
 * index up in their own hash and only build a picture on its first request. Indexes that match
 * nothing give a null QIcon, and that result is stored too, so it is not rebuilt.
 */
#include "ui/views/ViewImages.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>

#include "engine/ContentTree.h"
#include "engine/DownloadList.h"

namespace quarrion {

namespace {

enum class TShape { Folder, Page, Dot };

// A small picture of our own: a folder, a page with a folded corner, or a dot.
QIcon Drawn(TShape shape, const QColor& fill, const QColor& mark = QColor()) {
  QPixmap pixmap(16, 16);
  // A transparent fill keeps the area outside the shape see-through on any row colour.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The outline is a darker shade of the fill. With antialiasing on, the half-pixel coordinates
  // below put each one-pixel edge on whole pixels, so edges stay sharp.
  p.setPen(fill.darker(160));
  p.setBrush(fill);
  switch (shape) {
    case TShape::Folder:
      p.drawRect(QRectF(1.5, 4.5, 13, 9));
      p.drawRect(QRectF(1.5, 2.5, 6, 2));
      break;
    case TShape::Page: {
      const QPointF outline[] = {{3.5, 1.5}, {10.5, 1.5}, {13.5, 4.5}, {13.5, 14.5}, {3.5, 14.5}};
      p.drawPolygon(outline, 5);
      break;
    }
    case TShape::Dot:
      p.drawEllipse(QRectF(3.5, 3.5, 9, 9));
      break;
  }
  // A default QColor is invalid, which means no disc; the queued group relies on this to show a
  // plain white page.
  if (mark.isValid()) {
    p.setPen(Qt::NoPen);
    p.setBrush(mark);
    p.drawEllipse(QRectF(8, 8, 7, 7));
  }
  return QIcon(pixmap);
}

// QIcon::fromTheme returns `fallback` when the current theme has no icon of that name.
QIcon Themed(const char* name, const QIcon& fallback) {
  return QIcon::fromTheme(QString::fromLatin1(name), fallback);
}

QIcon MakeContentImage(int index) {
  // The root and the selected root share one picture.
  if (index == kRootImage || index == kRootSelectedImage)
    return Themed("folder", Drawn(TShape::Folder, QColor(240, 200, 90)));
  if (index == kDownloadingImage) return Drawn(TShape::Page, Qt::white, QColor(240, 150, 20));
  struct TGroup {
    int Base;
    QColor Mark;
  };
  const TGroup groups[] = {
      {kSavedImageBase, QColor(40, 160, 60)},      {kErrorImageBase, QColor(210, 40, 40)},
      {kCanceledImageBase, QColor(130, 130, 130)}, {kQueuedImageBase, QColor()},
      {kFilteredImageBase, QColor(200, 200, 200)}, {kUpdateImageBase, QColor(30, 140, 200)},
  };
  for (const TGroup& g : groups) {
    // Each group holds the file types 1 to 8 after its base.
    if (index > g.Base && index <= g.Base + 8) {
      // Filtered pages are drawn on grey paper instead of white.
      const QColor page = g.Base == kFilteredImageBase ? QColor(235, 235, 235) : QColor(Qt::white);
      return Drawn(TShape::Page, page, g.Mark);
    }
  }
  // An index in no group, and not the root or downloading, gets a null icon.
  return QIcon();
}

QIcon MakeRowStateImage(int state) {
  switch (state) {
    case kRowFiltered:
      return Drawn(TShape::Dot, QColor(200, 200, 200));
    case kRowNone:
      return Drawn(TShape::Dot, QColor(245, 245, 245));
    case kRowSaved:
      return Drawn(TShape::Dot, QColor(40, 160, 60));
    case kRowParsed:
      return Drawn(TShape::Dot, QColor(30, 110, 200));
    case kRowCanceled:
      return Drawn(TShape::Dot, QColor(130, 130, 130));
    case kRowError:
      return Drawn(TShape::Dot, QColor(210, 40, 40));
    case kRowDownloading:
      return Drawn(TShape::Dot, QColor(240, 150, 20));
    default:
      return QIcon();
  }
}

}  // namespace

QIcon ContentImage(int index) {
  // Never freed: a picture must not be released after the application object is gone.
  static auto* cache = new QHash<int, QIcon>();
  // A hit returns the stored icon. A miss builds the icon once, and insert's iterator hands back
  // the stored copy.
  const auto it = cache->constFind(index);
  if (it != cache->constEnd()) return *it;
  return cache->insert(index, MakeContentImage(index)).value();
}

QIcon RowStateImage(int state) {
  // Same scheme as ContentImage, with a separate cache keyed by row state.
  static auto* cache = new QHash<int, QIcon>();
  const auto it = cache->constFind(state);
  if (it != cache->constEnd()) return *it;
  return cache->insert(state, MakeRowStateImage(state)).value();
}

}  // namespace quarrion
