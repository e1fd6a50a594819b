// EWF evidence (EnCase .E01 and its segments .E02, ...; whatever libewf reads as media): the
// media the segment files hold, read through libewf into a spool.
#pragma once

#include <cstdint>
#include <string>

#include "base/evidence/evidence_source.h"
#include "base/evidence/spool.h"

// True when libewf recognises path as an EWF segment file by its signature.
bool IsEwfFile(const std::string& path);

// The media size the segment set that path belongs to declares, without reading the media;
// false where the set cannot be opened.
bool EwfMediaSize(const std::string& path, uint64_t* size);

// Copies the media of the segment set that path belongs to (found by its naming, from any of
// its segments) into spool, from media offset 0. Chunks whose checksum fails keep their stored
// bytes; *damage then names the media byte ranges affected, else it is none. *stored gets the
// set's case, examiner, evidence number, notes and MD5; the media is hashed as it is copied, and
// an MD5 the set stores that is not the media's is damage too. A set that lacks segments (or
// whose acquisition did not finish), or whose volume declares more media than its chunk tables
// hold, is an error.
bool CopyEwfMedia(const std::string& path, Spool& spool, const CopyControl& control,
                  EvidenceFault* damage, StoredAcquisition* stored, std::string* error);
