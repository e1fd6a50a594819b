// The single-file scan without a window: one file read whole and carved into
// <base>/<file name>/Images/. The dialog picks the file and shows the texts; so does the CLI.
#pragma once

#include <cstdint>
#include <string>

#include "base/afx/cstring.h"
#include "base/evidence/evidence_source.h"
#include "carve/carve_buffer.h"
#include "commands/medium_selection.h"
#include "commands/status_sink.h"

struct FileScanOutcome {
  bool opened = false;       // false: the file could not be read, nothing else happened
  bool folderReady = false;  // the output folder exists; false: nothing was carved
  uint64_t bytes = 0;        // length of the file
  uint64_t walked = 0;       // bytes carved: the file's, or those of the runs selected
  std::string cutShort;      // the runs selected ended early (sleuthkit failed): why
  std::string refused;       // the file cannot be read as the selection asks: nothing carved
  uint64_t notWritten = 0;   // images found whose file could not be written
  CarveOutcome carved;       // whether the walk was stopped before the end, and where
  EvidenceFault fault;       // where the bytes carved were not all the input's
  CString sourceName;        // the file's name without its folder
  CString imagesFolder;      // <base>/<name>/Images/, with the trailing separator
  std::string error;         // why the file or the folder failed
};

// Why a file's carving ended at offset when memory ran out.
std::string OutOfMemoryText(uint64_t offset);

// Status texts: "正在扫描文件....", then either "错误：打开不了文件" (and nothing more) or,
// once the file is open, the ledger's counts reset, the carving, and the count line. The stop
// of options also ends a copy of the input (standard input, EWF media) in progress. selection:
// what of the file is carved (a medium that cannot be read as it asks is not carved: error).
FileScanOutcome ScanSingleFile(StatusSink& sink, const CString& path, const CString& base,
                               RunLedger& ledger, const CarveOptions& options = {},
                               const MediumSelection& selection = {});
