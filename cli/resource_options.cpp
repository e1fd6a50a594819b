/*
 * Registers the resources subcommand with CLI11: a required MODULE argument, the --list, --save
 * and --icons flags written into args.options, and the common options. args.command keeps the
 * returned subcommand pointer.
 */
#include "cli/resource_options.h"

#include <CLI/CLI.hpp>

namespace cli {

void AddResourceCommand(CLI::App& app, ResourceArgs& args, CommonOptions& common) {
  args.command = app.add_subcommand(
      "resources",
      "Save the bitmap resources of MODULE (an executable or DLL, read as a file and never run), "
      "and every resource that begins with an image, under BASE/<module name>/<type>/");
  // required() makes CLI11 reject the command line when MODULE is absent.
  args.command->add_option("MODULE", args.module, "The executable or DLL")->required();
  args.command->add_flag("--list", args.options.list,
                         "Print one tab-separated line per resource: type, name, language, file "
                         "offset of its bytes, size, and what was saved or why not; writes "
                         "nothing unless --save is given too");
  args.command->add_flag("--save", args.options.save,
                         "With --list: also save everything as without it (the default without "
                         "--list)");
  args.command->add_flag("--icons", args.options.icons,
                         "Also rebuild every icon group as BASE/<module name>/14/<name>.ico and "
                         "every cursor group as 12/<name>.cur, from the images they name");
  AddCommon(args.command, common);
}

}  // namespace cli
