// picsifter_cluster_tree ROOT BYTES SEED: writes the tree of tests/support/cluster_fixture.h
// (a container of at least BYTES bytes full of images, and a small folder tree) to ROOT, for
// the whole-run comparisons the scripts make.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tests/support/cluster_fixture.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT BYTES SEED\n", argv[0]);
    return 2;
  }
  try {
    WriteClusterTree(argv[1], std::strtoull(argv[2], nullptr, 10),
                     static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
