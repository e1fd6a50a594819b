// The gallery page in a real browser: Debian's chromium, headless, driven over its DevTools pipe.
// One browser serves every test (its start costs seconds); each test carves a small tree with
// --gallery and opens the page from disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/gif_fixtures.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

// Handed to posix_spawnp so the browser inherits this process's environment.
extern char** environ;

namespace {

using nlohmann::json;

// chromium with --remote-debugging-pipe: requests on its descriptor 3, answers and events on 4,
// each message ending in a NUL byte.
class Browser {
 public:
  // Makes two pipes. The child gets the read end of one as descriptor 3 and the write end of the
  // other as descriptor 4, and its standard output and error go to /dev/null.
  Browser() : m_profile() {
    int toBrowser[2], fromBrowser[2];
    if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
    posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string profile = "--user-data-dir=" + m_profile.path();
    std::vector<std::string> args = {"chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--remote-debugging-pipe",
                                     profile,
                                     "about:blank"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // If the spawn fails, m_pid stays -1, started() returns false and every test skips.
    if (posix_spawnp(&m_pid, "chromium", &actions, nullptr, argv.data(), environ) != 0) {
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    // The parent keeps only its own ends. With the child's ends closed here, a browser that exits
    // shows up as a failed read or write.
    m_out = toBrowser[1];
    m_in = fromBrowser[0];
  }

  // Asks the browser to close and ignores any error from the send. It then polls up to 50 times
  // 100 ms, 5 s in all, before killing and reaping the process.
  ~Browser() {
    if (m_pid > 0) {
      try {
        Send("Browser.close", json::object(), "");
      } catch (...) {
      }
      for (int i = 0; i < 50 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i) ::usleep(100000);
      if (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
      }
    }
    ::close(m_out);
    ::close(m_in);
  }

  static bool Available() { return RunShell("command -v chromium >/dev/null").status == 0; }
  bool started() const { return m_pid > 0; }

  // The result of one command; events that arrive meanwhile are kept.
  json Call(const std::string& method, const json& params, const std::string& session) {
    // Events that arrive before the matching answer are passed to Notice inside Receive and then
    // dropped by this loop. Answers with other ids are dropped the same way.
    const int id = Send(method, params, session);
    for (;;) {
      json message = Receive();
      if (message.contains("id") && message["id"] == id) {
        if (message.contains("error")) throw std::runtime_error(method + ": " + message.dump());
        return message["result"];
      }
    }
  }

  // A new tab at url, once its load event has fired; the session that speaks to it.
  std::string Open(const std::string& url) {
    // The tab opens blank and is only navigated after Page.enable, so the load event of the real
    // address cannot be missed.
    const json target = Call("Target.createTarget", {{"url", "about:blank"}}, "");
    // flatten makes the session's messages travel on the same pipe, tagged with its sessionId.
    const std::string session =
        Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}},
             "")["sessionId"];
    Call("Page.enable", json::object(), session);
    Call("Runtime.enable", json::object(), session);
    // Reset before navigating. Notice sets it when Page.loadEventFired arrives, and Receive is
    // pumped until then.
    m_loaded = false;
    Call("Page.navigate", {{"url", url}}, session);
    while (!m_loaded) Receive();
    return session;
  }

  // The value of a JavaScript expression in the page (promises awaited).
  json Eval(const std::string& session, const std::string& expression) {
    // returnByValue brings the result back as JSON, and awaitPromise makes a promise resolve
    // before the answer is sent.
    const json r = Call(
        "Runtime.evaluate",
        {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session);
    if (r.contains("exceptionDetails")) throw std::runtime_error(r["exceptionDetails"].dump());
    // An expression with no value, such as undefined, comes back as JSON null.
    return r["result"].contains("value") ? r["result"]["value"] : json();
  }

  // Every dialog a page opened (each dismissed at once), and every console error.
  std::vector<std::string> dialogs;
  std::vector<std::string> consoleErrors;

 private:
  int Send(const std::string& method, const json& params, const std::string& session) {
    // Ids count up from 1 across the browser's life, so each answer can be matched to its request.
    json message = {{"id", ++m_id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    // Each message is framed by a NUL byte, the pipe's separator.
    const std::string text = message.dump() + '\0';
    // Loops because write may accept only part of the message.
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(m_out, text.data() + at, text.size() - at);
      if (n <= 0) throw std::runtime_error("the browser went away");
      at += static_cast<size_t>(n);
    }
    return m_id;
  }

  json Receive() {
    for (;;) {
      // The buffer can hold several messages or a partial one. The first complete message is taken
      // and the rest is kept for the next call.
      const size_t end = m_buffer.find('\0');
      if (end != std::string::npos) {
        json message = json::parse(m_buffer.substr(0, end));
        m_buffer.erase(0, end + 1);
        Notice(message);
        return message;
      }
      pollfd p{m_in, POLLIN, 0};
      // Waits at most 30 s for more bytes, so a hung browser fails the test instead of blocking
      // it.
      if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("no answer from the browser");
      char chunk[65536];
      const ssize_t n = ::read(m_in, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the browser went away");
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  void Notice(const json& message) {
    if (!message.contains("method")) return;
    const std::string method = message["method"];
    if (method == "Page.loadEventFired") m_loaded = true;
    if (method == "Page.javascriptDialogOpening") {
      dialogs.push_back(message["params"]["message"]);
      // The dialog is dismissed with Send, not Call. Its answer arrives later under an id no Call
      // waits for and is dropped, so nothing here re-enters the receive loop.
      Send("Page.handleJavaScriptDialog", {{"accept", false}}, message["sessionId"]);
    }
    if (method == "Runtime.exceptionThrown") consoleErrors.push_back(message["params"].dump());
    if (method == "Runtime.consoleAPICalled" && message["params"]["type"] == "error") {
      consoleErrors.push_back(message["params"].dump());
    }
  }

  TempDir m_profile;
  pid_t m_pid = -1;
  int m_out = -1, m_in = -1;
  int m_id = 0;
  bool m_loaded = false;
  std::string m_buffer;
};

class GalleryBrowser : public ::testing::Test {
 protected:
  // One browser serves the whole suite, and it is created only when chromium is on the PATH.
  static void SetUpTestSuite() {
    if (Browser::Available()) s_browser = new Browser();
  }
  static void TearDownTestSuite() {
    delete s_browser;
    s_browser = nullptr;
  }
  void SetUp() override {
    // Skips when chromium is missing or did not start.
    if (s_browser == nullptr || !s_browser->started()) GTEST_SKIP() << "chromium is not installed";
  }

  // Carves dir/in with --gallery into dir/out; the page's address.
  static std::string CarveWithGallery(const TempDir& dir) {
    // Runs the command-line tool with two jobs and --gallery. The page is written under out/Images
    // as index.html.
    const RunResult run = RunShell(std::string(PICSIFTER_CLI) + " scan " + Q(dir / "in") + " -o " +
                                   Q(dir / "out") + " -q -j 2 --gallery 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    return "file://" + dir.path() + "/out/Images/index.html";
  }

  // Counts occurrences in the first report_ file found, stepping one byte past each match. It
  // returns 0 when no report exists.
  static size_t CountInReport(const TempDir& dir, const std::string& what) {
    for (const std::string& name : ListDir(dir / "out/Images")) {
      if (name.rfind("report_", 0) != 0) continue;
      std::ifstream in(dir / ("out/Images/" + name));
      const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t n = 0;
      for (size_t at = xml.find(what); at != std::string::npos; at = xml.find(what, at + 1)) ++n;
      return n;
    }
    return 0;
  }

  static Browser* s_browser;
};

Browser* GalleryBrowser::s_browser = nullptr;

// Every kind, two sources, one image twice.
void MakeSmallTree(const TempDir& dir) {
  std::filesystem::create_directories(dir / "in/one");
  std::filesystem::create_directories(dir / "in/two");
  PngShape big;
  big.width = 400;
  big.height = 300;
  WriteFileBytes(dir / "in/one/a.bin",
                 Concat({Junk(100), Encode(Recipe(640, 480)), Junk(50), MakePng(big)}));
  WriteFileBytes(dir / "in/one/b.bin", Concat({EncodeGif(50, 40), Junk(10), MakeBmp(40, 30, 24)}));
  WriteFileBytes(dir / "in/two/c.bin", Concat({Junk(7), Encode(Recipe(64, 64)), MakePng()}));
  WriteFileBytes(dir / "in/two/d.bin", MakePng(big));
}

// Cards as the page shows them, in order.
const char* kCards = R"JS(
  [...document.querySelectorAll('#grid .card')].map((c) => ({
    name: c.querySelector('.name').textContent,
    meta: c.querySelector('.meta').textContent,
    source: c.querySelector('.source').textContent,
    offset: c.querySelector('.offset').textContent,
    dup: c.querySelector('.dup') ? c.querySelector('.dup').textContent : '',
    thumb: c.querySelector('img') ? c.querySelector('img').complete &&
                                    c.querySelector('img').naturalWidth > 0 : false,
    href: c.querySelector('a') ? c.querySelector('a').getAttribute('href') : '',
  })))JS";

TEST_F(GalleryBrowser, ShowsACardPerImageAndFiltersAndSortsThem) {
  TempDir dir;
  MakeSmallTree(dir);
  const std::string url = CarveWithGallery(dir);
  const size_t images = CountInReport(dir, "<ps:kind>");
  // Seven <ps:kind> entries, one per carved image of the tree above.
  ASSERT_EQ(images, 7u);
  Browser& b = *s_browser;
  const std::string page = b.Open(url);
  // Images load once laid out: wait for them.
  b.Eval(page, "Promise.all([...document.images].map((i) => i.decode().catch(() => 0)))");
  json cards = b.Eval(page, kCards);
  ASSERT_EQ(cards.size(), images);
  for (const json& c : cards) {
    EXPECT_TRUE(c["thumb"].get<bool>()) << c.dump();
    EXPECT_EQ(c["href"].get<std::string>().rfind("./image_", 0), 0u) << c.dump();
  }
  // The folder's order decides the numbers: find the cards by their sources.
  auto from = [](const json& list, const std::string& file) {
    json found = json::array();
    for (const json& c : list) {
      const std::string source = c["source"];
      if (source.size() >= file.size() && source.ends_with(file)) found.push_back(c);
    }
    return found;
  };
  const json a = from(cards, "/one/a.bin");
  ASSERT_EQ(a.size(), 2u);
  // a.bin's JPEG follows 100 bytes of junk, so its card shows "offset 100 (0x64)".
  EXPECT_EQ(a[0]["meta"].get<std::string>().rfind("JPG · 640 × 480 · ", 0), 0u) << a[0].dump();
  EXPECT_EQ(a[0]["offset"], "offset 100 (0x64)");
  const json d = from(cards, "/two/d.bin");
  ASSERT_EQ(d.size(), 1u);
  // d.bin's only image has the same bytes as a.bin's PNG, so its card names that earlier copy.
  EXPECT_EQ(d[0]["dup"], "same bytes as " + a[1]["name"].get<std::string>());
  EXPECT_EQ(b.Eval(page, "document.getElementById('count').textContent"), "7 of 7 images");

  // Each control, set as a user would, changes what is shown.
  auto set = [&](const std::string& script) {
    b.Eval(page, script);
    return b.Eval(page, kCards);
  };
  // Leaves only the png box checked, which shows the three PNGs: from a.bin, c.bin and d.bin.
  cards =
      set("for (const box of document.querySelectorAll('#kinds input')) {"
          "  box.checked = box.value === 'png'; box.dispatchEvent(new Event('change', {bubbles: "
          "true})); }");
  ASSERT_EQ(cards.size(), 3u);
  for (const json& c : cards) EXPECT_EQ(c["meta"].get<std::string>().rfind("PNG", 0), 0u);
  cards =
      set("for (const box of document.querySelectorAll('#kinds input')) {"
          "  box.checked = true; box.dispatchEvent(new Event('change', {bubbles: true})); }"
          "const s = document.getElementById('source');"
          "s.value = [...s.options].find((o) => o.value.endsWith('/two/c.bin')).value;"
          "s.dispatchEvent(new Event('change'));");
  // All kinds are back on and the source is set to c.bin, which leaves its JPEG and PNG.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(from(cards, "/two/c.bin").size(), 2u);
  cards =
      set("const s2 = document.getElementById('source'); s2.value = '';"
          "s2.dispatchEvent(new Event('change'));"
          "const min = document.getElementById('min-size'); min.value = '2k';"
          "min.dispatchEvent(new Event('input'));");
  // The size is the third " · " field of the meta text, with thousands separators removed. With
  // "2k", every shown size must be at least 2048 bytes.
  const json sizesAbove =
      b.Eval(page,
             "[...document.querySelectorAll('#grid .card .meta')].map((m) => "
             "Number(m.textContent.split(' · ')[2].split(' ')[0].replace(/,/g, '')))");
  EXPECT_GT(sizesAbove.size(), 0u);
  EXPECT_LT(sizesAbove.size(), images);
  for (const json& s : sizesAbove) EXPECT_GE(s.get<int>(), 2048);
  cards =
      set("const min2 = document.getElementById('min-size'); min2.value = '';"
          "min2.dispatchEvent(new Event('input'));"
          "const q = document.getElementById('q'); q.value = 'B.BIN';"
          "q.dispatchEvent(new Event('input'));");
  // "B.BIN" finds b.bin, so the search ignores case.
  ASSERT_EQ(cards.size(), 2u);  // b.bin's GIF and BMP
  EXPECT_EQ(from(cards, "/one/b.bin").size(), 2u);
  cards =
      set("const q2 = document.getElementById('q'); q2.value = '';"
          "q2.dispatchEvent(new Event('input'));"
          "const sort = document.getElementById('sort'); sort.value = 'size';"
          "sort.dispatchEvent(new Event('change'));"
          "const desc = document.getElementById('desc'); desc.checked = true;"
          "desc.dispatchEvent(new Event('change'));");
  ASSERT_EQ(cards.size(), images);
  const json sizes =
      b.Eval(page,
             "[...document.querySelectorAll('#grid .card .meta')].map((m) => "
             "Number(m.textContent.split(' · ')[2].split(' ')[0].replace(/,/g, '')))");
  // With size sorting and desc checked, sizes never rise down the grid.
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_GE(sizes[i - 1], sizes[i]) << sizes.dump();
  json numbers =
      b.Eval(page, "[...document.querySelectorAll('#grid .card')].map((c) => +c.dataset.n)");
  json ascending = numbers;
  std::sort(ascending.begin(), ascending.end());
  // The size order differs from the image numbers' order, so the sort really moved cards.
  EXPECT_NE(numbers, ascending);
  // The view is kept in the address: opened again, it shows the same.
  const std::string hash = b.Eval(page, "location.hash");
  EXPECT_NE(hash.find("sort=size"), std::string::npos);
  const std::string again = b.Open(url + hash);
  b.Eval(again, "Promise.all([...document.images].map((i) => i.decode().catch(() => 0)))");
  EXPECT_EQ(b.Eval(again, kCards), cards);
  EXPECT_TRUE(b.dialogs.empty());
  EXPECT_TRUE(b.consoleErrors.empty()) << b.consoleErrors.front();
}

// Each pair is a name on disk and its text in the report. Bytes that are not valid UTF-8 become
// %FF%FE, and a literal % becomes %25 so it cannot be read as an escape.
TEST_F(GalleryBrowser, HostileFileNamesRunNothingAndShowAsTheyAre) {
  TempDir dir;
  std::filesystem::create_directories(dir / "in");
  // Each name as it lies on disk, and as the report (and so the page) tells it.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"<script>alert(1);window.pwned=1</script>", "<script>alert(1);window.pwned=1</script>"},
      {"\"onerror=alert(2) x=\"", "\"onerror=alert(2) x=\""},
      {"<img src=x onerror=alert(3)>", "<img src=x onerror=alert(3)>"},
      {"</div><b id=pwned>x</b>", "</div><b id=pwned>x</b>"},
      {"javascript:alert(4)", "javascript:alert(4)"},
      {"bad\xff\xfe utf8", "bad%FF%FE utf8"},
      {"100% &amp; done", "100%25 &amp; done"},
  };
  // A '/' in a name is a folder: the path holds the text all the same.
  for (size_t i = 0; i < names.size(); ++i) {
    // A name containing '/' becomes folders plus a file, so each folder on the way is made first.
    const std::string path = dir / ("in/" + names[i].first);
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    // The width grows by one per file, so no two GIFs share bytes.
    WriteFileBytes(path, EncodeGif(8 + static_cast<int>(i), 8));
  }
  const std::string url = CarveWithGallery(dir);
  Browser& b = *s_browser;
  // The browser is shared across tests, so earlier dialogs and errors are cleared before this page
  // opens.
  b.dialogs.clear();
  b.consoleErrors.clear();
  const std::string page = b.Open(url);
  const json cards = b.Eval(page, kCards);
  ASSERT_EQ(cards.size(), names.size());
  std::vector<std::string> sources;
  for (const json& c : cards) sources.push_back(c["source"]);
  for (const auto& [disk, shown] : names) {
    EXPECT_NE(std::find(sources.begin(), sources.end(), dir.path() + "/in/" + shown), sources.end())
        << shown;
  }
  // Search for the whole hostile text finds its card.
  b.Eval(page,
         "const q = document.getElementById('q'); q.value = '</div><b id=pwned>';"
         "q.dispatchEvent(new Event('input'));");
  EXPECT_EQ(b.Eval(page, kCards).size(), 1u);
  EXPECT_TRUE(b.dialogs.empty()) << b.dialogs.front();
  EXPECT_EQ(b.Eval(page, "typeof window.pwned"), "undefined");
  EXPECT_EQ(b.Eval(page, "document.querySelectorAll('#pwned, [onerror]').length"), 0);
  // Only the page's own two script elements exist, so no name added a script.
  EXPECT_EQ(b.Eval(page, "document.querySelectorAll('script').length"), 2);
  EXPECT_TRUE(b.consoleErrors.empty()) << b.consoleErrors.front();
}

// The page's script links only to files of its own folder, whatever its data says: names,
// copies' names and thumbnails that are paths ("..", '/') get no link and load nothing, here
// written into a page's data as a report could never bring them (the page is made without them).
TEST_F(GalleryBrowser, LinksOnlyToFilesOfItsFolder) {
  TempDir dir;
  MakeSmallTree(dir);
  const std::string url = CarveWithGallery(dir);
  const std::string path = dir / "out/Images/index.html";
  const Bytes bytes = ReadFileBytes(path);
  std::string html(bytes.begin(), bytes.end());
  const std::string dataTag = "<script type=\"application/json\" id=\"gallery-data\">";
  // The page's data is the JSON between the gallery-data tag and the next </script>. It is parsed,
  // edited and written back in the same place.
  const size_t from = html.find(dataTag) + dataTag.size();
  const size_t to = html.find("</script>", from);
  json data = json::parse(html.substr(from, to - from));
  const json& columns = data["columns"];
  // The rows are arrays, so a field is found through its index in the columns list.
  auto column = [&columns](const char* name) {
    return static_cast<size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin());
  };
  json& rows = data["images"];
  ASSERT_GE(rows.size(), 6u);
  const std::string outside = "../../../../etc/passwd";
  // Rows 0, 4 and 5 lose any duplicate reference, so only their edited names decide whether they
  // get a link.
  for (const size_t n : {0, 4, 5}) rows[n][column("duplicateOf")] = "";
  rows[0][column("name")] = outside;
  rows[1][column("duplicateOf")] = outside;
  rows[1][column("name")] = "";
  rows[2][column("thumb")] = "gallery/thumbs/../../../../etc/passwd";
  rows[3][column("thumb")] = outside;
  rows[4][column("name")] = "..";
  rows[4][column("thumb")] = "";
  rows[5][column("name")] = "sub/image_000.png";
  rows[5][column("thumb")] = "";
  html.replace(from, to - from, data.dump());
  WriteFileBytes(path, Bytes(html.begin(), html.end()));

  Browser& b = *s_browser;
  b.consoleErrors.clear();
  const std::string page = b.Open(url);
  b.Eval(page, "Promise.all([...document.images].map((i) => i.decode().catch(() => 0)))");
  const json targets = b.Eval(page,
                              "[...document.querySelectorAll('[href], [src]')].map((e) => "
                              "e.getAttribute('href') || e.getAttribute('src'))");
  const std::regex own(R"(\./[^/]+|\./gallery/thumbs/[^/]+|gallery/gallery\.(css|js))");
  size_t links = 0;
  for (const json& t : targets) {
    const std::string target = t;
    EXPECT_TRUE(std::regex_match(target, own)) << target;
    EXPECT_EQ(target.find(".."), std::string::npos) << target;
    ++links;
  }
  // More than four links remain, from the cards and assets that were left untouched.
  EXPECT_GT(links, 4u);  // the untouched cards keep theirs
  // The cards whose names lead out have no link; those whose thumbnails do load no image.
  auto count = [&](const char* cards, const char* what) {
    return b.Eval(page, std::string(cards) +
                            ".map((n) => document.querySelector(`.card[data-n=\"${n}\"]`)"
                            ".querySelectorAll('" +
                            what + "').length)");
  };
  // Cards 0, 1, 4 and 5 have names or copy names that leave the folder, so they have no link.
  // Cards 2 and 3 have thumbnails that do, so they load no image.
  EXPECT_EQ(count("[0, 1, 4, 5]", "[href]"), json::array({0, 0, 0, 0}));
  EXPECT_EQ(count("[2, 3]", "img"), json::array({0, 0}));
  EXPECT_TRUE(b.consoleErrors.empty()) << b.consoleErrors.front();
}

// A report of many images that were never written: the page shows a page of them at a time.
TEST_F(GalleryBrowser, ManyImagesArePaged) {
  TempDir dir;
  std::filesystem::create_directories(dir / "out/Images");
  // A report written by hand: 300 PNG entries, with no image files on disk.
  std::string xml = "<dfxml xmlns:ps=\"urn:x-picsifter:report:1\">";
  for (int i = 0; i < 300; ++i) {
    xml += "<fileobject><filesize>" + std::to_string(1000 + i) +
           "</filesize><byte_runs><byte_run img_offset=\"" + std::to_string(i * 10) +
           "\" ps:source=\"s\"/></byte_runs><ps:kind>png</ps:kind>"
           "<ps:duplicate_of>image_000.png</ps:duplicate_of></fileobject>";
  }
  std::ofstream(dir / "out/Images/report_x.xml") << xml << "</dfxml>";
  // The gallery command builds the page from the report alone.
  const RunResult run = RunShell(std::string(PICSIFTER_CLI) + " gallery " +
                                 Q(dir / "out/Images/report_x.xml") + " -q 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;
  Browser& b = *s_browser;
  const std::string page = b.Open("file://" + dir.path() + "/out/Images/index.html");
  // At 120 cards per page, 300 images make pages of 120, 120 and 60, so there are three pages.
  EXPECT_EQ(b.Eval(page, "document.querySelectorAll('#grid .card').length"), 120);
  EXPECT_EQ(b.Eval(page, "document.getElementById('page-top').textContent"), "page 1 of 3");
  b.Eval(page, "document.querySelector('.next').click()");
  // The second page starts at card number 120.
  EXPECT_EQ(b.Eval(page, "document.querySelector('#grid .card').dataset.n"), "120");
  b.Eval(page, "document.querySelector('.next').click()");
  EXPECT_EQ(b.Eval(page, "document.querySelectorAll('#grid .card').length"), 60);
}

}  // namespace
