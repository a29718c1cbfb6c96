#include "ui/views/TextRoom.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyleOptionViewItem>
#include <algorithm>
#include <cmath>

namespace quarrion {

namespace {

// Past this many pixels over the text's own width no style keeps more room.
constexpr int kMostSideRoom = 200;

QStyleOptionHeader HeaderOption(const QHeaderView* header, const QString& caption, int width) {
  QStyleOptionHeader option;
  option.initFrom(header);
  option.orientation = header->orientation();
  option.textAlignment = header->defaultAlignment();
  option.text = caption;
  option.rect = QRect(0, 0, width, std::max(header->height(), header->sizeHint().height()));
  return option;
}

}  // namespace

int DrawnTextWidth(const QWidget* widget, const QString& text) {
  const QFontMetrics metrics(widget->font(), widget);
  // Text is laid out in fractions of a pixel; the ellipsis comes in as soon
  // as the room is short of the whole advance, rounded or not.
  int width = static_cast<int>(std::ceil(QFontMetricsF(widget->font(), widget).horizontalAdvance(text)));
  const int most = width + kMostSideRoom;
  while (width < most && metrics.elidedText(text, Qt::ElideRight, width) != text) ++width;
  return width;
}

bool DrawnWhole(const QWidget* widget, const QString& text, int room) {
  return room >= 0 && QFontMetrics(widget->font(), widget).elidedText(text, Qt::ElideRight, room) == text;
}

int CellWidthFor(const QAbstractItemView* view, const QString& text) {
  QStyleOptionViewItem option;
  option.initFrom(view);
  option.font = view->font();
  option.fontMetrics = view->fontMetrics();
  option.text = text;
  option.features = QStyleOptionViewItem::HasDisplay;
  option.textElideMode = view->textElideMode();
  const QStyle* style = view->style();
  const int byStyle = style->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), view).width();
  // The style keeps this much beside the text on either side when it draws a cell.
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
  return std::max(byStyle, DrawnTextWidth(view, text) + 2 * margin);
}

int HeaderCaptionRoom(const QHeaderView* header, const QString& caption, int width) {
  const QStyleOptionHeader option = HeaderOption(header, caption, width);
  const QStyle* style = header->style();
  // The header cuts its caption to the label's place less a margin on either side.
  return style->subElementRect(QStyle::SE_HeaderLabel, &option, header).width() -
         2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
}

int HeaderSectionWidthFor(const QHeaderView* header, const QString& caption) {
  const QStyleOptionHeader option = HeaderOption(header, caption, 0);
  const int text = DrawnTextWidth(header, caption);
  int width = header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header).width();
  const int most = text + kMostSideRoom;
  while (width < most && HeaderCaptionRoom(header, caption, width) < text) ++width;
  return width;
}

}  // namespace quarrion
