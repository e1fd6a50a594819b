// Carving bytes held in memory into a folder of its own, as the tests of each kind do.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes/rule_set.h"
#include "tests/support/test_util.h"

// n bytes from a seeded generator: the same for a seed on every run.
Bytes RandomBytes(size_t n, uint32_t seed);

// The files a one-thread carve of data writes under rules: each name and its bytes, in name
// order.
std::vector<std::pair<std::string, Bytes>> CarvedFiles(const Bytes& data, RuleSet rules);
