// picsifter: carve the images out of files from the command line. Builds the commands and runs
// the one named.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "base/afx/debug_output.h"
#include "cli/carve_options.h"
#include "cli/cluster_options.h"
#include "cli/cluster_runner.h"
#include "cli/common_options.h"
#include "cli/examiner_options.h"
#include "cli/file_runner.h"
#include "cli/gallery_runner.h"
#include "cli/merge_options.h"
#include "cli/merge_runner.h"
#include "cli/process.h"
#include "cli/resource_options.h"
#include "cli/resource_runner.h"
#include "cli/scan_runner.h"
#include "cli/verify_runner.h"

int main(int argc, char** argv) {
  using namespace cli;
  CLI::App app{
      "picsifter: finds the JPEG, PNG, GIF and BMP images stored inside files and "
      "writes each one out byte for byte."};
  app.set_version_flag("--version", std::string("picsifter ") + PICSIFTER_VERSION);
  // Exactly one command must be given, so CLI11 refuses a line with none or with two.
  app.require_subcommand(1);
  app.footer(kExitCodesText);

  // Every command's options fill this one CommonOptions and this one ExaminerOptions. Since only
  // one command is parsed, the runners read what that command was given.
  CommonOptions common;
  ExaminerOptions examiner;
  ScanArgs scan;
  AddScanCommand(app, scan, common, examiner);
  FileArgs file;
  AddFileCommand(app, file, common, examiner);
  MergeArgs merge;
  AddMergeCommand(app, merge, common);
  ResourceArgs resources;
  AddResourceCommand(app, resources, common);
  ClusterArgs cluster;
  AddClusterCommands(app, cluster, common, examiner);
  GalleryArgs gallery;
  AddGalleryCommand(app, gallery, common);
  VerifyArgs verify;
  AddVerifyCommand(app, verify, common);

  // A first word that names no command is a misspelling, not a missing command.
  std::string names;
  bool known = false;
  // With an empty filter, get_subcommands yields every command registered, not only the parsed
  // one, which gives the full list of names.
  for (const CLI::App* sub : app.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
    known = known || (argc > 1 && sub->get_name() == argv[1]);
  }
  // A first word starting with '-' is left to the parser, so --help and --version still work.
  if (argc > 1 && argv[1][0] != '-' && !known) {
    std::fprintf(stderr, "picsifter: unknown command '%s'; the commands are: %s (see --help)\n",
                 argv[1], names.c_str());
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // Every error the program prints starts with its name.
    std::string command = "picsifter";
    // Without a filter, get_subcommands yields the commands parsed, so the message names the
    // command path, for example "picsifter scan".
    for (const CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
    std::fprintf(stderr, "picsifter: %s (see %s --help)\n", e.what(), command.c_str());
    return kExitUsage;
  }
  // These calls are reached only after a successful parse, so usage errors and --help return
  // before they run.
  IgnoreFileSizeLimit();
  FewArenasUnderAnAddressSpaceLimit();
  if (common.debug) SetDebugToStderr(true);

  // The command line is handed only to scan, file and commit.
  const std::string commandLine = CommandLine(argc, argv);
  // Because of require_subcommand(1), at most one of these tests holds. Each runner's return value
  // becomes the process exit status.
  if (*scan.command) return RunScan(scan.inputs, common, examiner, commandLine);
  if (*file.command) return RunFile(file.file, common, examiner, commandLine);
  if (*merge.command) return RunMerge(merge.files, common);
  if (*resources.command) return RunResources(resources.module, common, resources.options);
  // This is checked before RunPlan. Plan registers the selection options only hidden, so that this
  // refusal can give its reason.
  if (*cluster.plan && examiner.selects()) {
    std::fprintf(stderr,
                 "picsifter: plan does not take --unallocated or --ranges: a plan's tasks carve "
                 "whole inputs; carve the ranges of a medium with scan or file\n");
    return kExitUsage;
  }
  if (*cluster.plan) return RunPlan(cluster, common);
  if (*cluster.shard) return RunShard(cluster, common);
  if (*cluster.commit) return RunCommit(common, examiner, commandLine);
  if (*gallery.command) return RunGallery(gallery.report, common);
  if (*verify.command) return RunVerify(verify.report, common);
  // This is reached only when none of the commands above was parsed.
  return kExitOk;
}
