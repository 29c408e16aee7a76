// Stored media judged by tools nobody here wrote: exiftool must find no metadata in them
// and Pillow must open them as the format and size we claim, with the pixels of the upload.
// Both are test prerequisites: when they are missing the tests fail, they never skip.
#include "base/sqlite/test_support.h"
#include "web/media/media.h"
#include "web/media/test_corpus.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tavermoss::media {
namespace {

namespace bj = boost::json;
using testing::Corpus;
using testing::CorpusDir;
using testing::run;

struct Stored {
  std::string source;
  std::string format;  // as Pillow names it
  int width, height;
  std::string compare;  // exact, close, scaled16
  std::optional<std::array<int, 4>> crop{};
  std::optional<int> key{};
};

const std::vector<Stored>& storedCorpus() {
  static const std::vector<Stored> all = {
      {"grey.jpg", "JPEG", 40, 30, "close"},
      {"colour.jpg", "JPEG", 64, 48, "close"},
      {"cmyk.jpg", "JPEG", 32, 24, "close"},
      {"progressive.jpg", "JPEG", 64, 48, "close"},
      {"exif_gps.jpg", "JPEG", 40, 20, "close"},
      {"other_meta.jpg", "JPEG", 40, 20, "close"},
      {"palette.png", "PNG", 30, 20, "exact"},
      {"trns.png", "PNG", 30, 20, "exact"},
      {"rgb_key.png", "PNG", 24, 12, "exact"},
      {"rgba.png", "PNG", 24, 12, "exact"},
      {"gray16.png", "PNG", 20, 10, "scaled16"},
      {"gray16_key.png", "PNG", 4, 2, "scaled16", std::nullopt, 3000},
      {"interlaced.png", "PNG", 33, 17, "exact"},
      {"meta.png", "PNG", 16, 8, "exact"},
      {"animated.gif", "PNG", 20, 16, "exact"},
      {"interlaced.gif", "PNG", 40, 32, "exact"},
      {"transparent.gif", "PNG", 20, 16, "exact"},
      {"offset_frame.gif", "PNG", 10, 8, "exact", std::array<int, 4>{3, 4, 13, 12}},
  };
  return all;
}

// Prepares each upload of the corpus and writes what would be stored beside it.
class PeerTest : public ::testing::Test {
 protected:
  std::string outputPath(const Stored& s) const {
    return stored_.Path() + "/" + s.source + (s.format == "PNG" ? ".png" : ".jpg");
  }
  void SetUp() override {
    for (const Stored& s : storedCorpus()) {
      const std::string upload = Corpus(s.source);
      base::io::StringReader r(upload);
      auto p = Prepare(base::Context::Background(), &r, s.source, {});
      ASSERT_TRUE(p) << s.source << ": " << p.error().Message();
      std::ofstream(outputPath(s), std::ios::binary) << p->Body;
    }
  }

  base::sqlite::testing::TempDir stored_;

  // exiftool's view of files, one object per file, tags named "Group:Tag".
  static std::vector<bj::object> exiftool(const std::vector<std::string>& files) {
    std::vector<std::string> argv = {"exiftool", "-q", "-j", "-G0", "-a", "-u"};
    argv.insert(argv.end(), files.begin(), files.end());
    const auto r = run(argv);
    EXPECT_EQ(r.status, 0) << testing::kMissingPeers << "\n" << r.output;
    std::vector<bj::object> out;
    boost::system::error_code ec;
    auto v = bj::parse(r.output, ec);
    if (ec || !v.is_array()) {
      ADD_FAILURE() << "exiftool's answer is not a JSON list:\n" << r.output;
      return out;
    }
    for (const auto& o : v.as_array()) out.push_back(o.as_object());
    return out;
  }
};

// Groups and tags that only metadata produces. The PNG group also reports the header and
// palette, which are the image itself.
std::vector<std::string> metadataTags(const bj::object& tags) {
  static const std::string kGroups[] = {"EXIF:", "XMP:", "ICC_Profile:", "IPTC:", "Photoshop:", "MakerNotes:"};
  static const std::string kPNG[] = {"PNG:ImageWidth", "PNG:ImageHeight", "PNG:BitDepth",
                                     "PNG:ColorType",  "PNG:Compression", "PNG:Filter",
                                     "PNG:Interlace",  "PNG:Palette",     "PNG:Transparency"};
  std::vector<std::string> found;
  for (const auto& [k, v] : tags) {
    const std::string key(k);
    bool bad = key.ends_with(":Comment");
    for (const auto& g : kGroups) bad = bad || key.starts_with(g);
    if (key.starts_with("PNG:")) {
      bool known = false;
      for (const auto& p : kPNG) known = known || key == p;
      bad = bad || !known;
    }
    if (bad) found.push_back(key);
  }
  return found;
}

TEST_F(PeerTest, ExiftoolFindsNoMetadataInStoredFiles) {
  // The uploads do carry what must be dropped, so a silent exiftool cannot pass this test.
  const auto sources =
      exiftool({CorpusDir() + "/exif_gps.jpg", CorpusDir() + "/other_meta.jpg", CorpusDir() + "/meta.png"});
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_TRUE(sources[0].contains("EXIF:GPSLatitude") && sources[0].contains("EXIF:Orientation"));
  EXPECT_TRUE(sources[1].contains("XMP:Creator") && sources[1].contains("ICC_Profile:ProfileDescription") &&
              sources[1].contains("File:Comment"));
  EXPECT_TRUE(sources[2].contains("PNG:Comment") && sources[2].contains("EXIF:GPSLatitude") &&
              sources[2].contains("ICC_Profile:ProfileDescription"));

  std::vector<std::string> files;
  for (const Stored& s : storedCorpus()) files.push_back(outputPath(s));
  const auto stored = exiftool(files);
  ASSERT_EQ(stored.size(), files.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto found = metadataTags(stored[i]);
    EXPECT_TRUE(found.empty()) << files[i] << " carries " << ::testing::PrintToString(found);
  }
}

TEST_F(PeerTest, PillowOpensStoredFilesWithTheUploadsPixels) {
  bj::array checks;
  for (const Stored& s : storedCorpus()) {
    bj::object c{{"output", outputPath(s)}, {"source", CorpusDir() + "/" + s.source},
                 {"format", s.format},      {"width", s.width},
                 {"height", s.height},      {"compare", s.compare}};
    if (s.crop) c["crop"] = bj::array((*s.crop).begin(), (*s.crop).end());
    if (s.key) c["key"] = *s.key;
    checks.push_back(std::move(c));
  }
  const std::string manifest = stored_ / "checks.json";
  std::ofstream(manifest) << bj::serialize(checks);
  const auto r = run({testing::kPython, testing::testdata("check_outputs.py"), manifest});
  EXPECT_EQ(r.status, 0) << r.output;
  for (const Stored& s : storedCorpus()) {
    EXPECT_NE(r.output.find("ok " + outputPath(s) + "\n"), std::string::npos) << s.source << "\n" << r.output;
  }
}

}  // namespace
}  // namespace tavermoss::media
