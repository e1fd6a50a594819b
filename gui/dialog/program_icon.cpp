#include "gui/dialog/program_icon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// Renders the SVG once for each size in kIconSizes onto a transparent square pixmap and adds it to
// one icon. An SVG that does not load gives an empty icon.
QIcon LoadProgramIcon() {
  QSvgRenderer renderer(QStringLiteral(":/picsifter/icon.svg"));
  QIcon icon;
  if (!renderer.isValid()) return icon;
  for (const int size : kIconSizes) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}
