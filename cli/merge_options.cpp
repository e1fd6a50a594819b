/*
 * Registers the merge command: one or more required FILEs kept in their order, plus the options of
 * AddCommon.
 */
#include "cli/merge_options.h"

#include <CLI/CLI.hpp>

namespace cli {

void AddMergeCommand(CLI::App& app, MergeArgs& args, CommonOptions& common) {
  args.command =
      app.add_subcommand("merge", "Write the FILEs one after the other to BASE/append_images.dat");
  args.command->add_option("FILE", args.files, "Files to append, in this order")->required();
  AddCommon(args.command, common);
}

}  // namespace cli
