// The gallery of a run: index.html beside a report's images, with a thumbnail of each image in
// gallery/thumbs/, made from the report and the images alone (any run's, a cluster commit's
// too). The page needs no server and no network, and takes every text from the report as data.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes/stop_token.h"
#include "commands/gallery/report_reader.h"

class WorkerPool;

// Folder (inside the images' folder) of the page's script, style sheet and thumbnails.
inline constexpr char kGalleryFolder[] = "gallery";
inline constexpr char kGalleryPage[] = "index.html";

struct GallerySettings {
  WorkerPool* pool = nullptr;       // thumbnails on these threads; null: on the calling one
  const StopToken* stop = nullptr;  // stops making thumbnails (the page is still written)
};

struct GalleryResult {
  bool ok = false;
  std::string error;  // when not ok
  std::string page;   // the path of index.html
  uint64_t images = 0;
  uint64_t thumbnails = 0;
  uint64_t placeholders = 0;  // written images without a thumbnail (reason on the page)
  bool stopped = false;
};

GalleryResult MakeGallery(const std::string& reportPath, const GallerySettings& settings);

// What the page shows of the report: the JSON its script reads. thumbs[i] names image i's
// thumbnail (empty: none), whys[i] the reason there is none.
struct GalleryCard {
  std::string thumb;
  std::string why;
  int32_t thumbWidth = 0, thumbHeight = 0;
  int64_t width = 0, height = 0;  // as decoded, where the report has none
};
std::string GalleryJson(const ReportContents& report, const std::vector<GalleryCard>& cards);
// The page itself around that JSON: markup of our own, the data as a JSON block that can never
// end early, the script and styles as files beside it, under a policy that runs no other script
// and loads nothing from elsewhere.
std::string GalleryHtml(const ReportContents& report, const std::string& json);
// A JSON string of UTF-8 text that is safe inside a script element: no '<', '>' or '&' as such.
std::string JsonString(const std::string& text);
