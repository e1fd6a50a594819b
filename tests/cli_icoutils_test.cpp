// The icon and cursor files of `picsifter resources --icons` against icoutils: the same groups
// as `wrestool -l` lists, every file accepted by `icotool -l` with as many images as its header
// counts, and every file equal to what `wrestool -x` writes, but for two things wrestool does its
// own way: its file runs on past the last image (by as many bytes as the group directory has,
// whatever its buffer held), and it counts a cursor image's size with the 4-byte hotspot that it
// leaves out of the image. The modules compared are one built here by the MinGW linker, with
// icons and cursors made by icotool, and Wine's DLLs where they are installed; scripts/setup.sh
// installs the tools.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

namespace {

const char* const kWineFolders[] = {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows",
                                    "/usr/lib/i386-linux-gnu/wine/i386-windows",
                                    "/usr/lib/wine/x86_64-windows", "/usr/lib/wine/i386-windows"};
const char* const kDlls[] = {"shell32.dll", "user32.dll", "comctl32.dll", "comdlg32.dll"};

bool HasTool(const std::string& name) {
  return RunShell("command -v " + name + " >/dev/null 2>&1").status == 0;
}

std::vector<std::string> WineDlls() {
  std::vector<std::string> found;
  for (const char* folder : kWineFolders) {
    for (const char* dll : kDlls) {
      const std::string path = std::string(folder) + "/" + dll;
      if (FileExists(path)) found.push_back(path);
    }
    if (!found.empty()) break;
  }
  return found;
}

// A DLL with two icon groups and two cursor groups (named by number and by text) built by the
// MinGW resource compiler and linker: icons of a few colours, of full colour with alpha and one
// stored as PNG, cursors with their hotspot.
std::string BuildModule(const TempDir& dir) {
  const std::pair<const char*, PngShape> pictures[] = {
      {"few.png", {.width = 16, .height = 16, .colorType = 3, .bitDepth = 2}},
      {"alpha.png", {.width = 32, .height = 32, .colorType = 6, .noise = 3}},
      {"large.png", {.width = 256, .height = 256, .colorType = 6}}};
  for (const auto& [name, shape] : pictures) WriteFileBytes(dir / name, MakePng(shape));
  const std::string rc = dir / "module.rc";
  WriteFileBytes(rc, [] {
    const std::string text =
        "1 ICON \"app.ico\"\nLOGO ICON \"app.ico\"\n"
        "7 CURSOR \"pointer.cur\"\nARROW CURSOR \"pointer.cur\"\n";
    return Bytes(text.begin(), text.end());
  }());
  const std::string in = "cd " + Q(dir.path()) + " && ";
  const RunResult made = RunShell(
      in + "icotool -c -o app.ico few.png alpha.png -r large.png 2>&1 && " +
      "icotool -c --cursor --hotspot-x=3 --hotspot-y=5 -o pointer.cur alpha.png few.png 2>&1 && " +
      "x86_64-w64-mingw32-windres --preprocessor=cpp module.rc -O coff -o module.o 2>&1 && " +
      "x86_64-w64-mingw32-ld --dll -e 0 -o built.dll module.o 2>&1");
  EXPECT_EQ(made.status, 0) << made.out;
  return made.status == 0 ? dir / "built.dll" : std::string();
}

size_t CountLines(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.starts_with(prefix);
  return n;
}

uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}

struct GroupKind {
  const char* type;  // the resource type and our folder
  const char* extension;
  bool cursor;
};

TEST(CliIcoutils, IconFilesMatchWrestool) {
  for (const char* tool : {"wrestool", "icotool", "x86_64-w64-mingw32-ld"}) {
    ASSERT_TRUE(HasTool(tool)) << tool << " is not installed (scripts/setup.sh installs it)";
  }
  TempDir work;
  std::vector<std::string> dlls = WineDlls();
  const std::string built = BuildModule(work);
  ASSERT_FALSE(built.empty());
  dlls.push_back(built);

  size_t filesCompared = 0;
  for (const std::string& dll : dlls) {
    const std::string name = dll.substr(dll.rfind('/') + 1);
    TempDir out;
    const RunResult run = RunShell(std::string(PICSIFTER_CLI) + " resources " + Q(dll) +
                                   " --icons -q -o " + Q(out.path()) + " 2>&1");
    ASSERT_EQ(run.status, 0) << name << ": " << run.out;

    for (const GroupKind kind : {GroupKind{"14", "ico", false}, GroupKind{"12", "cur", true}}) {
      const std::string ours = out / (name + "/" + kind.type);
      const std::string theirs = out / (std::string("wrestool-") + kind.type);
      const RunResult listed =
          RunShell("wrestool -l --type=" + std::string(kind.type) + " " + Q(dll) + " 2>/dev/null");
      ASSERT_EQ(listed.status, 0);
      const size_t groups = CountLines(listed.out, "--type=");
      const std::vector<std::string> files = ListDir(ours);
      EXPECT_EQ(files.size(), groups) << name << " type " << kind.type;
      std::printf("%s: type %s: %zu groups listed by wrestool, %zu files written\n", name.c_str(),
                  kind.type, groups, files.size());
      if (groups == 0) continue;

      ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
      ASSERT_EQ(RunShell("wrestool -x --type=" + std::string(kind.type) + " -o " + Q(theirs) + " " +
                         Q(dll) + " 2>/dev/null")
                    .status,
                0);
      // wrestool names its files <dll>_<type>_<name>[_<language>].<extension>, the language
      // where a module holds more than one.
      std::map<std::string, std::string> byName;
      for (const std::string& f : ListDir(theirs)) {
        const std::string stem = f.substr(0, f.rfind('.'));
        const std::string rest = stem.substr(name.size() + 1 + std::string(kind.type).size() + 1);
        byName[rest] = f;
        if (rest.find('_') != std::string::npos) byName[rest.substr(0, rest.rfind('_'))] = f;
      }
      for (const std::string& file : files) {
        const std::string group = file.substr(0, file.rfind('.'));
        const Bytes mine = ReadFileBytes(ours + "/" + file);
        ASSERT_GE(mine.size(), 6u) << file;
        const size_t count = mine[4] | (mine[5] << 8);

        const RunResult check = RunShell("icotool -l " + Q(ours + "/" + file) + " 2>/dev/null");
        EXPECT_EQ(check.status, 0) << name << " " << file;
        EXPECT_EQ(CountLines(check.out, kind.cursor ? "--cursor" : "--icon"), count)
            << name << " " << file << "\n"
            << check.out;

        ASSERT_TRUE(byName.count(group)) << name << ": wrestool wrote no file for " << group;
        Bytes other = ReadFileBytes(theirs + "/" + byName[group]);
        ASSERT_GE(other.size(), mine.size()) << file;
        for (size_t i = 0; kind.cursor && i < count; ++i) {
          const size_t at = 6 + 16 * i + 8;
          const uint32_t size = Le32(other, at) - 4;
          for (int k = 0; k < 4; ++k) other[at + k] = static_cast<uint8_t>(size >> (8 * k));
        }
        EXPECT_EQ(Bytes(other.begin(), other.begin() + static_cast<ptrdiff_t>(mine.size())), mine)
            << name << " " << file;
        ++filesCompared;
      }
    }
  }
  EXPECT_GT(filesCompared, 0u);
}

}  // namespace
