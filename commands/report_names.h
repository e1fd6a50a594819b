// The names a report is written with, which its readers look for: the DFXML namespace and our
// own, which holds every fact DFXML has no element for (a kind, a size, a source, a fault).
#pragma once

inline constexpr char kDfxmlNamespace[] =
    "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
// Ours; a URN, so no reader is tempted to fetch it. Its version changes only when a meaning does.
inline constexpr char kPicsifterNamespace[] = "urn:x-picsifter:report:1";
// The prefix our elements and attributes carry in a report.
inline constexpr char kPicsifterPrefix[] = "ps";
// The version of the DFXML schema a report is valid against.
inline constexpr char kDfxmlVersion[] = "2.0.0-beta.0";
