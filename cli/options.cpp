// The options of every command, wired to CLI11 in one place (its headers cost more to compile
// than all of this).
#include <CLI/CLI.hpp>
#include <map>

#include "cli/carve_options.h"
#include "cli/cluster_options.h"
#include "cli/common_options.h"
#include "cli/examiner_options.h"
#include "cli/gallery_runner.h"
#include "cli/merge_options.h"
#include "cli/process.h"
#include "cli/resource_options.h"
#include "cli/verify_runner.h"
#include "commands/cluster.h"
#include "commands/image_report.h"

namespace cli {

namespace {

// One spelling of sizes in every option's help.
constexpr const char* kSizeNote = "SIZE: bytes, or with k, M or G (powers of 1024)";

// Adds a size option whose help ends with the size note and which reads k, M and G as powers of
// 1024, so 16M is 16777216. The option is returned so callers can chain a range check or needs.
CLI::Option* AddSize(CLI::App* cmd, const char* name, uint64_t& value, const std::string& help) {
  return cmd->add_option(name, value, help + " (" + kSizeNote + ")")
      ->option_text("SIZE")
      ->transform(CLI::AsSizeValue(false));
}

}  // namespace

// Adds -o, -q and --debug for each command that calls this. Shard and commit call it not; their
// positional BASE fills the same base field instead of -o.
void AddCommon(CLI::App* cmd, CommonOptions& common) {
  // The folder text is kept as given; the runners create it through MakeBase.
  cmd->add_option("-o,--output", common.base,
                  "Base folder for the output, made with its parents when missing (default: .)");
  // kQuietHelp is the one -q help text, shared with shard, commit, gallery and verify.
  cmd->add_flag("-q,--quiet", common.quiet, kQuietHelp);
  cmd->add_flag("--debug", common.debug, "Print the diagnostic texts to standard error");
}

// Adds -j and the shard size for scan and file. Plan adds its own --shard-size and no -j, and
// shard binds its -j to a field of its own.
void AddCarving(CLI::App* cmd, CommonOptions& common) {
  // CLI::Range bounds are inclusive, so 1 and 1024 pass and 0 is refused.
  cmd->add_option("-j,--jobs", common.jobs,
                  "Threads that carve, 1 to 1024 (default: the machine's cores); the output is "
                  "the same at any number, and -j 1 is the one-thread walk")
      ->option_text("N")
      ->check(CLI::Range(1u, 1024u));
  // The returned option is checked against kMinShardSize and kMaxShardSize, the bounds the help
  // spells as 4k and 1T.
  AddSize(cmd, "--shard-size", common.shardSize,
          "Files larger than this are cut into pieces of this size carved at once, 4k to 1T "
          "(default 16M)")
      ->check(CLI::Range(kMinShardSize, kMaxShardSize));
}

void AddRules(CLI::App* cmd, CommonOptions& common) {
  // The accepted spellings come from RuleSetName, so they match the name printed for each rule
  // set. CheckedTransformer turns a name into its RuleSet and refuses any other word.
  const std::map<std::string, RuleSet> names = {
      {RuleSetName(RuleSet::kComplete), RuleSet::kComplete},
      {RuleSetName(RuleSet::kDialog), RuleSet::kDialog}};
  cmd->add_option("--rules", common.rules,
                  "What is carved: complete (default), every image the format's reference "
                  "decoder reads, greyscale PNGs and every bitmap header and depth included; or "
                  "dialog, the desktop dialog's rules, image for image")
      ->option_text("complete|dialog")
      ->transform(CLI::CheckedTransformer(names));
}

// Adds the examiner options of scan, file and commit. Commit takes them with neither AddCarving
// nor AddRules.
void AddExaminer(CLI::App* cmd, ExaminerOptions& ex) {
  cmd->add_flag("-v,--verbose", ex.verbose, "A line per file carved, also when not on a terminal");
  cmd->add_flag("--json", ex.json,
                "One JSON object per image on standard output (source, offset, length, type, "
                "width, height, digests, file); the summary then goes to standard error");
  cmd->add_flag("--no-report", ex.noReport,
                "Write no DFXML report (by default report_<UTC time>.xml beside the images, never "
                "replacing an earlier one)");
  // The validator accepts a list only when ParseDigestKinds finds at least one kind in it; an
  // empty string is CLI11's pass.
  cmd->add_option("--hash", ex.hashes,
                  "Digests of each image: any of md5,sha1,sha256 (default sha256)")
      ->option_text("LIST")
      ->check(CLI::Validator(
          [](std::string& v) {
            return ParseDigestKinds(v) != 0 ? std::string() : "takes md5, sha1 and sha256";
          },
          "LIST"));
  // The kind names in the help and in the refusal both come from ImageKindList, so the two always
  // show the same list.
  cmd->add_option("-t,--types", ex.types,
                  "Write only these kinds: any of " + ImageKindList() +
                      ". The other kinds are still measured and stepped over, so the images "
                      "written are exactly those an unfiltered run writes of these kinds")
      ->option_text("LIST")
      ->check(CLI::Validator(
          [](std::string& v) {
            return ImageSelection::ParseKinds(v) != 0 ? std::string() : "takes " + ImageKindList();
          },
          "LIST"));
  // When these are not given, the bounds keep the defaults from ExaminerOptions, 0 and UINT64_MAX.
  AddSize(cmd, "--min-size", ex.minSize, "Write no image smaller than this");
  AddSize(cmd, "--max-size", ex.maxSize, "Write no image larger than this");
  cmd->add_flag("--dedupe", ex.dedupe,
                "Write no image whose bytes (SHA-256) were already written in this run; the "
                "report names the first copy");
  cmd->add_flag("--list", ex.list,
                "Measure and report every image and write none; without --json, one line per "
                "image on standard output: offset, length, kind, width x height, SHA-256 and "
                "source, tab-separated");
  // The gallery is made from the run's report, so --no-report is refused alongside it.
  // GalleryAfterRun also fails when a run wrote no report.
  cmd->add_flag("--gallery", ex.gallery,
                "At the end, write index.html beside the images: a page of thumbnails to "
                "filter, sort and search, made from the report (see the gallery command)")
      ->excludes("--no-report");
  cmd->add_option("--case", ex.caseName, "The case this run belongs to, written into the report")
      ->option_text("TEXT");
  cmd->add_option("--examiner", ex.examiner, "Who ran it, written into the report")
      ->option_text("NAME");
  // allow_extra_args(false) takes one word per --note, so several notes need the option repeated.
  cmd->add_option("--note", ex.notes, "A note written into the report (may be given again)")
      ->option_text("TEXT")
      ->allow_extra_args(false);
}

void AddSelection(CLI::App* cmd, ExaminerOptions& ex, bool hidden) {
  // The pointer is kept so that --ranges can exclude it; --unallocated and --ranges together are a
  // usage error.
  auto* unallocated = cmd->add_flag(
      "--unallocated", ex.unallocated,
      "Carve only the unallocated space of each medium named: the blocks its file systems leave "
      "unallocated (ext2/3/4, FAT, exFAT, NTFS, HFS+, ISO 9660 ..., read by sleuthkit) in every "
      "partition, and the space outside the partitions; offsets stay the medium's");
  // Per the help, END is inclusive, so 0-511 with unit 1 covers 512 bytes.
  auto* ranges =
      cmd->add_option(
             "--ranges", ex.ranges,
             "Carve only these ranges of each medium named: START-END,... (END inclusive, in "
             "bytes unless --range-unit says otherwise), or @FILE: such ranges one or more to a "
             "line, or what mmls or blkls -l print (mmls's \"Units are in N-byte sectors\" "
             "sets its unit). Touching ranges join; an image never reaches across a gap")
          ->option_text("LIST|@FILE")
          ->excludes(unallocated);
  // The range is 1 to 1 GiB inclusive. needs(ranges) makes --range-unit without --ranges a usage
  // error.
  AddSize(cmd, "--range-unit", ex.rangeUnit,
          "Bytes per number of --ranges (default 1; blkls -l lists blocks: give the file "
          "system's block size), 1 to 1G")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30))
      ->needs(ranges);
  // Like --range-unit, this is refused without --ranges.
  AddSize(cmd, "--range-offset", ex.rangeOffset,
          "Bytes added to every range of --ranges (where the file system blkls listed begins)")
      ->needs(ranges);
  // group("") only hides the options from help. They still parse, so main can see them given to
  // plan and refuse them.
  if (hidden) {
    for (const char* name : {"--unallocated", "--ranges", "--range-unit", "--range-offset"}) {
      cmd->get_option(name)->group("");
    }
  }
}

void AddScanCommand(CLI::App& app, ScanArgs& args, CommonOptions& common, ExaminerOptions& ex) {
  // The returned pointer is kept in args so main can test whether scan was the command parsed.
  args.command = app.add_subcommand(
      "scan", "Carve every file under each FOLDER, and each FILE named, into BASE/Images/");
  args.command
      ->add_option("INPUT", args.inputs,
                   "Folders to walk (sub-folders included) and files to carve, in this order; "
                   "a file may be a disk image, a block device (read-only), EWF evidence "
                   "(.E01 and its segments) or - for standard input")
      ->required();
  AddCommon(args.command, common);
  AddCarving(args.command, common);
  AddRules(args.command, common);
  AddExaminer(args.command, ex);
  // Here the selection options show in help, since hidden defaults to false.
  AddSelection(args.command, ex);
  // The exit-status text is shared with file, whose footer is the same.
  args.command->footer(kCarveExitText);
}

void AddFileCommand(CLI::App& app, FileArgs& args, CommonOptions& common, ExaminerOptions& ex) {
  // File registers the same options as scan; only the single required FILE differs.
  args.command = app.add_subcommand("file", "Carve one FILE into BASE/<file name>/Images/");
  args.command
      ->add_option("FILE", args.file,
                   "File to carve: also a block device (read-only), EWF evidence (.E01) or - "
                   "for standard input")
      ->required();
  AddCommon(args.command, common);
  AddCarving(args.command, common);
  AddRules(args.command, common);
  AddExaminer(args.command, ex);
  AddSelection(args.command, ex);
  args.command->footer(kCarveExitText);
}

void AddClusterCommands(CLI::App& app, ClusterArgs& args, CommonOptions& common,
                        ExaminerOptions& examiner) {
  // The folder name in the help comes from kClusterFolder.
  args.plan = app.add_subcommand(
      "plan", "List INPUTs in the scan's order and cut them into tasks under BASE/" +
                  std::string(kClusterFolder) + "/; prints the number of tasks");
  args.plan->add_option("INPUT", args.inputs, "Folders (or files), carved in this order")
      ->required();
  // There is no AddCarving call, so plan takes the --shard-size below but no -j.
  AddCommon(args.plan, common);
  AddRules(args.plan, common);
  // Taken only to be refused with a reason (and not shown): a plan's tasks cut whole files into
  // shards.
  AddSelection(args.plan, examiner, /*hidden=*/true);
  // This is the same 4k-to-1T check as in AddCarving, with help worded for plans.
  AddSize(args.plan, "--shard-size", common.shardSize,
          "Files are cut into shards of this size, 4k to 1T (default 16M)")
      ->check(CLI::Range(kMinShardSize, kMaxShardSize));
  // The numbers in the help are built from kMaxTasks, kShardsPerTask and kDefaultMaxTasks, so the
  // help follows any change to them. The range check uses the same kMaxTasks.
  args.plan
      ->add_option("--tasks", args.tasks,
                   "Tasks to group the shards into, 1 to " + std::to_string(kMaxTasks) +
                       " (default: one per " + std::to_string(kShardsPerTask) +
                       " shards, at most " + std::to_string(kDefaultMaxTasks) + ")")
      ->option_text("N")
      ->check(CLI::Range(1u, kMaxTasks));
  args.plan->footer(
      "Exit status: 0 planned (the number of tasks on standard output); 1 an input refused or "
      "unreadable (each one named), or the plan could not be written; 2 usage error.");

  args.shard = app.add_subcommand("shard", "Carve task K of the plan in BASE (K from 0)");
  // BASE is positional here and fills common.base, the field that -o fills for other commands.
  args.shard->add_option("BASE", common.base, "The base folder given to plan")->required();
  args.shard->add_option("K", args.task, "The task's number")->option_text("K")->required();
  // Shard takes only -q of the common options; without AddCommon it has no -o or --debug.
  args.shard->add_flag("-q,--quiet", common.quiet, kQuietHelp);
  // This binds args.taskJobs rather than common.jobs.
  args.shard
      ->add_option("-j,--jobs", args.taskJobs, "Threads that walk the task's shards, 1 to 1024")
      ->option_text("N")
      ->check(CLI::Range(1u, 1024u));
  args.shard->footer(
      "Exit status: 0 the task done (now or before); 1 the plan is missing or damaged, an input "
      "changed since the plan, or the task's results could not be kept; 2 usage error. A task "
      "killed midway leaves no result: run it again.");

  args.commit = app.add_subcommand(
      "commit", "Join the finished tasks in BASE into BASE/Images/, as scan would have written");
  // Commit reads BASE as shard does and takes the examiner options for its report. It registers no
  // carving options or --rules, so common.jobs and common.rules keep their defaults when commit is
  // parsed.
  args.commit->add_option("BASE", common.base, "The base folder given to plan")->required();
  args.commit->add_flag("-q,--quiet", common.quiet, kQuietHelp);
  AddExaminer(args.commit, examiner);
  args.commit->footer(
      "Exit status: 0 every image written; 1 tasks not finished, an input changed since the "
      "plan, some image not written (each one reported) or the commit failed; 2 usage error; "
      "130 interrupted (the images written so far are complete; commit again to finish).");
}

void AddMergeCommand(CLI::App& app, MergeArgs& args, CommonOptions& common) {
  args.command =
      app.add_subcommand("merge", "Write the FILEs one after the other to BASE/append_images.dat");
  // required() makes at least one FILE needed, and the vector keeps the files in the order given.
  args.command->add_option("FILE", args.files, "Files to append, in this order")->required();
  AddCommon(args.command, common);
  args.command->footer(
      "Exit status: 0 every file appended; 1 some file skipped (each one reported) or the "
      "output could not be written; 2 usage error.");
}

void AddResourceCommand(CLI::App& app, ResourceArgs& args, CommonOptions& common) {
  args.command = app.add_subcommand(
      "resources",
      "Save the bitmap resources of MODULE (an executable or DLL, read as a file and never run), "
      "and every resource that begins with an image, under BASE/<module name>/<type>/");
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
  // AddCommon gives resources -o, so the <module name> folders are made under the chosen base.
  AddCommon(args.command, common);
  args.command->footer(
      "Exit status: 0 every resource saved; 1 the module could not be read, or some resource "
      "or icon group not written (each one reported); 2 usage error.");
}

void AddGalleryCommand(CLI::App& app, GalleryArgs& args, CommonOptions& common) {
  args.command = app.add_subcommand(
      "gallery",
      "Write index.html beside the images of REPORT (a run's report_*.xml): a page of "
      "thumbnails, opened from disk, to filter, sort and search");
  args.command->add_option("REPORT", args.report, "The DFXML report of a run")->required();
  // Gallery takes only -q and -j of the shared options; it registers no -o or --debug.
  args.command->add_flag("-q,--quiet", common.quiet, kQuietHelp);
  // The gallery's -j fills common.jobs, which MakePool reads when the thumbnails are made.
  args.command
      ->add_option("-j,--jobs", common.jobs,
                   "Threads that make thumbnails, 1 to 1024 (default: the machine's cores)")
      ->option_text("N")
      ->check(CLI::Range(1u, 1024u));
  args.command->footer(
      "Exit status: 0 the page written (an image that cannot be shown gets a placeholder and "
      "its reason); 1 the report could not be read or the page not written; 2 usage error; 130 "
      "interrupted.");
}

void AddVerifyCommand(CLI::App& app, VerifyArgs& args, CommonOptions& common) {
  args.command = app.add_subcommand(
      "verify",
      "Check REPORT (a run's report_*.xml) against what it names: every byte run read again "
      "from its source (a file, a device, EWF media) and hashed, every image written hashed "
      "again; each difference is named. Nothing is written");
  args.command->add_option("REPORT", args.report, "The DFXML report of a run")->required();
  // Verify takes only -q of the shared options and registers no -j.
  args.command->add_flag("-q,--quiet", common.quiet, kQuietHelp);
  args.command->footer(
      "Exit status: 0 every source, byte run and image agrees with the report; 1 something "
      "differs or cannot be read (each one named), or the report cannot be read; 2 usage "
      "error; 130 interrupted.\n"
      "The report decides what is read and which digests are printed: verify a report as the "
      "user who made it, never with privileges over a report you did not make.");
}

}  // namespace cli
