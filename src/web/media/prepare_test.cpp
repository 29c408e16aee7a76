/*
 * Tests Prepare and its exposed steps against small inputs. The inputs are in-memory documents,
 * the corpus files, and generated progressive JPEGs. Limits and name checks must happen before any
 * read, which CountingReader shows. The pdf helper builds a document with a correct startxref, so
 * each PDF case changes one thing. The image cases check media type, dimensions and output
 * signature, or the error code. The last test holds both decoding slots to show which paths need
 * none.
 */
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "web/media/internal.h"
#include "web/media/media.h"
#include "web/media/slots.h"
#include "web/media/test_corpus.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <cstdio>

#include <optional>
#include <string>
#include <vector>

namespace tavermoss::media {
namespace {

using testing::Corpus;

// Always uses a background context and, unless told otherwise, the default limits.
base::Result<Prepared> prepare(std::string_view body, std::string_view name = "upload",
                               Limits limits = kDefaultLimits) {
  base::io::StringReader r(body);
  return Prepare(base::Context::Background(), &r, name, limits);
}

// Counts reads, to show what was refused before the upload was read at all.
class CountingReader final : public base::io::Reader {
 public:
  // data_ is declared before inner_, so it is initialised first and inner_ reads the stored string
  // rather than the moved-from argument.
  explicit CountingReader(std::string data, bool fail = false) : data_(std::move(data)), inner_(data_), fail_(fail) {}
  base::Result<std::size_t> Read(std::span<char> out) override {
    ++reads;
    // Every call counts, failing ones too; with fail set, no data is ever returned.
    if (fail_) return base::NewError("disk on fire");
    return inner_.Read(out);
  }
  int reads = 0;

 private:
  std::string data_;
  base::io::StringReader inner_;
  bool fail_;
};

// ---- limits, names, keys ----

TEST(Prepare, ChecksLimitsAndNameBeforeReadingTheUpload) {
  // want is the exact message text, so the "media: invalid limits" cases are told apart from a
  // name refusal ("media: invalid media").
  struct Case {
    const char* what;
    Limits limits;
    std::string name;
    std::string want;  // error text
  } cases[] = {
      {"MaxBytes below 1 KiB", {1023, 0, 0, 0}, "a.png", "media: invalid limits"},
      {"MaxBytes above 100 MiB", {100 * 1024 * 1024 + 1, 0, 0, 0}, "a.png", "media: invalid limits"},
      {"negative width", {0, -1, 0, 0}, "a.png", "media: invalid limits"},
      {"height above 32768", {0, 0, 32769, 0}, "a.png", "media: invalid limits"},
      {"pixels above 250 million", {0, 0, 0, 250'000'001}, "a.png", "media: invalid limits"},
      {"empty name", {}, "", "media: invalid media"},
      {"name with a line feed", {}, "a\nb.png", "media: invalid media"},
  };
  // A fresh reader per case lets reads == 0 prove that the refusal came before the upload was
  // touched.
  for (const auto& c : cases) {
    CountingReader r(Corpus("palette.png"));
    auto got = Prepare(base::Context::Background(), &r, c.name, c.limits);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
    EXPECT_EQ(r.reads, 0) << c.what;
  }
  // Zero limits are the defaults, and the largest accepted ones pass.
  for (Limits l : {Limits{}, Limits{100 * 1024 * 1024, 32768, 32768, 250'000'000}, Limits{1024, 2, 2, 4}}) {
    // The third limits are as tight as two_colours.gif allows: 2×2 is 4 pixels against MaxWidth 2,
    // MaxHeight 2 and MaxPixels 4.
    auto got = prepare(Corpus("two_colours.gif"), "a.gif", l);
    EXPECT_TRUE(got) << l.MaxBytes << ": " << got.error().Message();
  }
}

TEST(Prepare, RefusesAMissingOrFailingReader) {
  // A null reader is refused as ErrInvalid, checked before the limits.
  auto missing = Prepare(base::Context::Background(), nullptr, "a.png", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrInvalid));

  // The reader's own error is kept and prefixed, giving "media: read upload: disk on fire".
  CountingReader broken("", true);
  auto failed = Prepare(base::Context::Background(), &broken, "a.png", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "media: read upload: disk on fire");
}

TEST(BoundedName, KeepsTheLastElementTrimmedWithinBounds) {
  // n240 sits exactly on the 240-byte bound; n240 + "n" is one over it.
  const std::string n240(240, 'n');
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"dir/sub/report.pdf", "report.pdf"},
      {"dir/report.pdf/", "report.pdf"},
      {"  photo one.jpg\t", "photo one.jpg"},
      {"C:\\Users\\me\\photo.jpg", "C:\\Users\\me\\photo.jpg"},  // a backslash is a character
      {"\xc3\xa9t\xc3\xa9.png", "\xc3\xa9t\xc3\xa9.png"},
      {"..", ".."},
      {n240, n240},
      {"dir/" + n240, n240},
      {"", std::nullopt},
      {".", std::nullopt},
      {" .", std::nullopt},
      {"dir/", "dir"},
      {"///", std::nullopt},
      {"   ", std::nullopt},
      {n240 + "n", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\rb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"bad\xff.png", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = boundedName(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << "[" << c.in << "]";
      EXPECT_EQ(*got, *c.want);
    } else {
      // The message that dereferences got is only built when the assertion fails, that is, when
      // got holds a name.
      ASSERT_FALSE(got) << "[" << c.in << "] gave [" << *got << "]";
      EXPECT_TRUE(got.error().Is(ErrInvalid));
    }
  }
}

TEST(ValidKey, AcceptsOnlyLowerCaseHexOfSixtyFourDigits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(ValidKey(good));
  EXPECT_TRUE(ValidKey("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Each bad key breaks one rule: length 63 or 65, an upper-case or non-hex digit, a slash, dots,
  // or a NUL as the 64th byte.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(""),
                                 "A" + std::string(63, 'a'), "g" + std::string(63, 'a'), "/" + std::string(63, 'a'),
                                 std::string(62, 'a') + "..", std::string(63, 'a') + std::string(1, '\0')}) {
    EXPECT_FALSE(ValidKey(bad)) << bad;
  }
}

// ---- PDF ----

// A document whose "startxref" names the offset of the section given (or the number
// given), so each case states only what it changes.
std::string pdf(const std::string& header,
                const std::string& section = "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\n",
                const std::optional<std::string>& offset = std::nullopt, const std::string& tail = "\n%%EOF\n") {
  // The default offset is doc.size(), the byte where section starts. For "%PDF-1.7" the prefix is
  // 9 + 8 + 21 + 7 = 45 bytes, so "startxref" names 45.
  std::string doc = header + "\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  const std::string at = offset.value_or(std::to_string(doc.size()));
  return doc + section + "startxref\n" + at + tail;
}

// A cross-reference stream object whose first line "5 0 obj" holds " obj", as the stream path
// requires.
const std::string kStream = "5 0 obj\n<< /Type /XRef /Size 6 /W [1 2 1] >>\nstream\n\x01\x02\nendstream\nendobj\n";

TEST(ValidPDF, ChecksHeaderEndMarkerAndCrossReference) {
  const std::string base = pdf("%PDF-1.7");
  // "%PDF-1.7" is 8 bytes long, so its line break sits at index 8.
  const std::size_t h = 8;  // the header line's break
  // A bare table, so the offsets around it can be named.
  const std::string table = "xref\ntrailer\n";
  // x and s are taken from the same document the table cases build, so offsets relative to them
  // hit exact positions.
  const std::size_t x = pdf("%PDF-1.4", table).find("xref");
  const std::size_t s = pdf("%PDF-1.4", table).rfind("startxref");
  // Zero padding keeps the offset's value but changes its digit count, which isolates the 20-digit
  // bound; digits must be at least the width of x.
  auto padded = [&](std::size_t digits) {
    const std::string n = std::to_string(x);
    return std::string(digits - n.size(), '0') + n;
  };
  struct Case {
    const char* what;
    std::string body;
    bool want;
  } cases[] = {
      {"table", base, true},
      {"version 1.0", pdf("%PDF-1.0"), true},
      {"version 2.0", pdf("%PDF-2.0"), true},
      {"version 1.8", pdf("%PDF-1.8"), false},
      {"header line shorter than 8 bytes", pdf("%PDF-1"), false},
      {"header padded to a break at 32", pdf("%PDF-1.4" + std::string(24, ' ')), true},
      {"header padded to a break at 33", pdf("%PDF-1.4" + std::string(25, ' ')), false},
      {"CR as the header's break", "%PDF-1.7\r" + base.substr(h + 1), true},
      {"stream with a blank", pdf("%PDF-1.5", kStream), true},
      {"stream without a blank", pdf("%PDF-1.5", "5 0 obj\n<< /Type/XRef /Size 6 >>\nendobj\n"), true},
      {"stream of another type", pdf("%PDF-1.5", "5 0 obj\n<< /Type /ObjStm >>\nendobj\n"), false},
      {"stream line without obj", pdf("%PDF-1.5", "5 0 xx\n<< /Type /XRef >>\nendobj\n"), false},
      {"stream first line too short", pdf("%PDF-1.5", "5 0\n<< /Type /XRef >> obj\n"), false},
      {"stream first line too long", pdf("%PDF-1.5", "5 0 obj" + std::string(80, ' ') + "\n/Type /XRef\n"), false},
      {"table without trailer", pdf("%PDF-1.4", "xref\n0 1\n0000000000 65535 f \n"), false},
      {"offset of 20 digits", pdf("%PDF-1.4", table, padded(20)), true},
      {"offset of 21 digits", pdf("%PDF-1.4", table, padded(21)), false},
      {"offset beyond 64 bits", pdf("%PDF-1.4", table, "99999999999999999999"), false},
      {"offset at the header's break", pdf("%PDF-1.4", table, std::to_string(h)), false},
      {"offset right after the header's break", "%PDF-1.4\nxref\ntrailer\n<< >>\nstartxref\n9\n%%EOF", true},
      {"offset at startxref", pdf("%PDF-1.4", table, std::to_string(s)), false},
      {"offset past startxref", pdf("%PDF-1.4", table, std::to_string(s + 1)), false},
      {"no digits", pdf("%PDF-1.4", table, ""), false},
      {"something between offset and end", pdf("%PDF-1.4", table, std::to_string(x), " x\n%%EOF"), false},
      {"NULs, blanks and breaks after the end", base + std::string("\0\0 \r\n\t\f", 7), true},
      {"other bytes after the end", base + "x", false},
      {"no end marker", base.substr(0, base.size() - 7), false},
      {"under 32 bytes", "%PDF-1.4\nstartxref\n9\n%%EOF", false},
  };
  // Each case changes one feature of an otherwise valid document. "offset right after the header's
  // break" is 45 bytes with x = 9, the smallest allowed offset. "under 32 bytes" is 26 bytes and
  // fails on size alone.
  for (const auto& c : cases) EXPECT_EQ(validPDF(c.body), c.want) << c.what;
}

TEST(Prepare, KeepsAnAcceptedPDFByteForByteAsAnAttachment) {
  // The trailing NULs pass validPDF and must also survive into Body, since PDFs are stored
  // unchanged.
  const std::string doc = pdf("%PDF-1.7") + std::string("\0\0", 2);
  auto got = prepare(doc, "docs/Annual report.pdf");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Body, doc);
  EXPECT_EQ(got->MediaType, "application/pdf");
  EXPECT_EQ(got->Kind, "attachment");
  // Only the last path element of the client's name is kept.
  EXPECT_EQ(got->OriginalName, "Annual report.pdf");
  EXPECT_EQ(got->Width, 0);
  EXPECT_EQ(got->Height, 0);
  EXPECT_EQ(got->Digest, *base::crypto::Sha256(doc));
  EXPECT_EQ(got->Key(), base::encoding::EncodeHex(got->Digest));
  EXPECT_TRUE(ValidKey(got->Key()));
}

// ---- images ----

struct Want {
  std::string mediaType;
  int width = 0, height = 0;
};

// A grey progressive JPEG of 16×16 whose scan script has exactly `scans` scans (65 to 127):
// DC in two steps, each AC coefficient's first pass on its own, then refinement scans.
std::string progressiveJPEG(int scans) {
  // The scan count works out as 2 DC scans + 63 first AC passes + singles + 1 closing refinement.
  // For 100 scans, singles is 34: coefficients 1 to 34 are refined one by one and 35 to 63 in one
  // scan. For 101, singles is 35 and the last scan covers 36 to 63.
  std::vector<jpeg_scan_info> script;
  auto add = [&](int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = 1;
    s.component_index[0] = 0;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    script.push_back(s);
  };
  // DC is coded first with one bit of precision held back (Al 1), then refined (Ah 1, Al 0); the
  // AC passes below follow the same two steps.
  add(0, 0, 0, 1);
  add(0, 0, 1, 0);
  for (int k = 1; k <= 63; ++k) add(k, k, 0, 1);
  const int singles = scans - 66;  // refinements of one coefficient, then one for the rest
  for (int k = 1; k <= singles; ++k) add(k, k, 1, 0);
  add(singles + 1, 63, 1, 0);

  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = 16;
  c.image_height = 16;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  // Set after jpeg_set_defaults, which clears scan_info; set earlier, the script would be dropped.
  c.scan_info = script.data();
  c.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(16);
  for (int y = 0; y < 16; ++y) {
    // x * 16 + y is at most 15 * 16 + 15 = 255, so every sample fits in a byte.
    for (int x = 0; x < 16; ++x) row[x] = static_cast<unsigned char>(x * 16 + y);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // The bytes are copied out before the compressor is destroyed; the buffer jpeg_mem_dest
  // allocated is then released with free.
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

// The size cases rest on the 40,000,000-pixel default: 8192 × 4882 = 39,993,344 passes, while 8192
// × 4883 = 40,001,536 fails. A width of 8193 exceeds MaxWidth 8192.
TEST(Prepare, DecodesAndReencodesTheCorpus) {
  const Want jpeg{"image/jpeg"}, png{"image/png"};
  auto w = [](Want base, int width, int height) {
    base.width = width;
    base.height = height;
    return base;
  };
  struct Case {
    std::string file;
    std::optional<Want> want;
    const base::ErrorCode* err = nullptr;
  } cases[] = {
      {"grey.jpg", w(jpeg, 40, 30)},
      {"colour.jpg", w(jpeg, 64, 48)},
      {"cmyk.jpg", w(jpeg, 32, 24)},
      {"progressive.jpg", w(jpeg, 64, 48)},
      {"exif_gps.jpg", w(jpeg, 40, 20)},  // orientation 6 is not applied
      {"truncated.jpg", {}, &ErrInvalid},
      {"jpeg_8192x4883.jpg", {}, &ErrTooLarge},  // refused on its header, though its data is 16×16
      {"palette.png", w(png, 30, 20)},
      {"trns.png", w(png, 30, 20)},
      {"rgb_key.png", w(png, 24, 12)},
      {"rgba.png", w(png, 24, 12)},
      {"gray16.png", w(png, 20, 10)},
      {"gray16_key.png", w(png, 4, 2)},
      {"interlaced.png", w(png, 33, 17)},
      {"meta.png", w(png, 16, 8)},
      {"truncated.png", {}, &ErrInvalid},
      {"png_8192x4882.png", w(png, 8192, 4882)},
      {"png_8192x4883.png", {}, &ErrTooLarge},
      {"png_8193x1.png", {}, &ErrTooLarge},
      {"animated.gif", w(png, 20, 16)},
      {"interlaced.gif", w(png, 40, 32)},
      {"transparent.gif", w(png, 20, 16)},
      {"offset_frame.gif", w(png, 10, 8)},  // the frame, not the 20×20 screen
      {"two_colours.gif", w(png, 2, 2)},
      {"oversized_frame.gif", {}, &ErrTooLarge},  // 1×1 screen, 65535×65535 frame
      {"frame_outside.gif", {}, &ErrInvalid},
      {"zero_frame.gif", {}, &ErrInvalid},
      {"gif_8193x1.gif", {}, &ErrTooLarge},
      {"bad_index.gif", {}, &ErrInvalid},
      {"truncated.gif", {}, &ErrInvalid},
      {"image.webp", {}, &ErrInvalid},
      {"image.bmp", {}, &ErrInvalid},
      {"image.tif", {}, &ErrInvalid},
  };
  // Failing cases check only the error code, so a message change does not break them.
  for (const auto& c : cases) {
    auto got = prepare(Corpus(c.file), c.file);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.file;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.file << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.file << ": " << got.error().Message();
    EXPECT_EQ(got->MediaType, c.want->mediaType) << c.file;
    EXPECT_EQ(got->Kind, "image") << c.file;
    EXPECT_EQ(got->Width, c.want->width) << c.file;
    EXPECT_EQ(got->Height, c.want->height) << c.file;
    EXPECT_EQ(got->OriginalName, c.file);
    // PNG output must begin with the 8-byte PNG signature and JPEG output with the SOI marker FF
    // D8.
    if (c.want->mediaType == "image/png") {
      EXPECT_TRUE(got->Body.starts_with("\x89PNG\r\n\x1a\n")) << c.file;
    } else {
      EXPECT_TRUE(got->Body.starts_with("\xff\xd8")) << c.file;
    }
  }
}

TEST(Prepare, RefusesWhatIsNoAcceptedImage) {
  const std::string svg =
      "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>";
  // Each body either begins like an accepted format but stops, or is no accepted format.
  // pdf("%PDF-1.8") fails validPDF, so it is refused on the image path.
  for (const std::string& body : {svg, pdf("%PDF-1.8"), std::string("\xff\xd8\xff"), std::string("GIF89a"),
                                  std::string("\x89PNG\r\n\x1a\n"), std::string("plain text")}) {
    auto got = prepare(body);
    ASSERT_FALSE(got) << body;
    EXPECT_TRUE(got.error().Is(ErrInvalid)) << body << ": " << got.error().Message();
  }
  // The empty check comes after the size check, so an empty upload is ErrInvalid, not ErrTooLarge.
  auto empty = prepare("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrInvalid));
}

TEST(Prepare, BoundsTheUploadAtMaxBytesTrailingBytesIncluded) {
  const std::string image = Corpus("palette.png");
  const std::size_t max = static_cast<std::size_t>(kDefaultLimits.MaxBytes);
  // NUL padding brings the upload to exactly MaxBytes (10 MiB), which is accepted, because only a
  // body longer than MaxBytes is too large.
  const std::string exact = image + std::string(max - image.size(), '\0');
  auto fits = prepare(exact);
  ASSERT_TRUE(fits) << fits.error().Message();
  // What follows the image is dropped: the stored bytes are the bare re-encoded image.
  EXPECT_EQ(fits->Body, prepare(image)->Body);

  // One byte past MaxBytes: the read of MaxBytes + 1 bytes gets it, and Prepare answers
  // ErrTooLarge.
  CountingReader over(exact + "x");
  auto got = Prepare(base::Context::Background(), &over, "big.png", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrTooLarge)) << got.error().Message();

  // The re-encoded image must fit as well.
  auto tight = prepare(Corpus("png_8192x4882.png"), "x.png", {1024, 0, 0, 0});
  // MaxBytes 1024 is the smallest allowed value; this case relies on the stored image exceeding
  // it.
  ASSERT_FALSE(tight);
  EXPECT_TRUE(tight.error().Is(ErrTooLarge)) << tight.error().Message();
}

TEST(Prepare, CapsTheScansOfAProgressiveJPEG) {
  // 100 scans equals kMaxJPEGScans and is accepted; 101 is refused as ErrInvalid.
  auto hundred = prepare(progressiveJPEG(100));
  ASSERT_TRUE(hundred) << hundred.error().Message();
  EXPECT_EQ(hundred->MediaType, "image/jpeg");
  // The re-encoded image is baseline: one scan.
  EXPECT_EQ(hundred->Body.find("\xff\xc2"), std::string::npos);

  auto more = prepare(progressiveJPEG(101));
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().Is(ErrInvalid)) << more.error().Message();
}

TEST(Prepare, SamePixelsGiveTheSameKey) {
  auto gps = prepare(Corpus("exif_gps.jpg"));
  auto other = prepare(Corpus("other_meta.jpg"));
  auto again = prepare(Corpus("exif_gps.jpg"));
  ASSERT_TRUE(gps && other && again);
  // The test expects the two uploads to give the same key, so nothing but the decoded image
  // reaches the stored bytes. Preparing the same file twice must give identical bytes.
  EXPECT_EQ(gps->Key(), other->Key());
  EXPECT_EQ(gps->Body, again->Body);
  for (const char* file : {"interlaced.gif", "meta.png", "cmyk.jpg"}) {
    auto a = prepare(Corpus(file));
    auto b = prepare(Corpus(file));
    ASSERT_TRUE(a && b) << file;
    EXPECT_EQ(a->Body, b->Body) << file;
    EXPECT_EQ(a->Key(), b->Key()) << file;
  }
}

TEST(Prepare, WaitsForADecodingSlot) {
  // With both slots taken, an image waits; a PDF needs none.
  auto first = DecodeSlots().Acquire(base::Context::Background());
  auto second = DecodeSlots().Acquire(base::Context::Background());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(prepare(pdf("%PDF-1.4")));

  // The context is cancelled before the call, so the wait for a slot ends at once with
  // base::ErrCanceled instead of blocking.
  auto [ctx, stop] = base::Context::Background().WithCancel();
  stop.request_stop();
  const std::string image = Corpus("palette.png");
  base::io::StringReader r(image);
  auto got = Prepare(ctx, &r, "a.png", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Message();
  // A refusal on the header needs no slot either.
  auto large = prepare(Corpus("png_8192x4883.png"));
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().Is(ErrTooLarge));
}

}  // namespace
}  // namespace tavermoss::media
