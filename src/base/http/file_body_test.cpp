// Bodies sent from an open file: what the server's writer keeps and frames, and the
// copying default of other writers. The bytes on the wire are in server_test.
#include "base/http/response.h"
#include "base/http/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace tavermoss::base::http {
namespace {

// An unnamed file holding data, its offset moved past the start.
io::File fileWith(const std::string& data) {
  // mkstemp overwrites the XXXXXX in place, so the template must be a writable array.
  char path[] = "/tmp/tm-file-body-XXXXXX";
  // The name is unlinked at once, so the file lives only through this descriptor. WriteAll leaves
  // the offset at the end of the data, which the tests rely on.
  io::File f(::mkstemp(path));
  ::unlink(path);
  EXPECT_TRUE(f.WriteAll(data));
  return f;
}

TEST(FileBody, TheServersWriterKeepsTheFileAndFramesItsLength) {
  const std::string data(100000, 'f');
  // False here and true below for the HEAD case.
  wire::BufferedResponse get(false);
  get.Header().Set("Content-Type", "image/png");
  ASSERT_TRUE(get.WriteFile(fileWith(data), data.size()));
  get.Finish();
  EXPECT_EQ(get.Status(), 200);
  // The file is kept for the server to send; none of its bytes are copied into Body.
  EXPECT_EQ(get.Body(), "") << "nothing of the file is held";
  ASSERT_NE(get.FileBody(), nullptr);
  EXPECT_EQ(get.FileSize(), data.size());
  // The length comes from the size passed to WriteFile, not from any buffered bytes.
  const wire::Framing f = wire::Frame(get, 1, true);
  EXPECT_NE(f.head.find("\r\nContent-Length: 100000\r\n"), std::string::npos) << f.head;
  EXPECT_TRUE(f.sendBody);
  EXPECT_FALSE(f.close);

  // HEAD: the length alone; the file is let go at once.
  wire::BufferedResponse head(true);
  ASSERT_TRUE(head.WriteFile(fileWith(data), data.size()));
  head.Finish();
  // For HEAD, Finish drops the file, yet framing still reports the full length.
  EXPECT_EQ(head.FileBody(), nullptr);
  const wire::Framing h = wire::Frame(head, 1, true);
  EXPECT_NE(h.head.find("\r\nContent-Length: 100000\r\n"), std::string::npos) << h.head;
  EXPECT_FALSE(h.sendBody);
}

// A file body cannot be combined with other body bytes in either order, must match a declared
// Content-Length, and is refused for bodiless statuses and gone clients.
TEST(FileBody, IsTheWholeBodyOrNothing) {
  wire::BufferedResponse afterBytes(false);
  ASSERT_TRUE(afterBytes.Write("x"));
  EXPECT_FALSE(afterBytes.WriteFile(fileWith("abc"), 3));

  wire::BufferedResponse thenBytes(false);
  ASSERT_TRUE(thenBytes.WriteFile(fileWith("abc"), 3));
  // After a file body, Write fails with ErrContentLength and a second WriteFile is refused.
  EXPECT_TRUE(thenBytes.Write("x").error().Is(ErrContentLength));
  EXPECT_FALSE(thenBytes.WriteFile(fileWith("abc"), 3));

  wire::BufferedResponse declared(false);
  declared.Header().Set("Content-Length", "4");
  declared.WriteHeader(200);
  // The declared Content-Length of 4 disagrees with the file size of 3.
  EXPECT_TRUE(declared.WriteFile(fileWith("abc"), 3).error().Is(ErrContentLength));

  wire::BufferedResponse notModified(false);
  notModified.WriteHeader(304);
  EXPECT_TRUE(notModified.WriteFile(fileWith("abc"), 3).error().Is(ErrBodyNotAllowed));

  wire::BufferedResponse gone(false);
  gone.MarkClientGone();
  EXPECT_TRUE(gone.WriteFile(fileWith("abc"), 3).error().Is(ErrConnectionClosed));
}

// The default path copies the file into the writer; the trailing "end" checks that the last bytes
// arrive too.
TEST(FileBody, OtherWritersGetTheBytesFromTheFilesStart) {
  const std::string data = std::string(70000, 'a') + "end";
  ResponseRecorder w;
  ASSERT_TRUE(w.WriteFile(fileWith(data), data.size()));
  EXPECT_EQ(w.Code(), 200);
  // Content-Length is set from the size argument before the copy.
  EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(w.Body(), data);

  ResponseRecorder part;
  // Reading starts at the file's beginning even though fileWith left the offset at the end, and
  // stops after the 5 bytes asked for.
  ASSERT_TRUE(part.WriteFile(fileWith(data), 5));
  EXPECT_EQ(part.Body(), "aaaaa");

  ResponseRecorder shorter;
  // Asking for more bytes than the file holds fails.
  EXPECT_FALSE(shorter.WriteFile(fileWith("abc"), 10));
}

}  // namespace
}  // namespace tavermoss::base::http
