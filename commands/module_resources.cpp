#include "commands/module_resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <string_view>

#include "base/afx/cfile.h"
#include "base/afx/debug_output.h"
#include "base/afx/mapped_file.h"
#include "carve/counters.h"
#include "commands/resource_image.h"
#include "commands/safe_name.h"
#include "output/image_name.h"
#include "output/paths.h"
#include "output/save_bytes.h"
#include "pe/pe_image.h"
#include "pe/resource_directory.h"

namespace {

// The bitmap resource type, compared as text: a string type named "2" counts as well.
constexpr std::string_view kBitmapTypeText = "2";

std::atomic<int32_t>& CounterFor(ImageKind kind) {
  switch (kind) {
    case IMAGE_JPEG:
      return g_nJpgCount;
    case IMAGE_PNG:
      return g_nPngCount;
    case IMAGE_GIF:
      return g_nGifCount;
    case IMAGE_BMP:
    case IMAGE_NONE:
      break;
  }
  return g_nBmpCount;
}

}  // namespace

ModuleResources::ModuleResources(StatusSink& sink, CString base)
    : m_sink(sink), m_base(std::move(base)) {}

ModuleResourcesResult ModuleResources::Run(const CString& path) {
  m_stats = {};
  m_error.clear();
  m_claimed.clear();
  ResetImageCounts();
  m_sink.SetStatus(kExtractingResourcesText);

  // Reading the file stands in for loading the module: none of its code is mapped or run.
  MappedFile file;
  PeImage image;
  if (!file.Open(path, &m_error) || !image.Parse(file.data(), file.size(), &m_error)) {
    return ModuleResourcesResult::kNotAModule;
  }

  g_strSourceName = FileNameOf(path);
  m_moduleFolder = JoinPath(m_base, kPathSepStr) + g_strSourceName;
  CreateFolder(m_moduleFolder);  // a failure shows in the writes into it
  m_reportPath = JoinPath(m_base, kPathSepStr) + kResInfoName;
  if (!WriteReport()) return ModuleResourcesResult::kReportNotOpened;

  const ResourceDirectory directory(image);
  m_stats.skipped += directory.skipped();
  m_directory = &directory;
  m_fileData = file.data();
  for (const ResourceType& type : directory.types()) {
    if (!ResourceTypeCallback(type)) break;
  }
  m_directory = nullptr;
  m_fileData = nullptr;
  file.Close();

  m_sink.SetStatus(FormatCountLine());
  return ModuleResourcesResult::kDone;
}

bool ModuleResources::WriteReport() {
  CFile report;
  if (!report.Open(m_reportPath, CFile::modeCreate | CFile::modeWrite)) return false;
  try {
    report.Write(kResInfoText, std::string_view(kResInfoText).size());
  } catch (const CFileException&) {
    return false;
  }
  report.Close();
  return true;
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

bool ModuleResources::ResourceTypeCallback(const ResourceType& type) {
  const auto typeText = FormatText(type.id);
  if (!typeText) return false;
  ++m_stats.types;
  CreateFolder(m_moduleFolder + kPathSepStr + MakeSafeName(*typeText));
  for (const ResourceName& name : type.names) {
    if (!ResourceNameCallback(name, *typeText)) break;
  }
  return true;
}

bool ModuleResources::ResourceNameCallback(const ResourceName& name, const std::string& typeText) {
  const auto nameText = FormatText(name.id);
  if (!nameText) return false;
  ++m_stats.resources;
  const CString path =
      m_moduleFolder + kPathSepStr + MakeSafeName(typeText) + kPathSepStr + MakeSafeName(*nameText);

  const ResourceLanguage* language = ResourceDirectory::FindResource(name);
  const auto bytes = language != nullptr ? m_directory->Bytes(*language)
                                         : std::optional<std::span<const uint8_t>>();
  if (!bytes || !Claim(bytes->data(), static_cast<uint32_t>(bytes->size()))) {
    ++m_stats.skipped;
    return true;
  }
  const auto size = static_cast<uint32_t>(bytes->size());
  if (typeText == kBitmapTypeText) {
    SaveBitmapResource(bytes->data(), size, path);
  } else {
    SaveImageResource(bytes->data(), size, path);
  }
  return true;
}

void ModuleResources::SaveBitmapResource(const uint8_t* data, uint32_t size, const CString& path) {
  const auto header = MakeBitmapFileHeader(data, size);
  if (!header) {
    ++m_stats.skipped;  // no bitmap header to describe: a file of it would not be a bitmap
    return;
  }
  const CString target = path + ".bmp";
  CFile out;
  if (!out.Open(target, CFile::modeCreate | CFile::modeWrite)) {
    ++m_stats.notWritten;
    return;
  }
  try {
    out.Write(header->data(), header->size());
    out.Write(data, size);
  } catch (const CFileException&) {
    out.Close();
    ::unlink(target);  // no partial bitmap is left behind
    ++m_stats.notWritten;
    return;
  }
  out.Close();
  g_nBmpCount.fetch_add(1);
}

void ModuleResources::SaveImageResource(const uint8_t* data, uint32_t size, const CString& path) {
  const ResourceImage image = ClassifyResource(data, size);
  if (image.kind == IMAGE_NONE) return;
  if (image.kind == IMAGE_JPEG) DebugPrintf("w: %d, h: %d \n", image.width, image.height);
  // Counted as found, like the carving loop counts a measured image; the command line tells
  // the unwritten ones apart.
  CounterFor(image.kind).fetch_add(1);
  if (!SaveBytes(data, image.saveLength, path + "." + ImageExtension(image.kind))) {
    ++m_stats.notWritten;
  }
}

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
