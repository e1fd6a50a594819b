// Report texts and the examiner's choices of images.
#include "commands/image_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/afx/mapped_file.h"
#include "commands/report_names.h"
#include "commands/verify.h"
#include "tests/support/test_util.h"

namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(ReportText, KeepsValidUtf8AndEscapesTheRestReversibly) {
  const TextCase cases[] = {
      {"Plain", "/evidence/disk.img", "/evidence/disk.img"},
      {"Cjk", "/证据/图片.bin", "/证据/图片.bin"},
      {"Emoji", "a\xF0\x9F\x93\xB7z", "a\xF0\x9F\x93\xB7z"},
      {"Percent", "100%", "100%25"},
      {"ControlBytes", std::string("a\x01\x1B[0m\x7F", 7), "a%01%1B[0m%7F"},
      {"LoneContinuation", "a\x80z", "a%80z"},
      {"Latin1", "caf\xE9", "caf%E9"},
      {"Overlong", "\xC0\xAF", "%C0%AF"},
      {"Surrogate", "\xED\xA0\x80", "%ED%A0%80"},
      {"PastMaxCodePoint", "\xF4\x90\x80\x80", "%F4%90%80%80"},
      {"CutSequence", "ok\xE4\xB8", "ok%E4%B8"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(ReportText(c.in), c.out) << c.name;
}

// A report whose every text holds what XML must escape, "]]>", control bytes and bytes that are
// no UTF-8, with an image written, a copy not written and a source with a fault: the document is
// valid DFXML, and each text reads back as the report text of it, our facts in our namespace.
TEST(DfxmlReport, HostileNamesAndPathsMakeAValidDocument) {
  const std::string hostile = "a&b \"q\" <x> 'y' ]]> \x01\x1F\x7F\t caf\xE9 \xE5\x9B\xBE";
  const std::string told = "a&b \"q\" <x> 'y' ]]> %01%1F%7F%09 caf%E9 \xE5\x9B\xBE";
  TempDir dir;
  OutputFolder folder;
  ASSERT_TRUE(folder.Open(CString(dir.path()), nullptr));
  DfxmlReport report;
  ASSERT_EQ(report.Begin(folder, "picsifter " + hostile, {hostile + "1", "second input"},
                         kDigestMd5 | kDigestSha1 | kDigestSha256, RuleSet::kComplete),
            0);
  ImageRecord record;
  record.source = CString(hostile + "2");
  record.offset = 7;
  record.length = 3;
  record.kind = IMAGE_PNG;
  record.width = 640;
  record.height = 480;
  record.md5 = "900150983cd24fb0d6963f7d28e17f72";
  record.sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  record.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  record.name = CString(hostile + "3");
  report.Add(record);
  EvidenceFault fault;
  fault.what = hostile + "6";
  fault.ranges.push_back({4096, 512});
  fault.rangesLeftOut = 2;
  report.AddFault(CString(hostile + "7"), fault);
  record.name = CString();
  record.duplicateOf = CString(hostile + "4");
  report.Add(record);
  ASSERT_EQ(report.Finish(hostile + "5"), 0);
  const std::string path = dir / report.name();

  if (DfxmlSchemaPath().empty()) {
    ADD_FAILURE() << "the DFXML schema is missing from tests/data/dfxml";
  } else {
    const RunResult valid = ValidateDfxml(path);
    EXPECT_EQ(valid.status, 0) << valid.out;
  }
  const std::string ours = std::string("[namespace-uri()=\"") + kPicsifterNamespace + "\"]";
  const std::string dfxml = std::string("[namespace-uri()=\"") + kDfxmlNamespace + "\"]";
  auto in = [](const std::string& ns, const char* name) {
    return std::string("*[local-name()=\"") + name + "\"]" + ns;
  };
  const std::string image = "/" + in(dfxml, "dfxml") + "/" + in(dfxml, "fileobject") + "[1]/";
  const std::string copy = "/" + in(dfxml, "dfxml") + "/" + in(dfxml, "fileobject") + "[3]/";
  const std::string source = "/" + in(dfxml, "dfxml") + "/" + in(dfxml, "fileobject") + "[2]/";
  const std::pair<std::string, std::string> fields[] = {
      {"/" + in(dfxml, "dfxml") + "/@version", kDfxmlVersion},
      {"//" + in(dfxml, "command_line"), "picsifter " + told},
      {"//" + in(dfxml, "source") + "/" + in(dfxml, "image_filename") + "[1]", told + "1"},
      {"//" + in(dfxml, "source") + "/" + in(dfxml, "image_filename") + "[2]", "second input"},
      {image + in(dfxml, "filename"), told + "3"},
      {image + in(dfxml, "filesize"), "3"},
      {image + "/" + in(dfxml, "byte_run") + "/@img_offset", "7"},
      {image + "/" + in(dfxml, "byte_run") + "/@file_offset", "0"},
      {image + "/" + in(dfxml, "byte_run") + "/@len", "3"},
      {image + "/" + in(dfxml, "byte_run") + "/@*[local-name()=\"source\"]" + ours, told + "2"},
      {image + in(dfxml, "hashdigest") + "[@type=\"md5\"]", record.md5},
      {image + in(dfxml, "hashdigest") + "[@type=\"sha1\"]", record.sha1},
      {image + in(dfxml, "hashdigest") + "[@type=\"sha256\"]", record.sha256},
      {image + in(ours, "kind"), "png"},
      {image + in(ours, "width"), "640"},
      {image + in(ours, "height"), "480"},
      {"count(" + copy + in(dfxml, "filename") + ")", "0"},
      {copy + in(ours, "duplicate_of"), told + "4"},
      {source + in(dfxml, "filename"), told + "7"},
      {source + in(ours, "source") + "/" + in(ours, "fault") + "/" + in(ours, "description"),
       told + "6"},
      {source + "/" + in(dfxml, "byte_run") + "/@img_offset", "4096"},
      {source + "/" + in(dfxml, "byte_run") + "/@len", "512"},
      {source + "/" + in(ours, "ranges_left_out"), "2"},
      {"/" + in(dfxml, "dfxml") + "/" + in(ours, "stopped_at"), told + "5"},
      {"/" + in(dfxml, "dfxml") + "/" + in(dfxml, "metadata") + "/" + in(ours, "configuration") +
           "/" + in(ours, "rules"),
       "complete"}};
  for (const auto& [xpath, expected] : fields) {
    RunResult read =
        RunShell("xmllint --xpath " + Q(std::string("string(") + xpath + ")") + " " + Q(path));
    ASSERT_EQ(read.status, 0) << xpath;
    if (!read.out.empty() && read.out.back() == '\n') read.out.pop_back();
    EXPECT_EQ(read.out, expected) << xpath;
  }
}

// Past its cap, the tally lists the first candidates with sound headers and no more, and still
// counts every refusal; the report says both, listing exactly the cap.
TEST(RefusalTally, ListsItsCapAndCountsEveryRefusal) {
  constexpr size_t kSound = RefusalTally::kMaxListed + 7;
  RefusalTally tally;
  for (uint64_t i = 0; i < kSound; ++i) {
    tally.Add(CString("disk.img"), {3 * i, IMAGE_WEBP, Refusal::kWebpPastEnd});
    tally.Add(CString("disk.img"), {3 * i + 1, IMAGE_WEBP, Refusal::kWebpNotWebp});  // unsound
  }
  EXPECT_EQ(tally.total(), 2 * kSound);
  EXPECT_EQ(tally.sound(), kSound);
  EXPECT_EQ(tally.count(IMAGE_WEBP, Refusal::kWebpPastEnd), kSound);
  EXPECT_EQ(tally.count(IMAGE_WEBP), 2 * kSound);
  ASSERT_EQ(tally.listed().size(), RefusalTally::kMaxListed);
  for (size_t i = 0; i < tally.listed().size(); ++i) {
    ASSERT_EQ(tally.listed()[i].candidate,
              (RefusedCandidate{3 * i, IMAGE_WEBP, Refusal::kWebpPastEnd}))
        << i;
  }

  TempDir dir;
  OutputFolder folder;
  ASSERT_TRUE(folder.Open(CString(dir.path()), nullptr));
  DfxmlReport report;
  ASSERT_EQ(report.Begin(folder, "picsifter", {"disk.img"}, kDigestSha256, RuleSet::kComplete), 0);
  report.AddRefusals(tally);
  ASSERT_EQ(report.Finish(""), 0);
  const Bytes bytes = ReadFileBytes(dir / report.name());
  const std::string xml(bytes.begin(), bytes.end());
  EXPECT_NE(xml.find("<ps:refusals total=\"" + std::to_string(2 * kSound) + "\">"),
            std::string::npos);
  EXPECT_NE(xml.find("<ps:sound_headers total=\"" + std::to_string(kSound) + "\" listed=\"" +
                     std::to_string(RefusalTally::kMaxListed) + "\">"),
            std::string::npos);
  size_t listed = 0;
  for (size_t at = xml.find("<ps:candidate "); at != std::string::npos;
       at = xml.find("<ps:candidate ", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, RefusalTally::kMaxListed);
}

// Every path a report can hold reads back to its bytes: what verify opens is what was carved.
TEST(ReportText, ReadsBackToTheBytes) {
  for (const std::string& bytes :
       {std::string("/evidence/disk.img"), std::string("100% a%41"), std::string("a\x01\x7F\xFF b"),
        std::string("\xE5\x9B\xBE %25"), std::string("cut\xE4\xB8"), std::string("%"),
        std::string("%4")}) {
    EXPECT_EQ(FromReportText(ReportText(bytes)), bytes) << ReportText(bytes);
  }
}

TEST(ImageSelection, ListsOfKindsAndDigests) {
  EXPECT_EQ(ImageSelection::ParseKinds("jpg"), 1u << IMAGE_JPEG);
  EXPECT_EQ(ImageSelection::ParseKinds("jpeg,png"), (1u << IMAGE_JPEG) | (1u << IMAGE_PNG));
  EXPECT_EQ(ImageSelection::ParseKinds("gif,bmp"), (1u << IMAGE_GIF) | (1u << IMAGE_BMP));
  EXPECT_EQ(ImageSelection::ParseKinds("png,tiff"), 0u);
  EXPECT_EQ(ImageSelection::ParseKinds(""), 0u);
  EXPECT_EQ(ParseDigestKinds("sha256"), unsigned{kDigestSha256});
  EXPECT_EQ(ParseDigestKinds("md5,sha1"), unsigned{kDigestMd5 | kDigestSha1});
  EXPECT_EQ(ParseDigestKinds("sha512"), 0u);

  ImageSelection only;
  only.kinds = 1u << IMAGE_PNG;
  only.minSize = 10;
  only.maxSize = 20;
  EXPECT_TRUE(only.KindAndSizeAllowed({0, 10, IMAGE_PNG, 0, 0}));
  EXPECT_TRUE(only.KindAndSizeAllowed({0, 20, IMAGE_PNG, 0, 0}));
  EXPECT_FALSE(only.KindAndSizeAllowed({0, 9, IMAGE_PNG, 0, 0}));
  EXPECT_FALSE(only.KindAndSizeAllowed({0, 21, IMAGE_PNG, 0, 0}));
  EXPECT_FALSE(only.KindAndSizeAllowed({0, 15, IMAGE_GIF, 0, 0}));
}

// Digests of known texts.
TEST(ImageRecord, Digests) {
  const std::string abc = "abc";
  ImageRecord r;
  r.length = abc.size();
  FillDigests(r, kDigestMd5 | kDigestSha1 | kDigestSha256,
              InputView::Memory(abc.data(), abc.size()));
  EXPECT_EQ(r.md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(r.sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(r.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Over a mapped file the digests are taken from the file read piece by piece: the same as over
// the same bytes elsewhere, for images shorter than a piece, of several pieces, and ending at
// the file's end.
TEST(ImageRecord, DigestsOfAMappedFilesBytes) {
  TempDir dir;
  Bytes bytes(5 * 1024 * 1024 + 3);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  WriteFileBytes(dir / "f", bytes);
  MappedFile mapped;
  ASSERT_TRUE(mapped.Open((dir / "f").c_str(), nullptr));
  for (const auto& [offset, length] : std::vector<std::pair<size_t, size_t>>{
           {0, bytes.size()}, {17, 100}, {4096, (1 << 20) + 1}, {bytes.size() - 70000, 70000}}) {
    ImageRecord fromMapping;
    fromMapping.length = length;
    FillDigests(fromMapping, kDigestMd5 | kDigestSha1 | kDigestSha256,
                mapped.view().Part(offset, length));
    ImageRecord fromHeap;
    fromHeap.length = length;
    FillDigests(fromHeap, kDigestMd5 | kDigestSha1 | kDigestSha256,
                InputView::Memory(bytes.data() + offset, length));
    EXPECT_EQ(fromMapping.md5, fromHeap.md5) << offset;
    EXPECT_EQ(fromMapping.sha1, fromHeap.sha1) << offset;
    EXPECT_EQ(fromMapping.sha256, fromHeap.sha256) << offset;
    EXPECT_EQ(fromMapping.sha256.size(), 64u);
  }
}

// The queue keeps records in the order pushed, fills the digests of those that bring their
// bytes, leaves the others as they are, and Drain returns only once all are kept, so bytes may
// go after it. Pushed from one thread while the queue's thread keeps, as a run does: with the
// queue's thread woken at every record, and (as for small images) left to Drain.
class DigestQueueTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(DigestQueueTest, KeepsInOrderWithDigestsAndDrainsBeforeTheBytesGo) {
  std::vector<ImageRecord> kept;  // kept one record at a time, under the queue's lock
  std::atomic<int> keeping{0};
  {
    DigestQueue queue(
        kDigestSha256 | kDigestMd5,
        [&](const ImageRecord& r) {
          ++keeping;
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow report
          kept.push_back(r);
        },
        GetParam());
    for (int round = 0; round < 3; ++round) {
      const std::string bytes = "abc" + std::to_string(round);  // gone after the round's Drain
      for (int i = 0; i < 20; ++i) {
        ImageRecord r;
        r.offset = static_cast<uint64_t>(round * 100 + i);
        r.length = i % 2 == 0 ? 3 : bytes.size();
        if (i % 5 == 4) {
          r.sha256 = "given";  // brought its digests: kept as it is
          queue.Push(r, {});
        } else {
          queue.Push(r, InputView::Memory(bytes.data(), bytes.size()));
        }
      }
      queue.Drain();
      ASSERT_EQ(kept.size(), static_cast<size_t>(20 * (round + 1)));
      EXPECT_EQ(keeping.load(), 20 * (round + 1));
    }
    ImageRecord last;
    last.offset = 999;
    queue.Push(last, {});
  }  // the destructor keeps what is left
  ASSERT_EQ(kept.size(), 61u);
  for (size_t i = 0; i < 60; ++i) {
    const int round = static_cast<int>(i / 20);
    const int n = static_cast<int>(i % 20);
    const ImageRecord& r = kept[i];
    EXPECT_EQ(r.offset, static_cast<uint64_t>(round * 100 + n));
    if (n % 5 == 4) {
      EXPECT_EQ(r.sha256, "given");
      EXPECT_EQ(r.md5, "");
    } else if (n % 2 == 0) {
      EXPECT_EQ(r.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
      EXPECT_EQ(r.md5, "900150983cd24fb0d6963f7d28e17f72");
    } else {
      EXPECT_EQ(r.sha256.size(), 64u);
      EXPECT_NE(r.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
  }
  EXPECT_EQ(kept[60].offset, 999u);
}

INSTANTIATE_TEST_SUITE_P(WakeAfter, DigestQueueTest,
                         ::testing::Values(uint64_t{0}, DigestQueue::kWakeBytes),
                         [](const auto& p) { return p.param == 0 ? "EveryRecord" : "Megabyte"; });

// Enough waiting work wakes the queue's thread before any Drain: the records are kept meanwhile,
// on that thread.
TEST(DigestQueue, EnoughWaitingBytesWakeItsThread) {
  std::atomic<int> kept{0};
  std::atomic<bool> elsewhere{false};
  const std::thread::id pusher = std::this_thread::get_id();
  const std::string bytes(600 * 1024, 'x');
  DigestQueue queue(kDigestSha256, [&](const ImageRecord&) {
    if (std::this_thread::get_id() != pusher) elsewhere = true;
    ++kept;
  });
  for (int i = 0; i < 2; ++i) {
    ImageRecord r;
    r.length = bytes.size();
    queue.Push(r, InputView::Memory(bytes.data(), bytes.size()));
  }
  for (int wait = 0; wait < 2000 && kept.load() < 2; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(kept.load(), 2);
  EXPECT_TRUE(elsewhere.load());
  queue.Drain();
}

}  // namespace

namespace {

// Each kind's refusals under that kind, the last kind's too (kinds are numbered with a gap).
TEST(RefusalTally, CountsEveryKindUnderItsOwn) {
  RefusalTally tally;
  for (size_t row = 0; row < kImageKindCount; ++row) {
    for (size_t n = 0; n <= row; ++n) {
      tally.Add("src",
                {.offset = n, .kind = kImageFormats[row].kind, .reason = Refusal::kLengthPastEnd});
    }
  }
  tally.Add("src", {.offset = 0, .kind = IMAGE_NONE, .reason = Refusal::kLengthPastEnd});
  uint64_t all = 0;
  for (size_t row = 0; row < kImageKindCount; ++row) {
    const ImageKind kind = kImageFormats[row].kind;
    EXPECT_EQ(tally.count(kind), row + 1) << kImageFormats[row].extension;
    EXPECT_EQ(tally.count(kind, Refusal::kLengthPastEnd), row + 1) << kImageFormats[row].extension;
    all += row + 1;
  }
  EXPECT_EQ(tally.count(IMAGE_NONE), 0u);
  EXPECT_EQ(tally.total(), all);
}

}  // namespace
