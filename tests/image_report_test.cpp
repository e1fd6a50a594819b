// Report texts and the examiner's choices of images.
#include "commands/image_report.h"

#include <gtest/gtest.h>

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

// Digests of known texts, and dimensions read only from inside the image's bytes.
TEST(ImageRecord, DigestsAndDimensions) {
  const std::string abc = "abc";
  ImageRecord r;
  r.length = abc.size();
  FillDigests(r, kDigestMd5 | kDigestSha1 | kDigestSha256,
              reinterpret_cast<const uint8_t*>(abc.data()));
  EXPECT_EQ(r.md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(r.sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(r.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const uint8_t png[24] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13,
                           'I',  'H', 'D', 'R', 0,  0,  1,  0,  0, 0, 0, 7};
  ImageRecord p;
  FillDimensions(p, {0, sizeof png, IMAGE_PNG, 0, 0}, png);
  EXPECT_EQ(p.width, 256);
  EXPECT_EQ(p.height, 7);
  // Too short to hold IHDR: nothing read.
  ImageRecord cut;
  FillDimensions(cut, {0, 20, IMAGE_PNG, 0, 0}, png);
  EXPECT_EQ(cut.width, 0);
  const uint8_t gif[10] = {'G', 'I', 'F', '8', '9', 'a', 0x2C, 1, 3, 0};
  ImageRecord g;
  FillDimensions(g, {0, sizeof gif, IMAGE_GIF, 0, 0}, gif);
  EXPECT_EQ(g.width, 300);
  EXPECT_EQ(g.height, 3);
}

}  // namespace
