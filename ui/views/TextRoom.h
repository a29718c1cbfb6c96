// How much room a text takes as the window draws it: whole pixels enough
// that no ellipsis takes the place of its end, in a plain label, in a cell
// of a list and in a section of a list's header, frames and margins included
// as the style draws them.
#pragma once

#include <QString>

class QAbstractItemView;
class QHeaderView;
class QWidget;

namespace quarrion {

// The width `text` is drawn in by `widget`, in its font, rounded up to a
// whole pixel: an advance of 102.48 pixels needs 103.
int DrawnTextWidth(const QWidget* widget, const QString& text);
// Whether `text` is drawn whole by `widget` in `room` pixels.
bool DrawnWhole(const QWidget* widget, const QString& text, int room);
// The least width of a cell of `view` that shows `text` whole.
int CellWidthFor(const QAbstractItemView* view, const QString& text);
// The least width of a section of `header` that shows `caption` whole.
int HeaderSectionWidthFor(const QHeaderView* header, const QString& caption);
// The room a section of `header` that is `width` wide has for its caption.
int HeaderCaptionRoom(const QHeaderView* header, const QString& caption, int width);

}  // namespace quarrion
