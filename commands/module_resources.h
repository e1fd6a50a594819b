// The module resource command without a window: reads a picked executable or DLL as a PE file
// (its code is never loaded or run), writes <base>/resinfo.txt and saves every bitmap resource
// and every resource that begins with an image under <base>/<module name>/<type>/<name>.<ext>.
// On request it also rebuilds every icon and cursor group as an .ico or .cur file, tells a
// lister what became of each resource, or writes nothing at all and only tells.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/afx/cstring.h"
#include "commands/status_sink.h"
#include "output/output_folder.h"

class ResourceDirectory;
class RunLedger;
struct ResourceType;
struct ResourceName;
struct ResourceId;
struct ResourceLanguage;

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
  // Icon and cursor images (types 3 and 1) of plain DIB data: pictures, but no image file of
  // their own, so nothing is saved of them unless their group is rebuilt.
  uint32_t iconImages = 0;
  uint32_t iconFiles = 0;             // .ico and .cur files rebuilt from groups
  uint32_t iconGroupsNotRebuilt = 0;  // groups without a directory or without any image found
  uint32_t iconEntriesSkipped = 0;    // group entries whose image was missing or unusable
};

// What became of one resource.
enum class ResourceOutcome {
  kSaved,            // in file (or would be, in a run that writes nothing)
  kNotAnImage,       // its first bytes begin no image
  kIconImage,        // an icon or cursor image of plain DIB data (see iconImages)
  kIconGroup,        // an icon or cursor group; rebuilt as a file only when asked for
  kGroupNotRebuilt,  // a group that gave no file (detail: why)
  kOtherLanguage,    // another language of the same name is the one read
  kNoData,           // the name has no language entry to read
  kOutsideFile,      // its bytes do not lie whole inside the file
  kHandledBefore,    // its bytes overlap those of a resource extracted before
  kDamagedBitmap,    // a bitmap resource whose headers no file header can describe
  kTextTooLong,      // its type or name text does not fit the 80-character buffer
  kLeftOut,          // a type or name text too long ended the enumeration before it
  kNotWritten,       // its file could not be written (detail: why)
};

// A type or name as a listing shows it.
struct ResourceKey {
  bool isString = false;
  uint16_t number = 0;              // when !isString
  std::optional<std::string> text;  // UTF-8; nothing for a string too long to convert
  uint16_t units = 0;               // a string's length in UTF-16 units
};

// One resource: a name in one language.
struct ResourceListing {
  ResourceKey type;
  ResourceKey name;
  bool hasData = false;  // false: a name without any language entry; the fields below are 0
  uint16_t language = 0;
  uint32_t rva = 0;
  uint32_t size = 0;
  std::optional<uint64_t> offset;  // of the bytes in the module file, when they lie inside it
  ResourceOutcome outcome = ResourceOutcome::kNotAnImage;
  std::string file;    // "<type folder>/<file name>" under the module's folder, when one is
  std::string detail;  // why a file was not written, or what a rebuilt group left out
};

class ResourceLister {
 public:
  virtual ~ResourceLister() = default;
  // Each resource once, in the order of the table, as it is handled.
  virtual void Listed(const ResourceListing& resource) = 0;
};

struct ModuleResourcesOptions {
  // False: nothing is written and no folder made, not even resinfo.txt; counts, names and
  // listings say what a writing run would save.
  bool write = true;
  // Also rebuild every icon group (type 14) as <type folder>/<name>.ico and every cursor group
  // (type 12) as .cur, from the images they name.
  bool icons = false;
  ResourceLister* lister = nullptr;
};

class ModuleResources {
 public:
  // base: the folder that receives resinfo.txt and the module's folder (the program
  // directory in the dialog); ledger counts the images saved.
  ModuleResources(StatusSink& sink, CString base, RunLedger& ledger);
  // Before Run; the dialog keeps the defaults.
  void SetOptions(const ModuleResourcesOptions& options) { m_options = options; }

  // Everything after the file dialog's OK: resets the counts, shows the status text, reads the
  // module at path and extracts into a folder named after it (sourceName()).
  ModuleResourcesResult Run(const CString& path);

  // Why the module could not be read (kNotAModule) or its folders written.
  const std::string& error() const { return m_error; }
  const CString& moduleFolder() const { return m_moduleFolder; }
  // The file name of the module last run, without its folder.
  const CString& sourceName() const { return m_sourceName; }
  const CString& reportPath() const { return m_reportPath; }
  const ModuleResourcesStats& stats() const { return m_stats; }

 private:
  struct Handled {
    ResourceOutcome outcome;
    std::string file;  // "<type folder>/<file name>"
    std::string detail;
  };

  // True goes on with the next type; false ends the type enumeration.
  bool ResourceTypeCallback(const ResourceType& type);
  // True goes on with the next name of the type; false skips its remaining names.
  bool ResourceNameCallback(const ResourceType& type, const ResourceName& name,
                            const std::string& typeText);
  Handled HandleResource(const ResourceType& type, std::span<const uint8_t> bytes,
                         const ResourceLanguage& language, const std::string& typeText,
                         const std::string& fileName);
  // The text of a type or name, or nothing when it does not fit the 80-character buffer.
  std::optional<std::string> FormatText(const ResourceId& id) const;
  bool WriteReport();
  Handled SaveBitmapResource(const uint8_t* data, uint32_t size, const std::string& name);
  Handled SaveImageResource(const uint8_t* data, uint32_t size, const std::string& name);
  Handled SaveIconGroup(std::span<const uint8_t> bytes, uint16_t language, bool cursor,
                        const std::string& name);
  // The bytes of the icon (or cursor) image with that number, in the group's language when
  // it has one.
  std::optional<std::span<const uint8_t>> IconImage(bool cursor, uint16_t id,
                                                    uint16_t language) const;
  // name, or a distinct name when an earlier resource of this run was given it.
  std::string UniqueFileName(const std::string& name, const std::string& extension);
  // file under the module's folder: "<type folder>/<file>".
  std::string InTypeFolder(const std::string& file) const;
  // Counts and reports it; gives the reason.
  std::string NotWritten(const std::string& file, int error);
  // Tells the lister of every language of name: the one handled with what became of it, the
  // others as another language's.
  void List(const ResourceType& type, const ResourceName& name, const ResourceLanguage* handled,
            const Handled& result);
  // Tells the lister of the names of type from first on, none of which was visited.
  void ListUnvisited(const ResourceType& type, size_t first, ResourceOutcome outcome);
  ResourceKey Key(const ResourceId& id) const;
  // False when any of the bytes were handled already: a byte of the module is extracted once.
  bool Claim(const uint8_t* data, uint32_t size);

  StatusSink& m_sink;
  CString m_base;
  RunLedger& m_ledger;
  CString m_sourceName;
  ModuleResourcesOptions m_options;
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
  // The icon and cursor images by number, for rebuilding groups.
  std::map<uint16_t, const ResourceName*> m_iconImages, m_cursorImages;
  // What the rebuilt files may still hold: the module's own size over all of them, which the
  // files of any real module stay below, since each image is a resource of the module.
  uint64_t m_iconBytesLeft = 0;
};
