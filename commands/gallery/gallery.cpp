/*
 * Builds a browsable gallery beside a carving report. The report is read, its folder gets a
 * gallery folder with a thumbs folder inside, and each image the report names gets a card.
 * MakeGallery hands one MakeCard per named image to the worker pool, or runs it inline, largest
 * first, and a Latch holds it until every card is filled. GalleryJson, with JsonString, then turns
 * the report and cards into a JSON document. GalleryHtml embeds that document in a page whose
 * script and style files are written beside it.
 */
#include "commands/gallery/gallery.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/afx/mapped_file.h"
#include "carve/worker_pool.h"
#include "commands/gallery/page_assets.h"
#include "commands/gallery/thumbnail.h"
#include "output/file_writer.h"
#include "output/output_folder.h"

namespace {

// A name the report may give an image: one file in its own folder.
bool IsPlainName(const std::string& name) {
  // Rejects empty names, "." and "..", and any name holding '/' or NUL, so "a/b" or "../x" never
  // leads outside the report's folder; the two-byte string is needed because a plain "/\0" literal
  // would end at the NUL.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Counts the thumbnails still being made, for the thread that waits for them all.
class Latch {
 public:
  explicit Latch(size_t count) : m_count(count) {}
  void Done() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Decrementing under the lock and waking only at zero means Wait cannot miss the last Done.
    if (--m_count == 0) m_zero.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // With a count of zero, when no image is named, the predicate already holds and Wait returns
    // at once.
    m_zero.wait(lock, [this] { return m_count == 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_zero;
  size_t m_count;
};

// Makes and writes the thumbnail of one image; fills its card.
void MakeCard(const std::string& folderPath, const OutputFolder& thumbs, const ReportImage& image,
              const StopToken* stop, GalleryCard& card) {
  // A stop leaves the card with a reason instead of a thumbnail; the caller's task still counts
  // the latch down afterwards.
  if (StopRequested(stop)) {
    card.why = "stopped before its thumbnail was made";
    return;
  }
  if (!IsPlainName(image.name)) {
    card.why = "the report names no file in this folder";
    return;
  }
  MappedFile file;
  std::string error;
  // A link is not read: its target need not be the maker's to show, nor in this folder.
  if (!file.Open((folderPath + image.name).c_str(), &error, FileLinks::kRefuse)) {
    card.why = "cannot read the image: " + error;
    return;
  }
  // A file whose size differs from the report's is not shown as that image, and gets no thumbnail.
  if (file.size() != image.size) {
    card.why = "the file holds " + std::to_string(file.size()) + " bytes, the report says " +
               std::to_string(image.size);
    return;
  }
  const Thumbnail t = MakeThumbnail(file.data(), file.size(), image.kind);
  // Checked after decoding, since the mapped file can shrink while it is read; whatever was
  // decoded is then dropped.
  if (file.Truncated()) {
    card.why = "the image shrank while it was read";
    return;
  }
  // The measured size is kept even when no thumbnail is made, so GalleryJson can fall back to it
  // when the report gives none.
  card.width = t.sourceWidth;
  card.height = t.sourceHeight;
  if (!t.made) {
    card.why = t.reason;
    return;
  }
  // When MakeThumbnail reports asIs, the image is its own thumbnail: nothing is written and the
  // card points at the image's own name.
  if (t.asIs) {
    card.thumb = image.name;
    card.thumbWidth = t.width;
    card.thumbHeight = t.height;
    return;
  }
  // Example: "00012.bmp" made as PNG is written as thumbs/00012.bmp.png, and the card links it
  // relative to the report's folder.
  const std::string name = image.name + (t.png ? ".png" : ".jpg");
  const int err = ReplaceFile(thumbs, name.c_str(), t.bytes.data(), t.bytes.size());
  if (err != 0) {
    card.why = std::string("the thumbnail could not be written: ") + std::strerror(err);
    return;
  }
  card.thumb = std::string(kGalleryFolder) + "/thumbs/" + name;
  card.thumbWidth = t.width;
  card.thumbHeight = t.height;
}

// Keeps the trailing slash so folderPath + name is a path: "out/report.txt" gives "out/", and a
// bare "report.txt" gives "./".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

int WriteText(const OutputFolder& folder, const char* name, const std::string& text) {
  return ReplaceFile(folder, name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || c == '<' || c == '>' || c == '&') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string GalleryJson(const ReportContents& report, const std::vector<GalleryCard>& cards) {
  // Images of equal bytes, all written: the later ones show the first one's name.
  std::unordered_map<std::string, const std::string*> firstOf;
  // A row per image and each source once: the page's size is most of its first screen's time.
  std::unordered_map<std::string, size_t> sourceIndex;
  std::string sources;
  std::string rows;
  for (size_t i = 0; i < report.images.size(); ++i) {
    const ReportImage& im = report.images[i];
    const GalleryCard& card = cards[i];
    // The page links to the names it carries: only a file of this folder is named (a path, "..",
    // would lead the browser elsewhere). The card says why an image has none.
    static const std::string kNone;
    const std::string& name = IsPlainName(im.name) ? im.name : kNone;
    std::string duplicateOf = IsPlainName(im.duplicateOf) ? im.duplicateOf : kNone;
    if (!im.sha256.empty() && !name.empty()) {
      // The stored pointer stays valid because a non-empty name refers to an element of
      // report.images, which the loop does not change; a duplicateOf given by the report takes
      // precedence.
      const auto [it, first] = firstOf.emplace(im.sha256, &name);
      if (!first && duplicateOf.empty()) duplicateOf = *it->second;
    }
    // The index is taken before insertion, so sources are numbered in order of first appearance:
    // sources a, b, a get 0, 1, 0, matching their places in the sources array.
    const auto [source, added] = sourceIndex.emplace(im.source, sourceIndex.size());
    if (added) sources += (sources.empty() ? "" : ",") + JsonString(im.source);
    // A width or height of zero or less in the report gives way to what MakeCard measured.
    const int64_t width = im.width > 0 ? im.width : card.width;
    const int64_t height = im.height > 0 ? im.height : card.height;
    // Each row's values follow the order of the columns array below; changing one needs the other.
    rows += (i == 0 ? "\n[" : ",\n[") + JsonString(name) + "," + JsonString(im.type) + "," +
            std::to_string(im.size) + "," + std::to_string(width) + "," + std::to_string(height) +
            "," + std::to_string(source->second) + "," + std::to_string(im.offset) + "," +
            JsonString(im.sha256) + "," + JsonString(duplicateOf) + "," + JsonString(card.thumb) +
            "," + std::to_string(card.thumbWidth) + "," + std::to_string(card.thumbHeight) + "," +
            JsonString(card.why) + "]";
  }
  return "{\"commandLine\":" + JsonString(report.commandLine) +
         ",\"stoppedAt\":" + JsonString(report.stoppedAt) + ",\"sources\":[" + sources +
         "],\"columns\":[\"name\",\"kind\",\"size\",\"width\",\"height\",\"source\","
         "\"offset\",\"sha256\",\"duplicateOf\",\"thumb\",\"thumbWidth\","
         "\"thumbHeight\",\"why\"],\"images\":[" +
         rows + "\n]}";
}

std::string GalleryHtml(const ReportContents&, const std::string& json) {
  const std::string folder = kGalleryFolder;
  // The policy admits scripts, styles and images only from the page's own origin, so the data
  // travels as a non-executed JSON block and the code as gallery.js.
  return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'">
<meta name="referrer" content="no-referrer">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Carved images</title>
<link rel="stylesheet" href=")HTML" +
         folder + R"HTML(/gallery.css">
</head>
<body>
<header>
<h1>Carved images</h1>
<input type="search" id="q" placeholder="Name or source" aria-label="Search names and sources">
<span id="kinds"></span>
<label>Size <input class="size" id="min-size" placeholder="min" aria-label="Smallest size in bytes (k, M suffixes)"> to <input class="size" id="max-size" placeholder="max" aria-label="Largest size in bytes (k, M suffixes)"></label>
<label>Source <select id="source"><option value="">all sources</option></select></label>
<label>Sort by <select id="sort"><option value="number">number</option><option value="offset">offset</option><option value="size">size</option><option value="area">area</option></select></label>
<label><input type="checkbox" id="desc"> descending</label>
<span class="pager"><button type="button" class="prev">&lsaquo; previous</button><span id="page-top"></span><button type="button" class="next">next &rsaquo;</button></span>
<span id="count"></span>
<span id="run"></span>
</header>
<main><div id="grid"></div></main>
<footer class="pager"><button type="button" class="prev">&lsaquo; previous</button><span id="page-bottom"></span><button type="button" class="next">next &rsaquo;</button></footer>
<script type="application/json" id="gallery-data">)HTML" +
         json + R"HTML(</script>
<script src=")HTML" +
         folder + R"HTML(/gallery.js"></script>
</body>
</html>
)HTML";
}

GalleryResult MakeGallery(const std::string& reportPath, const GallerySettings& settings) {
  GalleryResult result;
  ReportContents report;
  if (!ReadReport(reportPath, report, &result.error)) return result;
  const std::string folderPath = FolderOf(reportPath);
  OutputFolder folder, gallery, thumbs;
  if (!folder.Open(CString(folderPath), &result.error) ||
      !gallery.OpenInside(folder, kGalleryFolder, &result.error) ||
      !thumbs.OpenInside(gallery, "thumbs", &result.error)) {
    return result;
  }
  // cards is indexed like report.images; an image with no name keeps an empty card and counts as
  // neither a thumbnail nor a placeholder.
  std::vector<GalleryCard> cards(report.images.size());
  std::vector<size_t> written;
  for (size_t i = 0; i < report.images.size(); ++i) {
    if (!report.images[i].name.empty()) written.push_back(i);
  }
  // The largest first: the workers end together on small ones, with no long one left alone.
  std::stable_sort(written.begin(), written.end(), [&](size_t a, size_t b) {
    return report.images[a].size > report.images[b].size;
  });
  Latch latch(written.size());
  for (const size_t i : written) {
    // The task captures report, cards and latch by reference; latch.Wait below keeps them alive
    // until every task has run.
    auto task = [&, i] {
      MakeCard(folderPath, thumbs, report.images[i], settings.stop, cards[i]);
      latch.Done();
    };
    if (settings.pool != nullptr) {
      settings.pool->Submit(task);
    } else {
      task();
    }
  }
  latch.Wait();
  for (const size_t i : written) {
    if (cards[i].thumb.empty()) ++result.placeholders;
  }
  result.images = report.images.size();
  // Placeholders are the named images whose card got no thumbnail, whether stopped, refused or
  // failed, so thumbnails counts only cards that have one.
  result.thumbnails = written.size() - result.placeholders;
  result.stopped = StopRequested(settings.stop);

  const std::string html = GalleryHtml(report, GalleryJson(report, cards));
  // The page is written last, only after both files it links to were written; the first error
  // stops the rest and is returned with the folder.
  int err = WriteText(gallery, "gallery.js", kGalleryScript);
  if (err == 0) err = WriteText(gallery, "gallery.css", kGalleryStyle);
  if (err == 0) err = WriteText(folder, kGalleryPage, html);
  if (err != 0) {
    result.error = "cannot write the gallery in " + folderPath + ": " + std::strerror(err);
    return result;
  }
  result.page = folderPath + kGalleryPage;
  result.ok = true;
  return result;
}
