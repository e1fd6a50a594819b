#include "commands/file_scan.h"

#include "base/evidence/evidence_source.h"
#include "carve/carve_buffer.h"
#include "carve/run_ledger.h"
#include "commands/source_digests.h"
#include "output/output_folder.h"
#include "output/paths.h"

std::string OutOfMemoryText(uint64_t offset) {
  return "out of memory at offset " + std::to_string(offset) +
         " (its images before it are written)";
}

FileScanOutcome ScanSingleFile(StatusSink& sink, const CString& path, const CString& base,
                               RunLedger& ledger, const CarveOptions& options,
                               const MediumSelection& selection) {
  FileScanOutcome out;
  sink.SetStatus("正在扫描文件....");

  // The file was named: a block device, EWF media or standard input is read as the medium.
  EvidenceSource file;
  SourceDigestJob digests;  // after the file: ends before it closes
  EvidenceOptions evidence;
  evidence.allowDevice = true;
  evidence.stop = options.stop;
  if (!file.Open(path.str(), evidence, &out.error)) {
    sink.FileSkipped(path, out.error);
    sink.SetStatus("错误：打开不了文件");
    return out;
  }
  out.opened = true;
  out.bytes = file.size();
  ledger.ResetCounts();

  out.sourceName = path.str() == "-" ? CString("stdin") : FileNameOf(path);
  out.imagesFolder =
      JoinPath(JoinPath(JoinPath(base, kPathSepStr), out.sourceName), ImagesSuffix());
  // The folders under the base are made here or entered, never through a link.
  OutputFolder baseFolder;
  OutputFolder fileFolder;
  OutputFolder images;
  out.folderReady = baseFolder.Open(base, &out.error) &&
                    fileFolder.OpenInside(baseFolder, out.sourceName, &out.error) &&
                    images.OpenInside(fileFolder, "Images", &out.error);
  if (!out.folderReady)
    out.error = "cannot create folder '" + out.imagesFolder.str() + "': " + out.error;
  // Number after what an earlier run left, so nothing is overwritten.
  if (out.folderReady && !ledger.ContinueAfterExisting(out.imagesFolder)) {
    out.folderReady = false;
    out.error = NumbersUsedUpText(out.imagesFolder);
  }
  if (out.folderReady) {
    sink.OutputReady(images);
    sink.FileStarted(path, out.bytes);
    CarveEvents events(sink, path, out.imagesFolder, out.notWritten);
    if (selection.any()) {
      SelectedCarve selected =
          CarveSelected(file.view(), selection, images, ledger, &events, options);
      if (!selected.refused.empty()) {
        out.refused = selected.refused;
        sink.FileSkipped(path, out.refused);
        file.Close();
        sink.SetStatus(ledger.CountLine());
        return out;
      }
      for (const std::string& note : selected.notes) sink.Note(path.str() + ": " + note);
      out.carved = selected.outcome;
      out.walked = selected.walked;
      out.cutShort = selected.cutShort;
    } else if (out.bytes > 0) {
      // The medium's digests are taken beside its walk where there are workers.
      digests.Start(options.pool, sink.SourceDigestsKept(), file.view(), options.stop);
      CarveOptions used = options;
      if (sink.KeepsEveryImage()) used.writeAhead = &images;
      out.carved = CarveBuffer(file.view(), images, ledger, &events, used);
      out.walked = out.carved.stopped || out.carved.outOfMemory ? out.carved.position : out.bytes;
    }
    out.fault = file.Fault();
    if (!out.fault.none()) sink.FileFaulted(path, out.fault);
    if (out.carved.outOfMemory) {
      sink.FileSkipped(path, OutOfMemoryText(out.carved.position));
    } else {
      // The source's digests cover the medium up to where the run stopped, whether its whole or
      // only some ranges of it were carved: they identify the evidence.
      if (const TakenDigests* taken = digests.Wait()) sink.SourceDigested(path, *taken);
      sink.SourceWalked(path, file.view(), out.carved.stopped ? out.carved.position : out.bytes,
                        &file.stored());
      sink.FileCarved(path, selection.any() ? out.walked : out.bytes);
    }
  }
  digests.Cancel();  // before the bytes it reads go
  file.Close();
  sink.SetStatus(ledger.CountLine());
  return out;
}
