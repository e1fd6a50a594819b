/*
 * Converts template dialog units to pixels for a given font, and picks the dialog font.
 */
#include "gui/window/dialog_units.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>

namespace {

int MulDivRound(int value, int mul, int div) {
  const long long n = static_cast<long long>(value) * mul;
  // Rounds half away from zero: 5*3/4 = 3.75 gives 4, and -5*3/4 gives -4.
  return static_cast<int>((n >= 0 ? n + div / 2 : n - div / 2) / div);
}

}  // namespace

QSize DialogBaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int alphabet = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The 52 letters over 26 give twice the average width, and +1 then /2 rounds it: a 312-pixel
  // alphabet gives (12+1)/2 = 6.
  return QSize((alphabet / 26 + 1) / 2, metrics.height());
}

QRect MapDialogRect(const QRect& units, QSize base) {
  return QRect(MulDivRound(units.x(), base.width(), 4), MulDivRound(units.y(), base.height(), 8),
               MulDivRound(units.width(), base.width(), 4),
               MulDivRound(units.height(), base.height(), 8));
}

QFont DialogFont(const char* face, int pointSize) {
  QFont font = QFontDatabase::hasFamily(QString::fromUtf8(face)) ? QFont(QString::fromUtf8(face))
                                                                 : QApplication::font();
  font.setPointSize(pointSize);
  return font;
}
