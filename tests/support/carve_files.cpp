/*
 * Helpers for carve tests: a seeded byte generator, and a carve of an in-memory buffer into a
 * fresh temporary folder whose files are then read back.
 */
#include "tests/support/carve_files.h"

#include <gtest/gtest.h>

#include <random>

#include "carve/carve_buffer.h"
#include "carve/run_ledger.h"
#include "output/output_folder.h"

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  // Each byte is the low 8 bits of one draw, so the seed fixes the whole sequence.
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

std::vector<std::pair<std::string, Bytes>> CarvedFiles(const Bytes& data, RuleSet rules) {
  TempDir dir;
  OutputFolder folder;
  // A failed open is recorded as a test failure, but the carve still runs.
  EXPECT_TRUE(folder.Open(CString(dir.path() + "/"), nullptr));
  RunLedger ledger;
  CarveOptions options;
  options.rules = rules;
  CarveBuffer(data.data(), data.size(), folder, ledger, nullptr, options);
  std::vector<std::pair<std::string, Bytes>> files;
  for (const std::string& name : ListDir(dir.path())) {
    files.emplace_back(name, ReadFileBytes(dir / name));
  }
  return files;
}
