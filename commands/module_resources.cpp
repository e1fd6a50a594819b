#include "commands/module_resources.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <string_view>

#include "base/afx/mapped_file.h"
#include "carve/counters.h"
#include "carve/measure.h"
#include "commands/resource_image.h"
#include "commands/safe_name.h"
#include "output/file_writer.h"
#include "output/image_name.h"
#include "output/paths.h"
#include "pe/pe_image.h"
#include "pe/resource_directory.h"

namespace {

// The bitmap resource type, compared as text: a string type named "2" counts as well.
constexpr std::string_view kBitmapTypeText = "2";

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
  m_reportPath = JoinPath(m_base, kPathSepStr) + kResInfoName;
  m_usedNames.clear();
  // The module's folder and the type folders are made here or entered, never through a link.
  if (!m_baseFolder.Open(m_base, &m_error)) return ModuleResourcesResult::kReportNotOpened;
  if (!m_moduleOutput.OpenInside(m_baseFolder, g_strSourceName, &m_error)) {
    m_baseFolder = OutputFolder();
    return ModuleResourcesResult::kFolderUnusable;
  }
  if (!WriteReport()) {
    m_baseFolder = OutputFolder();
    m_moduleOutput = OutputFolder();
    return ModuleResourcesResult::kReportNotOpened;
  }

  const ResourceDirectory directory(image);
  m_stats.skipped += directory.skipped();
  m_directory = &directory;
  m_fileData = file.data();
  const std::vector<ResourceType>& types = directory.types();
  for (size_t i = 0; i < types.size(); ++i) {
    if (!ResourceTypeCallback(types[i])) {
      // The enumeration ends here: what it leaves out is counted, not lost unseen.
      for (size_t j = i; j < types.size(); ++j)
        m_stats.skipped += static_cast<uint32_t>(types[j].names.size());
      break;
    }
  }
  m_directory = nullptr;
  m_fileData = nullptr;
  m_typeOutput = OutputFolder();
  m_moduleOutput = OutputFolder();
  m_baseFolder = OutputFolder();
  file.Close();

  m_sink.SetStatus(FormatCountLine());
  return ModuleResourcesResult::kDone;
}

bool ModuleResources::WriteReport() {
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

bool ModuleResources::ResourceTypeCallback(const ResourceType& type) {
  const auto typeText = FormatText(type.id);
  if (!typeText) return false;
  ++m_stats.types;
  m_typeName = MakeSafeName(*typeText);
  m_typeError.clear();
  if (!m_typeOutput.OpenInside(m_moduleOutput, m_typeName.c_str(), &m_typeError)) {
    m_typeOutput = OutputFolder();  // its files then fail one by one, each reported
  }
  for (size_t i = 0; i < type.names.size(); ++i) {
    if (!ResourceNameCallback(type.names[i], *typeText)) {
      m_stats.skipped += static_cast<uint32_t>(type.names.size() - i);
      break;
    }
  }
  return true;
}

bool ModuleResources::ResourceNameCallback(const ResourceName& name, const std::string& typeText) {
  const auto nameText = FormatText(name.id);
  if (!nameText) return false;
  ++m_stats.resources;
  const std::string fileName = MakeSafeName(*nameText);

  const ResourceLanguage* language = ResourceDirectory::FindResource(name);
  const auto bytes = language != nullptr ? m_directory->Bytes(*language)
                                         : std::optional<std::span<const uint8_t>>();
  if (!bytes || !Claim(bytes->data(), static_cast<uint32_t>(bytes->size()))) {
    ++m_stats.skipped;
    return true;
  }
  const auto size = static_cast<uint32_t>(bytes->size());
  if (typeText == kBitmapTypeText) {
    SaveBitmapResource(bytes->data(), size, fileName);
  } else {
    SaveImageResource(bytes->data(), size, fileName);
  }
  return true;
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
    m_sink.Note("'" + m_typeName + kPathSepStr + name + extension + "' was taken by an earlier " +
                "resource; this one is saved as '" + file + "'");
  }
  return file;
}

void ModuleResources::NotWritten(const std::string& file, int error) {
  ++m_stats.notWritten;
  const std::string reason = m_typeOutput.IsOpen() ? std::strerror(error) : m_typeError;
  m_sink.FileNotWritten(m_moduleFolder + kPathSepStr + m_typeName + kPathSepStr + file, reason);
}

void ModuleResources::SaveBitmapResource(const uint8_t* data, uint32_t size,
                                         const std::string& name) {
  const auto header = MakeBitmapFileHeader(data, size);
  if (!header) {
    ++m_stats.skipped;  // no bitmap header to describe: a file of it would not be a bitmap
    return;
  }
  const std::string file = UniqueFileName(name, ".bmp");
  FileWriter out(m_typeOutput);
  int err = out.Begin();
  if (err == 0) err = out.Write(header->data(), header->size());
  if (err == 0) err = out.Write(data, size);
  if (err == 0) err = out.CommitReplacing(file.c_str());
  if (err != 0) {
    NotWritten(file, err);
    return;
  }
  g_nBmpCount.fetch_add(1);
}

void ModuleResources::SaveImageResource(const uint8_t* data, uint32_t size,
                                        const std::string& name) {
  const ResourceImage image = ClassifyResource(data, size);
  if (image.kind == IMAGE_NONE) return;
  TraceMeasurement({Verdict::kImage, image.kind, image.saveLength, image.width, image.height});
  // Counted as found, like the carving loop counts a measured image; the command line tells
  // the unwritten ones apart.
  CounterFor(image.kind).fetch_add(1);
  const std::string file = UniqueFileName(name, std::string(".") + ImageExtension(image.kind));
  if (const int err = ReplaceFile(m_typeOutput, file.c_str(), data, image.saveLength); err != 0) {
    NotWritten(file, err);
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
