// The gallery command, and the gallery that --gallery makes at the end of scan, file and commit.
#pragma once

#include <string>

#include "cli/common_options.h"
#include "cli/examiner_options.h"
#include "commands/run_record.h"

namespace CLI {
class App;
}

namespace cli {

struct GalleryArgs {
  CLI::App* command = nullptr;
  std::string report;
};

void AddGalleryCommand(CLI::App& app, GalleryArgs& args, CommonOptions& common);

// picsifter gallery REPORT: the exit status.
int RunGallery(const std::string& report, const CommonOptions& common);

// After a carving run that was not stopped: the gallery of its report when --gallery asked for
// one. False (said on standard error) when it could not be made.
bool GalleryAfterRun(const ExaminerOptions& ex, const CommonOptions& common,
                     const RunRecord& record);

}  // namespace cli
