#include "cli/gallery_runner.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>

#include "carve/worker_pool.h"
#include "cli/carving_run.h"
#include "cli/process.h"
#include "commands/gallery/gallery.h"

namespace cli {

namespace {

bool Make(const std::string& report, const CommonOptions& common, const StopToken* stop) {
  const auto start = std::chrono::steady_clock::now();
  // Freed blocks of up to 32 MiB stay in the heap for the next image: libjpeg allocates a
  // progressive photo's coefficients (megabytes) for each one, and they then reuse the last
  // one's pages instead of faulting fresh ones in.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  const auto pool = MakePool(common);
  const GalleryResult result = MakeGallery(report, {pool.get(), stop});
  if (!result.ok) {
    Fail("gallery not made: " + result.error);
    return false;
  }
  if (!common.quiet) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "gallery: %s (%llu images, %llu thumbnails, %llu without, %.1f s)%s\n",
                 result.page.c_str(), static_cast<unsigned long long>(result.images),
                 static_cast<unsigned long long>(result.thumbnails),
                 static_cast<unsigned long long>(result.placeholders), seconds,
                 result.stopped ? "; stopped before every thumbnail was made" : "");
  }
  return true;
}

}  // namespace

int RunGallery(const std::string& report, const CommonOptions& common) {
  StopToken& stop = ProcessStop();
  StopOnInterrupt();
  if (!Make(report, common, &stop)) return kExitIncomplete;
  return stop.Requested() ? kExitInterrupted : kExitOk;
}

bool GalleryAfterRun(const ExaminerOptions& ex, const CommonOptions& common,
                     const RunRecord& record) {
  if (!ex.gallery) return true;
  if (record.reportPath().empty()) {
    Fail("gallery not made: the run wrote no report");
    return false;
  }
  return Make(record.reportPath(), common, &ProcessStop());
}

}  // namespace cli
