// The resource command's listing: one tab-separated line per resource (type, name, language,
// file offset, size, and what was saved or why not), with a heading line. Names and types come
// from the module and are made printable.
#pragma once

#include <cstdio>
#include <string>

#include "commands/module_resources.h"

class ResourceListPrinter : public ResourceLister {
 public:
  // writing: false when the run saves nothing, so the last column says what it would save.
  ResourceListPrinter(std::FILE* out, bool writing);
  void Listed(const ResourceListing& resource) override;

 private:
  std::FILE* m_out;
  bool m_writing;
  bool m_headed = false;
};

// "3 (ICON)" for a standard type, the number alone for another, a string type's text.
std::string FormatResourceType(const ResourceKey& type);
// The last column.
std::string FormatOutcome(const ResourceListing& resource);
