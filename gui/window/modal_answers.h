// File dialogs and message boxes go through here, so that tests can answer them without a
// person. With no answerer installed the real Qt dialogs are shown.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/afx/cstring.h"

class QWidget;

struct FileDialogRequest {
  bool open = true;
  bool multiSelect = false;
  CString filter;  // as the caller wrote it: "name|patterns|name|patterns|..."
  QWidget* owner = nullptr;
};
// The chosen full paths, or nullopt for a cancelled dialog.
using FileDialogAnswerer =
    std::function<std::optional<std::vector<CString>>(const FileDialogRequest&)>;

struct MessageBoxRequest {
  CString text;
  CString caption;
  unsigned type = 0;  // MB_* bits
  QWidget* owner = nullptr;
};
// The button pressed, IDOK and the like.
using MessageBoxAnswerer = std::function<int(const MessageBoxRequest&)>;

// nullptr restores the real dialogs.
void SetFileDialogAnswerer(FileDialogAnswerer answerer);
void SetMessageBoxAnswerer(MessageBoxAnswerer answerer);

std::optional<std::vector<CString>> AskFileDialog(const FileDialogRequest& request);
int AskMessageBox(const MessageBoxRequest& request);
