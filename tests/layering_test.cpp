// The layers and which way they may include: every quoted include of our sources names a header
// of its own folder or of a folder its layer uses, and only the desktop face includes Qt. The
// build already refuses an include of a target that is not linked; this check also refuses a
// link that points the wrong way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Layer {
  std::string folder;
  std::vector<std::string> uses;  // the folders whose headers it may include, directly
  bool qt = false;
};

// Bottom to top, as the folders are laid out.
const std::vector<Layer>& Layers() {
  static const std::vector<Layer> layers = {
      {"base/bytes", {}},
      {"base/afx", {}},
      {"base/evidence", {"base/afx", "base/bytes"}},
      {"output", {"base/afx", "base/bytes"}},
      {"carve/bmp", {"base/bytes"}},
      {"carve/gif", {}},
      {"carve/jpeg", {"base/afx"}},
      {"carve/png", {"base/afx", "base/bytes"}},
      {"carve/webp", {"base/bytes"}},
      {"carve/ico", {"base/bytes"}},
      {"carve",
       {"output", "carve/bmp", "carve/gif", "carve/jpeg", "carve/png", "carve/webp", "carve/ico"}},
      {"pe", {"base/bytes"}},
      {"commands", {"carve", "pe", "base/evidence"}},
      {"cli", {"commands"}},
      {"gui/window", {"output"}, true},
      {"gui/dialog", {"gui/window", "commands"}, true},
  };
  return layers;
}

// Folders of tests, benchmarks and fuzz targets may include anything.
bool IsFree(const std::string& path) {
  return path.starts_with("tests/") || path.starts_with("bench/") || path.starts_with("fuzz/");
}

// The layer a path lies in: the longest folder that holds it.
const Layer* LayerOf(const std::string& path) {
  const Layer* best = nullptr;
  for (const Layer& layer : Layers()) {
    if (path.starts_with(layer.folder + "/") &&
        (best == nullptr || layer.folder.size() > best->folder.size())) {
      best = &layer;
    }
  }
  return best;
}

const Layer* FindLayer(const std::string& folder) {
  for (const Layer& layer : Layers()) {
    if (layer.folder == folder) return &layer;
  }
  return nullptr;
}

// The folder itself and everything below it through its uses.
std::set<std::string> Reachable(const Layer& layer) {
  std::set<std::string> seen{layer.folder};
  std::vector<std::string> todo = layer.uses;
  while (!todo.empty()) {
    const std::string folder = todo.back();
    todo.pop_back();
    if (!seen.insert(folder).second) continue;
    if (const Layer* used = FindLayer(folder)) {
      todo.insert(todo.end(), used->uses.begin(), used->uses.end());
    }
  }
  return seen;
}

struct SourceFile {
  std::string path;  // relative to the project root, '/' separated
  std::string text;
};

// One line per include that breaks the layering.
std::vector<std::string> CheckIncludes(const std::vector<SourceFile>& files) {
  static const std::regex kQuoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
  static const std::regex kAngled(R"(^\s*#\s*include\s*<(Q[A-Za-z]*|Qt[A-Za-z]*/[^>]*)>)");
  std::vector<std::string> problems;
  for (const SourceFile& file : files) {
    if (IsFree(file.path)) continue;
    const Layer* layer = LayerOf(file.path);
    if (layer == nullptr) {
      problems.push_back(file.path + ": lies in no layer");
      continue;
    }
    const std::set<std::string> allowed = Reachable(*layer);
    std::istringstream lines(file.text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      const std::string where = file.path + ":" + std::to_string(number) + ": ";
      std::smatch match;
      if (std::regex_search(line, match, kAngled) && !layer->qt) {
        problems.push_back(where + "Qt header <" + match[1].str() + "> below the desktop face");
        continue;
      }
      if (!std::regex_search(line, match, kQuoted)) continue;
      std::string target = match[1].str();
      if (target.find('/') == std::string::npos) {  // beside the including file
        target = std::filesystem::path(file.path).parent_path().string() + "/" + target;
      }
      const Layer* owner = LayerOf(target);
      if (owner == nullptr || IsFree(target)) {
        problems.push_back(where + "\"" + match[1].str() + "\" is no layer's header");
      } else if (!allowed.contains(owner->folder)) {
        problems.push_back(where + "\"" + match[1].str() + "\" of " + owner->folder + ", which " +
                           layer->folder + " does not use");
      }
    }
  }
  return problems;
}

std::vector<SourceFile> ReadTree(const std::filesystem::path& root) {
  std::vector<SourceFile> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::filesystem::path relative = entry.path().lexically_relative(root);
    const std::string first = relative.begin()->string();
    if (first.starts_with(".") || first.starts_with("build")) continue;
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    files.push_back({relative.generic_string(), text.str()});
  }
  return files;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(Layering, TheSourceTreeKeepsItsLayers) {
  const std::vector<SourceFile> files = ReadTree(PICSIFTER_SOURCE_DIR);
  // The walk found the tree, not an empty folder.
  ASSERT_TRUE(std::any_of(files.begin(), files.end(),
                          [](const SourceFile& f) { return f.path == "carve/carve_buffer.cpp"; }));
  const std::vector<std::string> problems = CheckIncludes(files);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

struct WrongInclude {
  const char* name;
  SourceFile file;
  const char* expected;  // a piece of the one problem reported
};

void PrintTo(const WrongInclude& c, std::ostream* os) {
  *os << c.name;
}

class LayeringRefuses : public testing::TestWithParam<WrongInclude> {};

TEST_P(LayeringRefuses, AWrongInclude) {
  const std::vector<std::string> problems = CheckIncludes({GetParam().file});
  ASSERT_EQ(problems.size(), 1u) << Joined(problems);
  EXPECT_NE(problems[0].find(GetParam().expected), std::string::npos) << problems[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayeringRefuses,
    testing::Values(
        WrongInclude{"EngineIncludesACommand",
                     {"carve/carve_buffer.cpp",
                      "#include \"carve/detect.h\"\n"
                      "#include \"commands/merge.h\"\n"},
                     "carve_buffer.cpp:2: \"commands/merge.h\" of commands"},
        WrongInclude{"PeReaderIncludesTheEngine",
                     {"pe/pe_image.cpp", "#include \"carve/detect.h\"\n"},
                     "of carve, which pe does not use"},
        WrongInclude{"FormatIncludesASiblingFormat",
                     {"carve/png/measure_png.cpp", "#include \"carve/jpeg/cx_image.h\"\n"},
                     "of carve/jpeg, which carve/png does not use"},
        WrongInclude{"BaseIncludesOutput",
                     {"base/afx/cfile.cpp", "  #  include \"output/paths.h\"\n"},
                     "of output, which base/afx does not use"},
        WrongInclude{"QtBelowTheDesktopFace",
                     {"commands/merge.cpp", "#include <QString>\n"},
                     "Qt header <QString>"},
        WrongInclude{"QtModuleHeaderBelowTheDesktopFace",
                     {"cli/main.cpp", "#include <QtCore/QObject>\n"},
                     "Qt header <QtCore/QObject>"},
        WrongInclude{"AHeaderOfNoLayer",
                     {"commands/merge.cpp", "#include \"app/afx/cfile.h\"\n"},
                     "is no layer's header"},
        WrongInclude{"TestCodeInTheEngine",
                     {"carve/detect.cpp", "#include \"tests/support/test_util.h\"\n"},
                     "is no layer's header"},
        WrongInclude{
            "AFileOutsideEveryLayer", {"app/main.cpp", "int main() {}\n"}, "lies in no layer"}),
    [](const testing::TestParamInfo<WrongInclude>& p) { return p.param.name; });

TEST(Layering, UsesReachFurtherDown) {
  // The dialog reaches the engine and the bottom layer through the commands.
  const std::vector<SourceFile> files = {
      {"gui/dialog/carvex_dlg.cpp",
       "#include <QWidget>\n#include \"carve/run_ledger.h\"\n#include \"base/afx/cstring.h\"\n"
       "#include \"resource.h\"\n"}};
  EXPECT_TRUE(CheckIncludes(files).empty()) << Joined(CheckIncludes(files));
}

}  // namespace
