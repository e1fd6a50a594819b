#include "cli/verify_runner.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/process.h"
#include "commands/verify.h"

namespace cli {

void AddVerifyCommand(CLI::App& app, VerifyArgs& args, CommonOptions& common) {
  args.command = app.add_subcommand(
      "verify",
      "Check REPORT (a run's report_*.xml) against what it names: every byte run read again "
      "from its source (a file, a device, EWF media) and hashed, every image written hashed "
      "again; each difference is named. Nothing is written");
  args.command->add_option("REPORT", args.report, "The DFXML report of a run")->required();
  args.command->add_flag("-q,--quiet", common.quiet, kQuietHelp);
  args.command->footer(
      "Exit status: 0 every source, byte run and image agrees with the report; 1 something "
      "differs or cannot be read (each one named), or the report cannot be read; 2 usage "
      "error; 130 interrupted.");
}

int RunVerify(const std::string& report, const CommonOptions& common) {
  StopToken& stop = ProcessStop();
  StopOnInterrupt();
  const VerifyOutcome out = VerifyReport(report, &stop);
  if (!out.read) return Fail(out.error);
  for (const std::string& difference : out.differences) {
    std::fprintf(stderr, "picsifter: differs: %s\n", difference.c_str());
  }
  if (out.stopped) {
    Fail("interrupted before everything was checked");
    return kExitInterrupted;
  }
  if (!common.quiet) {
    std::printf("checked: %llu sources, %llu byte runs, %llu images written\n",
                static_cast<unsigned long long>(out.sources),
                static_cast<unsigned long long>(out.runs),
                static_cast<unsigned long long>(out.files));
    std::printf("%s\n", out.differences.empty()
                            ? "verified: everything agrees with the report"
                            : ("differences: " + std::to_string(out.differences.size())).c_str());
  }
  return out.differences.empty() ? kExitOk : kExitIncomplete;
}

}  // namespace cli
