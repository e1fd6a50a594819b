/*
 * Checks a report against its sources and images, prints each difference to standard error, then a
 * summary unless quiet, and turns the outcome into an exit status.
 */
#include "cli/verify_runner.h"

#include <cstdio>

#include "cli/process.h"
#include "commands/verify.h"

namespace cli {

int RunVerify(const std::string& report, const CommonOptions& common) {
  StopToken& stop = ProcessStop();
  StopOnInterrupt();
  const VerifyOutcome out = VerifyReport(report, &stop);
  if (!out.read) return Fail(out.error);
  for (const std::string& difference : out.differences) {
    std::fprintf(stderr, "picsifter: differs: %s\n", difference.c_str());
  }
  // An interrupted check returns before the summary, so partial counts are never printed as
  // verified.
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
  // Any difference gives the incomplete status, even when quiet hides the summary.
  return out.differences.empty() ? kExitOk : kExitIncomplete;
}

}  // namespace cli
