/*
 * Turns each resource the module command reports into one tab-separated row on the given stream,
 * and prints the heading row before the first resource only. Types and names go through
 * FormatResourceType and FormatKey. The last column comes from FormatOutcome, which maps each
 * outcome either to a fixed phrase or to the saved file with its detail. Every text from the
 * module goes through Printable.
 */
#include "cli/resource_list.h"

#include "cli/printable.h"
#include "pe/resource_types.h"

namespace {

// A numbered key prints its number; a string key whose text is absent prints only its length, e.g.
// 7 units gives "(a name of 7 characters)".
std::string FormatKey(const ResourceKey& key) {
  if (!key.isString) return std::to_string(key.number);
  if (!key.text) return "(a name of " + std::to_string(key.units) + " characters)";
  return Printable(*key.text);
}

}  // namespace

std::string FormatResourceType(const ResourceKey& type) {
  // String types skip the lookup; a number StandardResourceTypeName answers with null for falls
  // back to FormatKey and so prints bare.
  const char* standard = type.isString ? nullptr : StandardResourceTypeName(type.number);
  if (standard == nullptr) return FormatKey(type);
  return std::to_string(type.number) + " (" + standard + ")";
}

std::string FormatOutcome(const ResourceListing& r) {
  const std::string file = Printable(r.file);
  const std::string detail = Printable(r.detail);
  switch (r.outcome) {
    case ResourceOutcome::kSaved:
      return detail.empty() ? file : file + " (" + detail + ")";
    case ResourceOutcome::kNotAnImage:
      return "not an image";
    case ResourceOutcome::kIconImage:
      return "not an image: icon or cursor image of plain DIB data";
    case ResourceOutcome::kIconGroup:
      return "not an image: icon or cursor group (--icons rebuilds it)";
    case ResourceOutcome::kGroupNotRebuilt:
      return "no file: " + detail;
    case ResourceOutcome::kOtherLanguage:
      return "not read: another language of this name is the one read";
    case ResourceOutcome::kNoData:
      return "skipped: no data entry";
    case ResourceOutcome::kOutsideFile:
      return "skipped: its bytes lie outside the file";
    case ResourceOutcome::kHandledBefore:
      return "skipped: its bytes belong to a resource extracted before";
    case ResourceOutcome::kDamagedBitmap:
      return "skipped: damaged bitmap headers";
    case ResourceOutcome::kTextTooLong:
      return "skipped: type or name of 80 characters or more";
    case ResourceOutcome::kLeftOut:
      return "skipped: comes after a type or name of 80 characters or more";
    case ResourceOutcome::kNotWritten:
      return "not written: " + file + ": " + detail;
  }
  // Reached only for a value outside the listed outcomes.
  return "";
}

ResourceListPrinter::ResourceListPrinter(std::FILE* out, bool writing)
    : m_out(out), m_writing(writing) {}

void ResourceListPrinter::Listed(const ResourceListing& r) {
  if (!m_headed) {
    std::fprintf(m_out, "type\tname\tlanguage\toffset\tsize\t%s\n",
                 m_writing ? "saved" : "would save");
    m_headed = true;
  }
  std::string language = "-";
  std::string offset = "-";
  std::string size = "-";
  // Without a data entry, language, offset and size all stay "-"; with one, only a missing offset
  // stays "-".
  if (r.hasData) {
    language = std::to_string(r.language);
    size = std::to_string(r.size);
    if (r.offset) {
      // The buffer holds "0x", up to 16 hex digits and the terminator, so any 64-bit offset fits;
      // e.g. 4096 prints as 0x1000.
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(*r.offset));
      offset = hex;
    }
  }
  std::fprintf(m_out, "%s\t%s\t%s\t%s\t%s\t%s\n", FormatResourceType(r.type).c_str(),
               FormatKey(r.name).c_str(), language.c_str(), offset.c_str(), size.c_str(),
               FormatOutcome(r).c_str());
}
