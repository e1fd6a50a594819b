// A folder tree for whole-run comparisons (a folder scan against the same scan spread over
// tasks): an image-rich container with images of every kind between random bytes, a PNG that
// holds a bitmap (larger than kLargePngBytes, so a file-size limit below it fails its write),
// and a small tree of folders with small files, an empty one, a FIFO and odd names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The large PNG's size; every other file the tree's carving writes is smaller.
constexpr size_t kLargePngBytes = 20000;

// Makes root (which must not exist) and fills it; containerBytes is the container's least size.
// The same arguments give the same bytes.
void WriteClusterTree(const std::string& root, size_t containerBytes, uint32_t seed);
