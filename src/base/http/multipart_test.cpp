/*
 * Tests the streaming multipart/form-data reader by building bodies by hand around one fixed
 * boundary. Each body is fed through a reader that yields a chosen number of bytes per read. The
 * tests then check the form's values and file parts, which parts stayed in memory, and how many
 * temporary-file descriptors are open. Boundary parsing, the request-level entry point with its
 * body limit, and the temporary-file helper each have their own test. Descriptors are counted
 * through /proc/self/fd, so the lifetime checks need Linux.
 */
#include "base/http/multipart.h"

#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tavermoss::base::http {
namespace {

namespace fs = std::filesystem;
using base::sqlite::testing::TempDir;

constexpr std::string_view kBoundary = "XyZ-boundary";

struct Part {
  std::string headers;  // each line ending in CRLF
  std::string content;
};

// Lays parts out as the wire format wants: the preamble, then for each part a delimiter line, its
// headers, a blank line and its content plus CRLF, and finally the close delimiter and the
// epilogue. For example, body({field("a","1")}) gives "--XyZ-boundary\r\nContent-Disposition:
// form-data; name=\"a\"\r\n\r\n1\r\n--XyZ-boundary--".
std::string body(const std::vector<Part>& parts, std::string preamble = "", const std::string& epilogue = "") {
  std::string out = std::move(preamble);
  for (const auto& p : parts) out += "--" + std::string(kBoundary) + "\r\n" + p.headers + "\r\n" + p.content + "\r\n";
  return out + "--" + std::string(kBoundary) + "--" + epilogue;
}

// No filename parameter, so the parser files the part under Value.
Part field(const std::string& name, std::string value) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"\r\n", std::move(value)};
}
// A non-empty filename makes this a FilePart, and its Content-Type line is kept in the part's
// Header.
Part file(const std::string& name, const std::string& filename, std::string content) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
              "\"\r\nContent-Type: application/octet-stream\r\n",
          std::move(content)};
}

// Hands out at most `step` bytes a read, as a slow network would.
class Trickle final : public io::Reader {
 public:
  Trickle(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  Result<std::size_t> Read(std::span<char> out) override {
    // Takes the smallest of the buffer, the step and what is left, so a read returns 0 once pos_
    // reaches the end, which ends the input.
    const std::size_t n = std::min({out.size(), step_, data_.size() - pos_});
    data_.copy(out.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// The 1 MiB default gives most bodies in one read; tests pass small steps so that delimiters
// straddle reads.
Result<MultipartForm> read(const std::string& data, MultipartLimits limits = {}, std::size_t step = 1 << 20) {
  Trickle in(data, step);
  return ReadMultipartForm(in, kBoundary, std::move(limits));
}

// Each call opens a fresh reader from the first byte. A failure is recorded and "" is returned, so
// later comparisons still run.
std::string contentOf(const FilePart& f) {
  auto r = f.Open();
  EXPECT_TRUE(r);
  if (!r) return {};
  auto all = io::ReadAtMost(**r, 1 << 24);
  EXPECT_TRUE(all);
  return all ? *all : std::string();
}

// Open descriptors of this process on files in dir (unnamed ones and unlinked ones too).
int descriptorsIn(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Errors are skipped, so entries that close during the walk are simply not counted.
    const auto target = fs::read_symlink(e.path(), ec);
    // The trailing "/" keeps a sibling directory whose name merely starts with dir out of the
    // count.
    if (!ec && target.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

// Covers a repeated field, a value holding CRLF, a binary file, an empty filename, lower-case
// header and disposition names, quoted-string escapes, and a preamble and epilogue that must be
// skipped.
TEST(Multipart, ReadsValuesAndFiles) {
  // Binary, with a line break and most of a delimiter inside.
  const std::string jpeg = std::string("\xff\xd8\0", 3) + "binary\r\n--XyZ-boundar";
  const std::string data = body(
      {
          field("a", "1"),
          field("a", "two\r\nlines"),
          file("media", "photo.jpg", jpeg),
          {"Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\nContent-Type: application/octet-stream\r\n",
           ""},  // a file input left empty: a value, not a file
          {"content-disposition: FORM-DATA; name=quoted; filename=\"C:\\\\dir\\\\a \\\"b\\\".png\"\r\n", "q"},
          {"Content-Disposition: form-data; name=\"raw\"; filename=\"C:\\dir\\%22x%22.png\"\r\n", "r"},
      },
      "a preamble, ignored\r\n", "\r\nan epilogue, ignored");
  auto form = read(data);
  ASSERT_TRUE(form) << form.error().Message();
  // Values under one name keep body order.
  EXPECT_EQ(form->Value.All("a"), (std::vector<std::string>{"1", "two\r\nlines"}));
  EXPECT_EQ(form->Value.All("empty"), std::vector<std::string>{""});
  EXPECT_FALSE(form->File.contains("empty"));

  ASSERT_EQ(form->File.at("media").size(), 1u);
  const FilePart& photo = form->File.at("media")[0];
  EXPECT_EQ(photo.FieldName(), "media");
  EXPECT_EQ(photo.Filename(), "photo.jpg");
  EXPECT_EQ(photo.Header().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(photo.Size(), jpeg.size());
  // The default 10 MiB budget holds this small file.
  EXPECT_TRUE(photo.InMemory());
  EXPECT_EQ(contentOf(photo), jpeg);
  // Escaped quotes and backslashes are undone; a lone backslash and a percent stay.
  EXPECT_EQ(form->File.at("quoted")[0].Filename(), "C:\\dir\\a \"b\".png");
  EXPECT_EQ(form->File.at("raw")[0].Filename(), "C:\\dir\\%22x%22.png");
}

// Read steps from 1 to 4096 put every near-delimiter across read boundaries somewhere, and the
// form must not change. With MaxMemory 1024, the 31-byte value fits but the file of over 3000
// bytes does not, so it goes to a temporary file in the default directory.
TEST(Multipart, GivesTheSameFormWhateverTheReadSizes) {
  // Contents that begin a delimiter without completing it.
  const std::string tricky = "x\r\n--XyZ-boundarz\r\n--XyZ\r\n-\r\n--";
  const std::string data = body({field("v", tricky),
                                 file("f", "f.bin", tricky + std::string(3000, 'z') + tricky),
                                 {"Content-Disposition: form-data; name=\"w\"\r\n", ""}});
  for (std::size_t step : {1, 2, 3, 7, 16, 100, 4096}) {
    auto form = read(data, {.MaxMemory = 1024}, step);
    ASSERT_TRUE(form) << step << ": " << form.error().Message();
    EXPECT_EQ(form->Value.Get("v"), tricky) << step;
    EXPECT_EQ(form->Value.Get("w"), "") << step;
    EXPECT_EQ(contentOf(form->File.at("f")[0]), tricky + std::string(3000, 'z') + tricky) << step;
  }
}

TEST(Multipart, KeepsPartDataWithinTheMemoryBudgetAndTheRestInUnnamedFiles) {
  TempDir tmp;
  const std::string big(5000, 'b');
  const std::string data = body({field("note", std::string(40, 'n')), file("small", "s.txt", "0123456789"),
                                 file("big", "b.bin", big), file("late", "l.txt", std::string(30, 'l'))});
  {
    auto form = read(data, {.MaxMemory = 64, .TempDir = tmp.Path()}, 100);
    ASSERT_TRUE(form) << form.error().Message();
    // The note (40) and the small file (10) fit; the big one and then the late one (which
    // would pass the 64 bytes with the 50 already held) do not.
    EXPECT_TRUE(form->File.at("small")[0].InMemory());
    EXPECT_FALSE(form->File.at("big")[0].InMemory());
    EXPECT_FALSE(form->File.at("late")[0].InMemory());
    EXPECT_EQ(contentOf(form->File.at("big")[0]), big);
    // Opening a file part twice must give two independent readers, each starting at byte 0.
    EXPECT_EQ(contentOf(form->File.at("big")[0]), big) << "each reader starts at the beginning";
    EXPECT_EQ(contentOf(form->File.at("late")[0]), std::string(30, 'l'));
    EXPECT_EQ(form->File.at("big")[0].Size(), 5000u);
    // The directory is still empty while the descriptors are open, which shows the files have no
    // directory entry.
    EXPECT_TRUE(fs::is_empty(tmp.Path())) << "temporary files have no name";
    // One descriptor each for the big and late parts; the readers contentOf opened are closed by
    // now.
    EXPECT_EQ(descriptorsIn(tmp.Path()), 2);
  }
  // Leaving the block destroys the form, dropping the last reference to each part's storage and
  // closing both files.
  EXPECT_EQ(descriptorsIn(tmp.Path()), 0) << "the form took its files with it";
}

// Each body fails after a 5000-byte file has spilled under the 64-byte budget. The four cases are
// a cut inside the file content, a missing close mark, a following 100-byte value over the budget,
// and a third part past MaxParts 2.
TEST(Multipart, LeavesNoTemporaryFileBehindWhenParsingFails) {
  TempDir tmp;
  const std::string spilled = body({file("big", "b.bin", std::string(5000, 'b'))});
  // Dropping the final "--" leaves the last delimiter without its close mark.
  const std::string withoutEnd = spilled.substr(0, spilled.size() - 2);  // ... "--XyZ-boundary" alone
  for (const std::string& data :
       {spilled.substr(0, 3000), withoutEnd,
        body({file("big", "b.bin", std::string(5000, 'b')), field("v", std::string(100, 'v'))}),
        body({file("big", "b.bin", std::string(5000, 'b')), field("a", "1"), field("b", "2")})}) {
    auto form = read(data, {.MaxMemory = 64, .MaxParts = 2, .TempDir = tmp.Path()}, 512);
    EXPECT_FALSE(form);
    EXPECT_EQ(descriptorsIn(tmp.Path()), 0);
    EXPECT_TRUE(fs::is_empty(tmp.Path()));
  }
}

TEST(Multipart, RefusesMalformedTruncatedAndOverLimitBodies) {
  const Part ok = field("a", "1");
  // A part whose header block, blank line included, is 51 + n bytes.
  auto padded = [](std::size_t n) {
    return Part{"Content-Disposition: form-data; name=a\r\nX-Pad: " + std::string(n, 'p') + "\r\n", "1"};
  };
  const std::string head = "--" + std::string(kBoundary);
  struct Case {
    const char* what;
    std::string data;
    const ErrorCode* want;
  } cases[] = {
      {"empty body", "", &ErrMultipartMalformed},
      {"no delimiter", "just text", &ErrMultipartMalformed},
      {"ends after the first delimiter", head, &ErrMultipartMalformed},
      {"ends in the headers", head + "\r\nContent-Disposition: form-data; name=a\r\n", &ErrMultipartMalformed},
      {"ends in the content", head + "\r\nContent-Disposition: form-data; name=a\r\n\r\nabc", &ErrMultipartMalformed},
      {"no close delimiter", body({ok}).substr(0, body({ok}).size() - 2) + "\r\n", &ErrMultipartMalformed},
      {"bytes after a delimiter", head + "x\r\n" + body({ok}).substr(head.size() + 2), &ErrMultipartMalformed},
      {"header line without colon", body({{"Content-Disposition form-data; name=a\r\n", "1"}}), &ErrMultipartMalformed},
      {"folded header line", body({{"Content-Disposition: form-data;\r\n name=a\r\n", "1"}}), &ErrMultipartMalformed},
      {"no disposition", body({{"Content-Type: text/plain\r\n", "1"}}), &ErrMultipartMalformed},
      {"no headers", body({{"", "1"}}), &ErrMultipartMalformed},
      {"attachment", body({{"Content-Disposition: attachment; name=a\r\n", "1"}}), &ErrMultipartMalformed},
      {"no name", body({{"Content-Disposition: form-data; filename=a.txt\r\n", "1"}}), &ErrMultipartMalformed},
      {"unclosed quote", body({{"Content-Disposition: form-data; name=\"a\r\n", "1"}}), &ErrMultipartMalformed},
      {"name twice", body({{"Content-Disposition: form-data; name=a; name=b\r\n", "1"}}), &ErrMultipartMalformed},
      {"too many parts", body({ok, ok, ok, ok, ok}), &ErrMultipartTooLarge},
      {"header block of 257 bytes", body({padded(206)}), &ErrMultipartTooLarge},
      {"values over the budget", body({field("a", std::string(60, 'a')), field("b", std::string(60, 'b'))}),
       &ErrMultipartTooLarge},
  };
  for (const auto& c : cases) {
    // Seven-byte reads make every case cross read boundaries. The cases check the limits: five
    // parts against 4, 51+206 = 257 header bytes against 256, and 60+60 = 120 value bytes against
    // 100.
    auto form = read(c.data, {.MaxMemory = 100, .MaxParts = 4, .MaxPartHeaderBytes = 256}, 7);
    ASSERT_FALSE(form) << c.what;
    // Is compares error codes, so the message text may vary.
    EXPECT_TRUE(form.error().Is(*c.want)) << c.what << ": " << form.error().Message();
  }
  // The same limits admit what is within them: four parts, a header block of 256 bytes.
  auto within = read(body({ok, ok, ok, padded(205)}), {.MaxMemory = 100, .MaxParts = 4, .MaxPartHeaderBytes = 256}, 7);
  ASSERT_TRUE(within) << within.error().Message();
  EXPECT_EQ(within->Value.All("a").size(), 4u);
  // A body that closes at once holds no part, and is a valid empty form.
  auto none = read(head + "--");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Value.Empty() && none->File.empty());
}

// The media type and parameter names are matched case-insensitively and quotes are removed. Other
// parameters are skipped, and 70 characters is the most allowed. An empty value, a trailing space,
// a ";", any other media type and a missing boundary are refused.
TEST(MultipartBoundary, TakesOnlyAValidBoundaryOfFormData) {
  const std::string b70(70, 'b');
  struct Case {
    std::string contentType;
    std::optional<std::string> want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; charset=utf-8; boundary=\"'()+_,-./:=?\"", "'()+_,-./:=?"},
      {"multipart/form-data; boundary=" + b70, b70},
      {"multipart/form-data; boundary=" + b70 + "b", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
      {"multipart/form-data; boundary=\"semi;colon\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = MultipartBoundary(c.contentType);
    if (c.want) {
      ASSERT_TRUE(got) << c.contentType << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.contentType;
      EXPECT_TRUE(got.error().Is(ErrMultipartMalformed));
    }
  }
}

// Request::New stores the body as a string, so its length is known. A limit one byte under it
// fails with ErrBodyTooLarge.
TEST(ParseMultipartForm, ReadsTheRequestBodyWithinItsLimit) {
  const std::string data = body({field("csrf_token", "t"), file("media", "a.png", "png bytes")});
  auto r = Request::New("POST", "/admin/media/", data);
  ASSERT_TRUE(r);
  r->Header().Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
  auto form = ParseMultipartForm(*r);
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ(form->Value.Get("csrf_token"), "t");
  EXPECT_EQ(contentOf(form->File.at("media")[0]), "png bytes");

  r->SetBodyLimit(data.size() - 1);
  auto over = ParseMultipartForm(*r);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrBodyTooLarge));

  // A non-multipart media type fails with ErrMultipartMalformed.
  r->Header().Set("Content-Type", "text/plain");
  auto wrongType = ParseMultipartForm(*r);
  ASSERT_FALSE(wrongType);
  EXPECT_TRUE(wrongType.error().Is(ErrMultipartMalformed));
}

TEST(OpenTemporary, GivesAPrivateFileWithoutAName) {
  TempDir tmp;
  // Both the unnamed path and the named-then-unlinked path must give the same result.
  for (bool unnamed : {true, false}) {
    auto f = detail::OpenTemporary(tmp.Path(), unnamed);
    ASSERT_TRUE(f) << f.error().Message();
    auto st = f->Stat();
    ASSERT_TRUE(st);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    EXPECT_EQ(st->st_mode & 07777, 0600u) << unnamed;
    // A link count of 0 means no directory entry names the file.
    EXPECT_EQ(st->st_nlink, 0u) << unnamed;
    EXPECT_TRUE(fs::is_empty(tmp.Path())) << unnamed;
    ASSERT_TRUE(f->WriteAll("data"));
    char buf[4];
    auto n = f->ReadAt(buf, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "data");
  }
  // A directory that does not exist must fail in the unnamed mode too.
  auto missing = detail::OpenTemporary(tmp / "missing", true);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tavermoss::base::http
