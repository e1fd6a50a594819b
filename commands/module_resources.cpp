/*
 * Reads a module file as a PE image and walks its resource directory type by type and name by
 * name, saving bitmap resources and resources that begin with an image, and, when asked,
 * rebuilding icon and cursor groups from the indexed images. Run resets the per-run state the
 * callbacks share (counts, claimed byte ranges, used names, output folders, directory and file
 * pointers) and clears the folders and pointers once the walk ends. Each name's bytes are claimed
 * before handling, so overlapping bytes are extracted once, and every outcome goes to the optional
 * lister. A type text that does not fit ends the whole walk; a name text that does not fit ends
 * only its type's names.
 */
#include "commands/module_resources.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <string_view>

#include "base/afx/mapped_file.h"
#include "carve/measure.h"
#include "carve/run_ledger.h"
#include "commands/icon_file.h"
#include "commands/resource_image.h"
#include "commands/safe_name.h"
#include "output/file_writer.h"
#include "output/image_name.h"
#include "output/paths.h"
#include "pe/icon_group.h"
#include "pe/pe_image.h"
#include "pe/resource_directory.h"
#include "pe/resource_types.h"

namespace {

// The bitmap resource type, compared as text: a string type named "2" counts as well.
constexpr std::string_view kBitmapTypeText = "2";

// A string id never matches a number, even when its text is those digits.
bool IsNumber(const ResourceId& id, uint16_t number) {
  return !id.isString && id.number == number;
}

// Icon and cursor images are DIBs without a file header (a cursor's behind its hotspot), or
// since Windows Vista whole PNG files, which the image test already finds.
bool IsPlainDib(std::span<const uint8_t> bytes, bool cursor) {
  // A cursor's data starts with its hotspot, so the DIB test begins after it; data no longer than
  // the hotspot is not a DIB.
  const size_t skip = cursor ? kCursorHotspotSize : 0;
  if (bytes.size() <= skip) return false;
  return BitmapPixelOffset(bytes.data() + skip, static_cast<uint32_t>(bytes.size() - skip))
      .has_value();
}

// Maps each numeric name of the given type to its ResourceName. String names are left out, since
// lookups go by a group entry's number. When a number repeats, emplace keeps the first one seen.
void IndexImages(const ResourceDirectory& directory, uint16_t type,
                 std::map<uint16_t, const ResourceName*>& index) {
  index.clear();
  for (const ResourceType& t : directory.types()) {
    if (!IsNumber(t.id, type)) continue;
    for (const ResourceName& name : t.names) {
      if (!name.id.isString) index.emplace(name.id.number, &name);  // the first one counts
    }
  }
}

}  // namespace

ModuleResources::ModuleResources(StatusSink& sink, CString base, RunLedger& ledger)
    : m_sink(sink), m_base(std::move(base)), m_ledger(ledger) {}

ModuleResourcesResult ModuleResources::Run(const CString& path) {
  // Reset per call, so a second Run on the same object starts with zero counts, no claimed ranges
  // and fresh ledger counts.
  m_stats = {};
  m_error.clear();
  m_claimed.clear();
  m_ledger.ResetCounts();
  m_sink.SetStatus(kExtractingResourcesText);

  // Reading the file stands in for loading the module: none of its code is mapped or run.
  MappedFile file;
  PeImage image;
  // A file that cannot be opened or parsed returns before any folder is made or anything is
  // written.
  if (!file.Open(path, &m_error) || !image.Parse(file.data(), file.size(), &m_error)) {
    return ModuleResourcesResult::kNotAModule;
  }

  m_sourceName = FileNameOf(path);
  m_moduleFolder = JoinPath(m_base, kPathSepStr) + m_sourceName;
  m_reportPath = JoinPath(m_base, kPathSepStr) + kResInfoName;
  m_usedNames.clear();
  // The module's folder and the type folders are made here or entered, never through a link.
  if (m_options.write) {
    if (!m_baseFolder.Open(m_base, &m_error)) return ModuleResourcesResult::kReportNotOpened;
    if (!m_moduleOutput.OpenInside(m_baseFolder, m_sourceName, &m_error)) {
      m_baseFolder = OutputFolder();
      return ModuleResourcesResult::kFolderUnusable;
    }
    if (!WriteReport()) {
      m_baseFolder = OutputFolder();
      m_moduleOutput = OutputFolder();
      return ModuleResourcesResult::kReportNotOpened;
    }
  }

  // directory lives on this stack frame, and m_directory and m_fileData point into it and into
  // file only for the walk; both are nulled before returning.
  const ResourceDirectory directory(image);
  m_stats.skipped += directory.skipped();
  m_directory = &directory;
  m_fileData = file.data();
  // The budget for rebuilt icon files starts at the module's size; SaveIconGroup subtracts each
  // rebuilt file from it.
  m_iconBytesLeft = file.size();
  if (m_options.icons) {
    IndexImages(directory, kResourceIcon, m_iconImages);
    IndexImages(directory, kResourceCursor, m_cursorImages);
  }
  const std::vector<ResourceType>& types = directory.types();
  for (size_t i = 0; i < types.size(); ++i) {
    // With five types, if type 2's text does not fit, type 2's names are listed as kTextTooLong
    // and those of types 3 and 4 as kLeftOut. The names of all three are added to skipped.
    if (!ResourceTypeCallback(types[i])) {
      // The enumeration ends here: what it leaves out is counted, not lost unseen.
      for (size_t j = i; j < types.size(); ++j) {
        m_stats.skipped += static_cast<uint32_t>(types[j].names.size());
        ListUnvisited(types[j], 0,
                      j == i ? ResourceOutcome::kTextTooLong : ResourceOutcome::kLeftOut);
      }
      break;
    }
  }
  // The indexes hold pointers into directory, which ends with this call, so they are emptied along
  // with the other per-run pointers and folders.
  m_iconImages.clear();
  m_cursorImages.clear();
  m_directory = nullptr;
  m_fileData = nullptr;
  m_typeOutput = OutputFolder();
  m_moduleOutput = OutputFolder();
  m_baseFolder = OutputFolder();
  file.Close();

  m_sink.SetStatus(m_ledger.CountLine());
  return ModuleResourcesResult::kDone;
}

bool ModuleResources::WriteReport() {
  // The report is fixed text, written into the base folder under kResInfoName; an error leaves
  // "<report path>: <reason>" in m_error.
  const int err =
      ReplaceFile(m_baseFolder, kResInfoName, reinterpret_cast<const uint8_t*>(kResInfoText),
                  std::string_view(kResInfoText).size());
  if (err != 0) m_error = m_reportPath.str() + ": " + std::strerror(err);
  return err == 0;
}

std::optional<std::string> ModuleResources::FormatText(const ResourceId& id) const {
  std::string text;
  if (id.isString) {
    auto converted = m_directory->Text(id);
    if (!converted) return std::nullopt;  // far too long for the buffer
    text = std::move(*converted);
  } else {
    text = std::to_string(id.number);
  }
  // The text and its terminating zero must fit.
  if (text.size() >= static_cast<size_t>(kResourceTextCapacity)) return std::nullopt;
  return text;
}

// Returns false only when the type's own text does not fit. A name that does not fit stops this
// type's names but still returns true, so the next type is visited.
bool ModuleResources::ResourceTypeCallback(const ResourceType& type) {
  const auto typeText = FormatText(type.id);
  if (!typeText) return false;
  ++m_stats.types;
  m_typeName = MakeSafeName(*typeText);
  m_typeError.clear();
  if (m_options.write &&
      !m_typeOutput.OpenInside(m_moduleOutput, m_typeName.c_str(), &m_typeError)) {
    m_typeOutput = OutputFolder();  // its files then fail one by one, each reported
  }
  for (size_t i = 0; i < type.names.size(); ++i) {
    if (!ResourceNameCallback(type, type.names[i], *typeText)) {
      // With names 0 to 9 and name 4 too long, skipped grows by 6 (name 4 and names 5 to 9). Name
      // 4 is listed as kTextTooLong and names 5 to 9 as kLeftOut.
      m_stats.skipped += static_cast<uint32_t>(type.names.size() - i);
      List(type, type.names[i], nullptr, Handled{ResourceOutcome::kTextTooLong, {}, {}});
      ListUnvisited(type, i + 1, ResourceOutcome::kLeftOut);
      break;
    }
  }
  return true;
}

bool ModuleResources::ResourceNameCallback(const ResourceType& type, const ResourceName& name,
                                           const std::string& typeText) {
  const auto nameText = FormatText(name.id);
  if (!nameText) return false;
  ++m_stats.resources;
  const std::string fileName = MakeSafeName(*nameText);

  // Only the one language returned here is handled; List reports the name's other languages as
  // kOtherLanguage.
  const ResourceLanguage* language = ResourceDirectory::FindResource(name);
  Handled result{ResourceOutcome::kNoData, {}, {}};
  if (language != nullptr) {
    const auto bytes = m_directory->Bytes(*language);
    if (!bytes) {
      result.outcome = ResourceOutcome::kOutsideFile;
    } else if (!Claim(bytes->data(), static_cast<uint32_t>(bytes->size()))) {
      result.outcome = ResourceOutcome::kHandledBefore;
    } else {
      result = HandleResource(type, *bytes, *language, typeText, fileName);
    }
  }
  // Only these three outcomes are counted here; a damaged bitmap is counted in SaveBitmapResource,
  // and a text too long is counted by the callers.
  if (result.outcome == ResourceOutcome::kNoData ||
      result.outcome == ResourceOutcome::kOutsideFile ||
      result.outcome == ResourceOutcome::kHandledBefore) {
    ++m_stats.skipped;
  }
  List(type, name, language, result);
  return true;
}

ModuleResources::Handled ModuleResources::HandleResource(const ResourceType& type,
                                                         std::span<const uint8_t> bytes,
                                                         const ResourceLanguage& language,
                                                         const std::string& typeText,
                                                         const std::string& fileName) {
  const auto size = static_cast<uint32_t>(bytes.size());
  // The type text "2" takes the bitmap path whether the type is the number 2 or the string "2",
  // and no image test is tried for it.
  if (typeText == kBitmapTypeText) return SaveBitmapResource(bytes.data(), size, fileName);
  // An image signature wins first; the icon, cursor and group checks run only when the bytes begin
  // no image.
  Handled result = SaveImageResource(bytes.data(), size, fileName);
  if (result.outcome != ResourceOutcome::kNotAnImage) return result;

  const bool icon = IsNumber(type.id, kResourceIcon);
  const bool cursor = IsNumber(type.id, kResourceCursor);
  // A plain DIB icon or cursor image is only counted and marked; nothing is written for it here.
  if ((icon || cursor) && IsPlainDib(bytes, cursor)) {
    ++m_stats.iconImages;
    result.outcome = ResourceOutcome::kIconImage;
  }
  const bool iconGroup = IsNumber(type.id, kResourceGroupIcon);
  const bool cursorGroup = IsNumber(type.id, kResourceGroupCursor);
  if (iconGroup || cursorGroup) {
    // Without the icons option a group is only reported, not parsed.
    if (!m_options.icons) return {ResourceOutcome::kIconGroup, {}, {}};
    return SaveIconGroup(bytes, language.language, cursorGroup, fileName);
  }
  return result;
}

std::string ModuleResources::UniqueFileName(const std::string& name, const std::string& extension) {
  std::string file = name + extension;
  // The numeric id 1 and the string name "1" (or two texts that convert alike) would share a
  // file: the later one gets "~2", "~3", ... in front of its extension instead.
  for (int n = 2; !m_usedNames.insert(m_typeName + kPathSepStr + file).second; ++n) {
    file = name + "~" + std::to_string(n) + extension;
  }
  if (file != name + extension) {
    ++m_stats.renamed;
    m_sink.Note("'" + InTypeFolder(name + extension) + "' was taken by an earlier resource; " +
                "this one " + (m_options.write ? "is" : "would be") + " saved as '" + file + "'");
  }
  return file;
}

std::string ModuleResources::InTypeFolder(const std::string& file) const {
  return m_typeName + kPathSepStr + file;
}

std::string ModuleResources::NotWritten(const std::string& file, int error) {
  ++m_stats.notWritten;
  // When the type folder never opened, the write error says nothing useful, so the folder's own
  // open error is reported instead.
  const std::string reason = m_typeOutput.IsOpen() ? std::strerror(error) : m_typeError;
  m_sink.FileNotWritten(m_moduleFolder + kPathSepStr + InTypeFolder(file), reason);
  return reason;
}

ModuleResources::Handled ModuleResources::SaveBitmapResource(const uint8_t* data, uint32_t size,
                                                             const std::string& name) {
  // The file header is derived from the DIB data; the saved file is that header followed by the
  // resource bytes unchanged.
  const auto header = MakeBitmapFileHeader(data, size);
  if (!header) {
    ++m_stats.skipped;  // no bitmap header to describe: a file of it would not be a bitmap
    return {ResourceOutcome::kDamagedBitmap, {}, {}};
  }
  const std::string file = UniqueFileName(name, ".bmp");
  if (m_options.write) {
    FileWriter out(m_typeOutput);
    int err = out.Begin();
    if (err == 0) err = out.Write(header->data(), header->size());
    if (err == 0) err = out.Write(data, size);
    // Each step runs only when all earlier ones succeeded, so the first error is the one reported.
    if (err == 0) err = out.CommitReplacing(file.c_str());
    if (err != 0) return {ResourceOutcome::kNotWritten, InTypeFolder(file), NotWritten(file, err)};
  }
  // A bitmap is counted only after its file is written, or at once in a run that writes nothing; a
  // measured image is counted before writing.
  m_ledger.Count(IMAGE_BMP);
  return {ResourceOutcome::kSaved, InTypeFolder(file), {}};
}

ModuleResources::Handled ModuleResources::SaveImageResource(const uint8_t* data, uint32_t size,
                                                            const std::string& name) {
  const ResourceImage image = ClassifyResource(data, size);
  if (image.kind == IMAGE_NONE) return {ResourceOutcome::kNotAnImage, {}, {}};
  TraceMeasurement({Verdict::kImage, image.kind, image.saveLength, image.width, image.height});
  // Counted as found, like the carving loop counts a measured image; the command line tells
  // the unwritten ones apart.
  m_ledger.Count(image.kind);
  const std::string file = UniqueFileName(name, std::string(".") + ImageExtension(image.kind));
  if (m_options.write) {
    // Only saveLength bytes are written, the measured image, not any resource bytes after it.
    if (const int err = ReplaceFile(m_typeOutput, file.c_str(), data, image.saveLength); err != 0) {
      return {ResourceOutcome::kNotWritten, InTypeFolder(file), NotWritten(file, err)};
    }
  }
  return {ResourceOutcome::kSaved, InTypeFolder(file), {}};
}

ModuleResources::Handled ModuleResources::SaveIconGroup(std::span<const uint8_t> bytes,
                                                        uint16_t language, bool cursor,
                                                        const std::string& name) {
  const auto group = ParseIconGroup(bytes);
  if (!group) {
    ++m_stats.iconGroupsNotRebuilt;
    return {ResourceOutcome::kGroupNotRebuilt, {}, "no group directory"};
  }
  const IconFile icon =
      BuildIconFile(*group, cursor, [&](uint16_t id) { return IconImage(cursor, id, language); });
  m_stats.iconEntriesSkipped += icon.skipped;
  // Entries the parsed group cut off count as declared. For example, 3 entries, 1 cut off and 2
  // skipped give "2 of its 4 images missing or unusable".
  const uint64_t declared = uint64_t{group->entries.size()} + group->cutOff;
  const std::string left = std::to_string(icon.skipped) + " of its " + std::to_string(declared) +
                           " images missing or unusable";
  if (icon.images.empty()) {
    ++m_stats.iconGroupsNotRebuilt;
    return {ResourceOutcome::kGroupNotRebuilt, {}, declared == 0 ? "no images" : left};
  }
  // Groups that name the same images can add up to more than the module holds. Once the running
  // total would pass the module's size, later groups are refused.
  if (icon.size > m_iconBytesLeft) {
    ++m_stats.iconGroupsNotRebuilt;
    return {ResourceOutcome::kGroupNotRebuilt,
            {},
            "the rebuilt files would outgrow the module: its images are named by other groups"};
  }
  m_iconBytesLeft -= icon.size;

  const std::string file = UniqueFileName(name, cursor ? ".cur" : ".ico");
  if (m_options.write) {
    FileWriter out(m_typeOutput);
    int err = out.Begin();
    if (err == 0) err = out.Write(icon.header.data(), icon.header.size());
    for (const std::span<const uint8_t> image : icon.images) {
      if (err == 0) err = out.Write(image.data(), image.size());
    }
    if (err == 0) err = out.CommitReplacing(file.c_str());
    if (err != 0) return {ResourceOutcome::kNotWritten, InTypeFolder(file), NotWritten(file, err)};
  }
  ++m_stats.iconFiles;
  return {ResourceOutcome::kSaved, InTypeFolder(file), icon.skipped == 0 ? std::string() : left};
}

std::optional<std::span<const uint8_t>> ModuleResources::IconImage(bool cursor, uint16_t id,
                                                                   uint16_t language) const {
  // An id missing from the index yields nothing, and BuildIconFile counts that entry as skipped.
  const auto& index = cursor ? m_cursorImages : m_iconImages;
  const auto found = index.find(id);
  if (found == index.end()) return std::nullopt;
  const ResourceName& name = *found->second;
  const ResourceLanguage* chosen = nullptr;
  // An exact language match wins; otherwise the image falls back to whatever FindResource picks
  // for the name.
  for (const ResourceLanguage& l : name.languages) {
    if (l.language == language) {
      chosen = &l;
      break;
    }
  }
  if (chosen == nullptr) chosen = ResourceDirectory::FindResource(name);
  if (chosen == nullptr) return std::nullopt;
  return m_directory->Bytes(*chosen);
}

ResourceKey ModuleResources::Key(const ResourceId& id) const {
  ResourceKey key;
  key.isString = id.isString;
  key.number = id.number;
  if (id.isString) {
    key.text = m_directory->Text(id);
    key.units = id.textUnits;
  }
  return key;
}

void ModuleResources::List(const ResourceType& type, const ResourceName& name,
                           const ResourceLanguage* handled, const Handled& result) {
  if (m_options.lister == nullptr) return;
  ResourceListing row;
  row.type = Key(type.id);
  row.name = Key(name.id);
  // A name without languages gives one row with hasData false and no rva, size or offset.
  if (name.languages.empty()) {
    row.outcome = result.outcome;
    m_options.lister->Listed(row);
    return;
  }
  for (const ResourceLanguage& l : name.languages) {
    row.hasData = true;
    row.language = l.language;
    row.rva = l.dataRva;
    row.size = l.dataSize;
    const auto bytes = m_directory->Bytes(l);
    // The offset is the bytes' distance from the start of the mapped file; there is none when the
    // bytes do not lie inside it.
    row.offset = bytes ? std::optional<uint64_t>(static_cast<uint64_t>(bytes->data() - m_fileData))
                       : std::nullopt;
    // Without a handled language (a name never visited) what became of it holds for all.
    if (handled == nullptr || &l == handled) {
      row.outcome = result.outcome;
      row.file = result.file;
      row.detail = result.detail;
    } else {
      row.outcome = ResourceOutcome::kOtherLanguage;
      row.file.clear();
      row.detail.clear();
    }
    m_options.lister->Listed(row);
  }
}

void ModuleResources::ListUnvisited(const ResourceType& type, size_t first,
                                    ResourceOutcome outcome) {
  if (m_options.lister == nullptr) return;
  for (size_t i = first; i < type.names.size(); ++i) {
    List(type, type.names[i], nullptr, Handled{outcome, {}, {}});
  }
}

// m_claimed maps the start of each claimed range to its end, and the ranges never overlap. With
// [100,200) claimed, 150 of size 10 fails because the previous range ends at 200, past 150. A
// range starting at 200 succeeds because touching ranges are allowed. A size of 0 always succeeds
// and records nothing.
bool ModuleResources::Claim(const uint8_t* data, uint32_t size) {
  if (size == 0) return true;
  const auto start = static_cast<uint64_t>(data - m_fileData);
  const uint64_t end = start + size;
  const auto next = m_claimed.lower_bound(start);
  if (next != m_claimed.end() && next->first < end) return false;
  if (next != m_claimed.begin() && std::prev(next)->second > start) return false;
  m_claimed.emplace_hint(next, start, end);
  return true;
}
