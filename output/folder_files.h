// Small files and folders inside a folder others may write to, reached through its descriptor
// and never through a link: what a run keeps beside its images (a cluster's plan, results and
// markers) is read, written and cleared with these.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

// Whether dir holds name (a link is not followed, and counts).
bool EntryExists(int dir, const char* name);
// The file name in dir opened for reading when it is the running user's own: a plain file (not
// a link) owned by this user that neither its group nor others may write, checked on the
// descriptor itself. Anyone else who can write to the folder could have put it there or changed
// it. The descriptor (its stat in st), or -1 with errno set and the reason.
int OpenOwnFile(int dir, const char* name, struct stat& st, std::string* error);
// The file name in dir (opened with OpenOwnFile), read whole when it holds at most limit bytes;
// false with the reason.
bool ReadSmallFile(int dir, const char* name, uint64_t limit, std::string& out, std::string* error);
// The plain files of the folder name in parent (not its sub-folders), then the folder itself
// once empty.
void RemoveFolder(int parent, const char* name);
// The entries of the folder name in parent for which remove says so (the folder is never
// reached through a link).
void RemoveFilesWhere(int parent, const char* name,
                      const std::function<bool(const std::string&)>& remove);
// The folders in dir whose names match, each with RemoveFolder.
void RemoveFoldersWhere(int dir, const std::function<bool(const std::string&)>& match);
