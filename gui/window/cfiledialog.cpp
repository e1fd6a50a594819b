/*
 * Wraps AskFileDialog in the CFileDialog calling style: DoModal keeps the chosen paths, and
 * positions walk them one-based, with 0 as the end.
 */
#include "gui/window/cfiledialog.h"

#include "gui/window/cwnd.h"
#include "gui/window/modal_answers.h"
#include "output/paths.h"

// The default extension and the initial file name are accepted but not kept.
CFileDialog::CFileDialog(bool openFileDialog, const char*, const char*, unsigned flags,
                         const char* filter, CWnd* parent)
    : m_open(openFileDialog), m_flags(flags), m_filter(filter), m_pParent(parent) {}

INT_PTR CFileDialog::DoModal() {
  FileDialogRequest request;
  request.open = m_open;
  request.multiSelect = (m_flags & OFN_ALLOWMULTISELECT) != 0;
  request.filter = m_filter;
  request.owner = m_pParent ? m_pParent->GetSafeWidget() : nullptr;
  auto chosen = AskFileDialog(request);
  // An empty selection counts as a cancel, and a cancel leaves the earlier paths in place.
  if (!chosen || chosen->empty()) return IDCANCEL;
  m_paths = std::move(*chosen);
  return IDOK;
}

CString CFileDialog::GetPathName() const {
  return m_paths.empty() ? CString() : m_paths.front();
}

CString CFileDialog::GetFileName() const {
  return FileNameOf(GetPathName());
}

CString CFileDialog::GetNextPathName(POSITION& pos) const {
  // pos is index plus one; with three paths, positions 1, 2 and 3 return them in turn and the
  // third call sets pos to 0.
  if (pos == 0 || pos > m_paths.size()) {
    pos = 0;
    return CString();
  }
  const CString path = m_paths[pos - 1];
  pos = pos < m_paths.size() ? pos + 1 : 0;
  return path;
}
