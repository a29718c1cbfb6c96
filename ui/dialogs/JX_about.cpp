/*
 * Builds the About dialog: a coloured panel with an icon, the program name and three link labels,
 * above a button row that holds only OK. The dialog filters events on the panel, the icon and each
 * label. Moving the pointer over a label highlights it, and moving over the panel or the icon
 * clears the highlight. Releasing the mouse on a label opens the address picked by its tag. The
 * labels are found again by the object name made from their tag.
 */
#include "ui/dialogs/JX_about.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "engine/CrawlController.h"
#include "engine/ICrawlView.h"
#include "ui/dialogs/DialogParts.h"
#include "ui/views/ShellOpen.h"

namespace quarrion {
namespace {

// These tags are paired, in order, with the captions built in the constructor.
constexpr int kLinkTags[] = {1, 2, 4};

}  // namespace

// Any tag other than 1, 2 or 4 gives an empty string.
QString TfrmAbout::LinkAddress(int tag) {
  switch (tag) {
    case 1:
      return "mailto:support@quarrion.example";
    case 2:
      return "https://quarrion.example/";
    case 4:
      return "https://quarrion.example/news/";
    default:
      return {};
  }
}

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About");
  const TDialogFrame frame = MakeDialogFrame(this);
  QVBoxLayout* outer = frame.Body;
  auto* panel = new QWidget(this);
  panel->setObjectName("background");
  panel->setAutoFillBackground(true);
  QPalette dark = panel->palette();
  dark.setColor(QPalette::Window, QColor(0x20, 0x30, 0x50));
  panel->setPalette(dark);
  panel->installEventFilter(this);
  outer->addWidget(panel);
  auto* column = new QVBoxLayout(panel);
  auto* picture = new QLabel(panel);
  picture->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(48, 48));
  picture->installEventFilter(this);
  // Mouse tracking is needed here, because without it the label gets no MouseMove events unless a
  // button is held down.
  picture->setMouseTracking(true);
  column->addWidget(picture, 0, Qt::AlignHCenter);
  auto* name = new QLabel(QStr(std::string(kProgramName)) + " - a website copier", panel);
  name->setStyleSheet("color: white; font-weight: bold;");
  column->addWidget(name, 0, Qt::AlignHCenter);
  static const char* const kCaptions[] = {"Mail to the maker", "Home page", "News"};
  for (int i = 0; i < 3; ++i) {
    auto* link = new QLabel(kCaptions[i], panel);
    link->setProperty("tag", kLinkTags[i]);
    link->setObjectName(QString("link%1").arg(kLinkTags[i]));
    link->setCursor(Qt::PointingHandCursor);
    link->setMouseTracking(true);
    link->installEventFilter(this);
    column->addWidget(link, 0, Qt::AlignHCenter);
  }
  QHBoxLayout* buttons = frame.Buttons;
  // The empty cancel text leaves OK as the only button. OK is wired here because AddDialogButtons
  // does not connect it.
  connect(AddDialogButtons(this, buttons, QString()), &QPushButton::clicked, this,
          [this] { done(kResultOk); });
  // The null argument gives every link its resting colour before the dialog is first shown.
  ColourLinks(nullptr);
}

QLabel* TfrmAbout::Link(int tag) const {
  return findChild<QLabel*>(QString("link%1").arg(tag));
}

void TfrmAbout::ColourLinks(QLabel* hovered) {
  for (int tag : kLinkTags) {
    QLabel* link = Link(tag);
    // The hovered label gets its own colour, the news link (tag 4) gets a second and the other
    // links a third.
    const char* colour = link == hovered ? "#008000" : (tag == 4 ? "#4080ff" : "#ffff00");
    link->setStyleSheet(QString("color: %1; text-decoration: underline;").arg(colour));
  }
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event) {
  auto* label = qobject_cast<QLabel*>(watched);
  // The panel and the icon have no "tag" property, so they read as 0 and only clear the highlight.
  const int tag = watched->property("tag").toInt();
  if (event->type() == QEvent::Enter || event->type() == QEvent::MouseMove) {
    ColourLinks(label != nullptr && tag != 0 ? label : nullptr);
  } else if (event->type() == QEvent::MouseButtonRelease && label != nullptr && tag != 0) {
    ShellOpen(StdStr(LinkAddress(tag)));
    // The release is consumed here, so the label does nothing further with it.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace quarrion
