// Registration of mappings whose pages may vanish (the file shrank): see mapped_file_guard.cpp.
#pragma once

#include <cstdint>

// A slot number for the mapping, or -1 when all slots are taken.
int GuardMapping(const void* begin, uint64_t size);
bool MappingTruncated(int slot);
// The offset of the first byte of the lowest page found missing; UINT64_MAX when none was.
uint64_t MappingMissingFrom(int slot);
void UnguardMapping(int slot);
