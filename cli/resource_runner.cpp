/*
 * Runs the resources command. It makes the output base only when something will be written, then
 * runs ModuleResources with a progress sink on standard error and, with --list, a tab-separated
 * printer on standard output. The result becomes either an error message or a summary with an exit
 * status.
 */
#include "cli/resource_runner.h"

#include <cstdio>

#include "carve/run_ledger.h"
#include "cli/process.h"
#include "cli/progress.h"
#include "cli/resource_list.h"
#include "cli/summary.h"
#include "commands/module_resources.h"

namespace cli {

int RunResources(const std::string& module, const CommonOptions& common,
                 const ResourceOptions& options) {
  // A listing alone writes nothing, so it needs no output folder.
  const bool writing = !options.list || options.save;
  if (std::string error; writing && !MakeBase(common.base, &error)) return Fail(error);

  ProgressSink sink(stderr, common.quiet);
  RunLedger ledger;
  ModuleResources command(sink, CString(common.base), ledger);
  ResourceListPrinter printer(stdout, writing);
  command.SetOptions({writing, options.icons, options.list ? &printer : nullptr});
  const ModuleResourcesResult result = command.Run(CString(module));
  // The progress line is cleared before any Fail message or the summary reaches the terminal.
  sink.Finish();
  switch (result) {
    case ModuleResourcesResult::kNotAModule:
      return Fail("cannot read '" + module + "' as a module (" + command.error() +
                  "): " + kCouldNotLoadLibraryText);
    case ModuleResourcesResult::kReportNotOpened:
      return Fail("cannot create '" + command.reportPath().str() + "' (" + command.error() +
                  "): " + kCouldNotOpenFileText);
    case ModuleResourcesResult::kFolderUnusable:
      return Fail(command.error());
    case ModuleResourcesResult::kDone:
      break;
  }
  const ModuleResourcesStats& stats = command.stats();
  if (!common.quiet) {
    PrintResourceSummary(stdout, stats, ledger, options.icons, writing, command.moduleFolder());
  }
  // Only resources not written make the status 1; skipped ones show in the summary but leave it 0.
  return stats.notWritten == 0 ? kExitOk : kExitIncomplete;
}

}  // namespace cli
