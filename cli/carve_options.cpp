/*
 * Registers the scan and file subcommands, each with a required positional input bound into its
 * args struct and the same common, carving and examiner options. Both bind to the shared
 * CommonOptions and ExaminerOptions, so whichever subcommand is parsed fills them.
 */
#include "cli/carve_options.h"

#include <CLI/CLI.hpp>

namespace cli {

void AddScanCommand(CLI::App& app, ScanArgs& args, CommonOptions& common, ExaminerOptions& ex) {
  args.command = app.add_subcommand(
      "scan", "Carve every file under each FOLDER, and each FILE named, into BASE/Images/");
  // A vector target lets INPUT take every remaining positional argument, and required makes an
  // empty list a parse error.
  args.command
      ->add_option("INPUT", args.inputs,
                   "Folders to walk (sub-folders included) and files to carve, in this order; "
                   "a file may be a disk image, a block device (read-only), EWF evidence "
                   "(.E01 and its segments) or - for standard input")
      ->required();
  AddCommon(args.command, common);
  AddCarving(args.command, common);
  AddExaminer(args.command, ex);
}

void AddFileCommand(CLI::App& app, FileArgs& args, CommonOptions& common, ExaminerOptions& ex) {
  args.command = app.add_subcommand("file", "Carve one FILE into BASE/<file name>/Images/");
  args.command
      ->add_option("FILE", args.file,
                   "File to carve: also a block device (read-only), EWF evidence (.E01) or - "
                   "for standard input")
      ->required();
  AddCommon(args.command, common);
  AddCarving(args.command, common);
  AddExaminer(args.command, ex);
}

}  // namespace cli
