// The module resource command without a window: reads a picked executable or DLL as a PE file
// (its code is never loaded or run), writes <base>/resinfo.txt and saves every bitmap resource
// and every resource that begins with an image under <base>/<module name>/<type>/<name>.<ext>.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/afx/cstring.h"
#include "commands/status_sink.h"
#include "output/output_folder.h"

class ResourceDirectory;
struct ResourceType;
struct ResourceName;
struct ResourceId;

inline constexpr const char* kExtractingResourcesText = "正在提取资源....";
inline constexpr const char* kCouldNotLoadLibraryText = "Could not LoadLibrary.";
inline constexpr const char* kCouldNotOpenFileText = "Could not open file.";
inline constexpr const char* kErrorCaption = "Error";
inline constexpr const char* kResInfoName = "resinfo.txt";
// The whole report: 46 single-byte characters, no terminating zero.
inline constexpr const char* kResInfoText = "The file contains the following resources:\r\n\r\n";
// Type and name texts must fit this many characters with their terminating zero.
inline constexpr int kResourceTextCapacity = 80;

enum class ModuleResourcesResult {
  kDone,
  kNotAModule,       // "Could not LoadLibrary.": nothing written
  kReportNotOpened,  // "Could not open file.": only the module's folder was made
  kFolderUnusable    // the module's folder cannot be made or is a link (see error())
};

struct ModuleResourcesStats {
  uint32_t types = 0;       // types visited, each with its folder
  uint32_t resources = 0;   // names visited
  uint32_t skipped = 0;     // damaged table entries, bytes outside the file or handled before,
                            // and what a type or name too long for the text buffer left out
  uint32_t notWritten = 0;  // images found whose file could not be written
  uint32_t renamed = 0;     // files given a distinct name because an earlier one had theirs
};

class ModuleResources {
 public:
  // base: the folder that receives resinfo.txt and the module's folder (the program
  // directory in the dialog).
  ModuleResources(StatusSink& sink, CString base);

  // Everything after the file dialog's OK: resets the counts, shows the status text, reads the
  // module at path and extracts. Sets g_strSourceName to the file name of path.
  ModuleResourcesResult Run(const CString& path);

  // Why the module could not be read (kNotAModule) or its folders written.
  const std::string& error() const { return m_error; }
  const CString& moduleFolder() const { return m_moduleFolder; }
  const CString& reportPath() const { return m_reportPath; }
  const ModuleResourcesStats& stats() const { return m_stats; }

 private:
  // True goes on with the next type; false ends the type enumeration.
  bool ResourceTypeCallback(const ResourceType& type);
  // True goes on with the next name of the type; false skips its remaining names.
  bool ResourceNameCallback(const ResourceName& name, const std::string& typeText);
  // The text of a type or name, or nothing when it does not fit the 80-character buffer.
  std::optional<std::string> FormatText(const ResourceId& id) const;
  bool WriteReport();
  void SaveBitmapResource(const uint8_t* data, uint32_t size, const std::string& name);
  void SaveImageResource(const uint8_t* data, uint32_t size, const std::string& name);
  // name, or a distinct name when an earlier resource of this run was given it.
  std::string UniqueFileName(const std::string& name, const std::string& extension);
  void NotWritten(const std::string& file, int error);
  // False when any of the bytes were handled already: a byte of the module is extracted once.
  bool Claim(const uint8_t* data, uint32_t size);

  StatusSink& m_sink;
  CString m_base;
  OutputFolder m_baseFolder;          // during Run
  OutputFolder m_moduleOutput;        // during Run
  OutputFolder m_typeOutput;          // the folder of the type being visited
  std::string m_typeName;             // its safe folder name
  std::string m_typeError;            // why it could not be opened
  std::set<std::string> m_usedNames;  // "<type folder>/<file name>" written in this run
  CString m_moduleFolder;
  CString m_reportPath;
  std::string m_error;
  ModuleResourcesStats m_stats;
  const ResourceDirectory* m_directory = nullptr;  // during Run
  const uint8_t* m_fileData = nullptr;             // during Run
  std::map<uint64_t, uint64_t> m_claimed;          // handled byte ranges: start -> end
};
