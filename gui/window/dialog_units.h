// Dialog units to pixels, from the dialog font: x = units * average char width / 4,
// y = units * char height / 8, rounded to nearest.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

// Average character width and character height of font, in pixels.
QSize DialogBaseUnits(const QFont& font);
QRect MapDialogRect(const QRect& units, QSize base);
// The template's font where it exists, else the UI font at that size; the font database falls
// back to a CJK-capable face for the Chinese texts.
QFont DialogFont(const char* face, int pointSize);
