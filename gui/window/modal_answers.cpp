/*
 * Routes each file dialog and message box either to an installed answerer or to a real QFileDialog
 * or QMessageBox. The answerers are function-local statics that the setters replace whole, and
 * each Ask call checks its own first. The pipe-separated filter is turned into Qt name filters,
 * and the MB_ icon bits into a Qt icon.
 */
#include "gui/window/modal_answers.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include "gui/window/win_types.h"

namespace {

// GUI thread only, like the dialogs themselves.
FileDialogAnswerer& FileAnswerer() {
  static FileDialogAnswerer answerer;
  return answerer;
}

MessageBoxAnswerer& BoxAnswerer() {
  static MessageBoxAnswerer answerer;
  return answerer;
}

// "Name|*.a;*.b|Other|*.*||" to Qt's "Name (*.a *.b)" list. "*.*" means every file, as the
// callers intend, also for names without a dot.
QStringList QtNameFilters(const CString& filter) {
  const QStringList parts = QString::fromUtf8(filter.c_str()).split(QLatin1Char('|'));
  QStringList filters;
  // Parts are read in pairs; an empty name ends the list, so the trailing "||" stops it, and a
  // last name without patterns is dropped. Example: "Images|*.png;*.*||" gives "Images (*.png *)".
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty()) break;
    QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& p : patterns) {
      if (p == QLatin1String("*.*")) p = QStringLiteral("*");
    }
    filters << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return filters;
}

QMessageBox::Icon IconOf(unsigned type) {
  // Only the icon nibble is compared, so button bits do not change the icon; an unknown value
  // shows no icon.
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
      return QMessageBox::Critical;
    case MB_ICONQUESTION:
      return QMessageBox::Question;
    case MB_ICONWARNING:
      return QMessageBox::Warning;
    case MB_ICONINFORMATION:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

}  // namespace

void SetFileDialogAnswerer(FileDialogAnswerer answerer) {
  FileAnswerer() = std::move(answerer);
}

void SetMessageBoxAnswerer(MessageBoxAnswerer answerer) {
  BoxAnswerer() = std::move(answerer);
}

std::optional<std::vector<CString>> AskFileDialog(const FileDialogRequest& request) {
  if (FileAnswerer()) return FileAnswerer()(request);
  QFileDialog dialog(request.owner);
  dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  // Save dialogs accept any name; open dialogs need existing files, several only with multiSelect.
  dialog.setFileMode(!request.open         ? QFileDialog::AnyFile
                     : request.multiSelect ? QFileDialog::ExistingFiles
                                           : QFileDialog::ExistingFile);
  const QStringList filters = QtNameFilters(request.filter);
  // With no filter pairs Qt's default filter stays.
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  // Any outcome other than Accepted, closing the window included, is a cancel.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  std::vector<CString> paths;
  for (const QString& file : dialog.selectedFiles()) paths.emplace_back(file.toStdString());
  return paths;
}

int AskMessageBox(const MessageBoxRequest& request) {
  if (BoxAnswerer()) return BoxAnswerer()(request);
  QMessageBox box(IconOf(request.type), QString::fromUtf8(request.caption.c_str()),
                  QString::fromUtf8(request.text.c_str()), QMessageBox::Ok, request.owner);
  box.exec();
  // The real box has only an OK button, so IDOK is returned whatever closed it.
  return IDOK;
}
