// CFileDialog: the open-file dialog with the class library's calling conventions. The filter
// is "|"-separated (name, patterns) pairs; a multiple selection is walked with
// GetStartPosition / GetNextPathName.
#pragma once

#include <vector>

#include "base/afx/cstring.h"
#include "gui/window/win_types.h"

class CWnd;
using POSITION = size_t;  // 0 is the end of the selection

class CFileDialog {
 public:
  // defaultExt: not appended to names here (open dialogs take existing files).
  CFileDialog(bool openFileDialog, const char* defaultExt = nullptr, const char* fileName = nullptr,
              unsigned flags = OFN_HIDEREADONLY, const char* filter = nullptr,
              CWnd* parent = nullptr);

  // IDOK when the user confirmed a choice, else IDCANCEL.
  INT_PTR DoModal();
  CString GetPathName() const;  // the first chosen file, full path
  CString GetFileName() const;  // its name without the folder
  POSITION GetStartPosition() const { return m_paths.empty() ? 0 : 1; }
  CString GetNextPathName(POSITION& pos) const;

 private:
  bool m_open;
  unsigned m_flags;
  CString m_filter;
  CWnd* m_pParent;
  std::vector<CString> m_paths;
};
