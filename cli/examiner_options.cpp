/*
 * Binds the examiner options of a carving command to the fields of an ExaminerOptions with CLI11:
 * the output form, the report, digests, the kinds and sizes to write, dedupe and list-only.
 * Parsing only fills the fields, and the runners read them once parsing is done.
 */
#include "cli/examiner_options.h"

#include <CLI/CLI.hpp>

#include "commands/image_report.h"

namespace cli {

void AddExaminer(CLI::App* cmd, ExaminerOptions& ex) {
  cmd->add_flag("-v,--verbose", ex.verbose, "A line per file carved, also when not on a terminal");
  cmd->add_flag("--json", ex.json,
                "One JSON object per image on standard output (source, offset, length, type, "
                "width, height, digests, file); the summary then goes to standard error");
  cmd->add_flag("--no-report", ex.noReport,
                "Write no DFXML report (by default report_<UTC time>.xml beside the images, never "
                "replacing an earlier one)");
  // default_str only sets the text shown in help. When --hash is absent, the field's own initial
  // value is what applies.
  cmd->add_option("--hash", ex.hashes, "Digests of each image: any of md5,sha1,sha256")
      ->default_str("sha256")
      ->check(CLI::Validator(
          [](std::string& v) {
            // An empty string tells CLI11 the value passed. A list in which ParseDigestKinds finds
            // no kind is refused with the message.
            return ParseDigestKinds(v) != 0 ? std::string() : "takes md5, sha1 and sha256";
          },
          "LIST"));
  cmd->add_option("-t,--types", ex.types,
                  "Write only these kinds: any of jpg,png,gif,bmp. The other kinds are still "
                  "measured and stepped over, so the images written are exactly those an "
                  "unfiltered run writes of these kinds")
      ->check(CLI::Validator(
          [](std::string& v) {
            return ImageSelection::ParseKinds(v) != 0 ? std::string()
                                                      : "takes jpg, png, gif and bmp";
          },
          "LIST"));
  // AsSizeValue(false) reads k and M as powers of 1024, so 2k is 2048 bytes.
  cmd->add_option("--min-size", ex.minSize, "Write no image smaller than this (k, M suffixes)")
      ->transform(CLI::AsSizeValue(false));
  cmd->add_option("--max-size", ex.maxSize, "Write no image larger than this (k, M suffixes)")
      ->transform(CLI::AsSizeValue(false));
  cmd->add_flag("--dedupe", ex.dedupe,
                "Write no image whose bytes (SHA-256) were already written in this run; the "
                "report names the first copy");
  cmd->add_flag("--list", ex.list, "Measure and report every image; write none");
}

}  // namespace cli
