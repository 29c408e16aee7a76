/*
 * Tests that drive the request reader and the buffered response with plain bytes and no sockets.
 * The reader cases feed bytes through PrepareInput/CommitInput, then call ParseHead, BeginBody and
 * ParseBody in that order, checking Done, NeedMore or Fail together with FailureStatus. The
 * response cases fill a BufferedResponse the way a handler would, then call Finish and Frame
 * through a helper that drops the Date line. The expected heads show the exact order of fields the
 * framing emits.
 */
#include "base/http/wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavermoss::base::http::wire {
namespace {

using Status = RequestReader::Status;

// Copies the bytes into the room PrepareInput gives and commits all of them. It relies on the span
// being at least bytes.size() long.
void feed(RequestReader& r, std::string_view bytes) {
  auto space = r.PrepareInput(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  r.CommitInput(bytes.size());
}

// Head status of a whole request given at once.
Status head(RequestReader& r, std::string_view bytes) {
  feed(r, bytes);
  return r.ParseHead();
}

TEST(RequestReader, ParsesHeadAndBodyOfPipelinedRequests) {
  RequestReader r(1 << 20);
  // A single buffer holds a POST with a 5-byte body, immediately followed by a whole GET. The
  // reader must stop at the end of "hello" so that the GET stays buffered.
  feed(r,
       "POST /a%20b?x=1 HTTP/1.1\r\nHost: example.org:8080\r\nContent-Length: 5\r\nx-custom: one\r\n"
       "X-Custom: two\r\n\r\nhelloGET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(r.ParseHead(), Status::Done);
  Request& req = r.Head();
  EXPECT_EQ(req.Method(), "POST");
  // Path() is percent-decoded ("%20" becomes a blank), while RawPath() keeps the escape as sent.
  EXPECT_EQ(req.Path(), "/a b");
  EXPECT_EQ(req.RawPath(), "/a%20b");
  EXPECT_EQ(req.RawQuery(), "x=1");
  EXPECT_EQ(req.Host(), "example.org:8080");
  // Host is moved out of the fields into Host(), so the field map no longer has it.
  EXPECT_FALSE(req.Header().Has("Host"));
  // Field names are matched regardless of case, and their values are kept in arrival order under
  // one name.
  EXPECT_EQ(req.Header().Values("X-Custom"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(req.Proto(), "HTTP/1.1");
  EXPECT_TRUE(r.HasBody());
  EXPECT_TRUE(r.KeepAlive());
  ASSERT_EQ(r.BeginBody(5), Status::Done);
  ASSERT_EQ(r.ParseBody(), Status::Done);
  EXPECT_EQ(r.TakeBody(), "hello");
  // Next drops the finished POST, but the GET bytes already buffered stay, so ParseHead succeeds
  // without any new input.
  r.Next();
  ASSERT_EQ(r.ParseHead(), Status::Done);
  EXPECT_EQ(r.Head().Path(), "/next");
  EXPECT_FALSE(r.HasBody());
  // "Connection: close" on an HTTP/1.1 request turns KeepAlive off.
  EXPECT_FALSE(r.KeepAlive());
  // The GET has no body and its head used up every remaining byte.
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(RequestReader, ByteAtATimeGivesTheSameRequest) {
  const std::string_view wire =
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n";
  RequestReader r(1 << 20);
  std::size_t i = 0;
  Status st = Status::NeedMore;
  // The for loop's ++i runs after the byte that completes the head, so i points at the first unfed
  // byte when the loop ends. The body loop then carries on from there.
  for (; i < wire.size() && st == Status::NeedMore; ++i) {
    feed(r, wire.substr(i, 1));
    st = r.ParseHead();
  }
  ASSERT_EQ(st, Status::Done);
  // A chunked body has no declared length to check, so BeginBody succeeds. The limit of 5 equals
  // the decoded "abc" plus "de".
  ASSERT_EQ(r.BeginBody(5), Status::Done);
  // At this point no body byte is buffered yet, so this first call is expected to return NeedMore.
  st = r.ParseBody();
  for (; i < wire.size() && st == Status::NeedMore; ++i) {
    feed(r, wire.substr(i, 1));
    st = r.ParseBody();
  }
  ASSERT_EQ(st, Status::Done);
  // The chunk sizes, the ";ext=1" extension and the chunk CRLFs are all stripped. Only the data
  // bytes are joined.
  EXPECT_EQ(r.TakeBody(), "abcde");
}

TEST(RequestReader, RefusesMalformedHeads) {
  struct Case {
    std::string_view name;
    std::string wire;
    int status;
  };
  // A well-formed HTTP/1.x-shaped line with another version gets 505. Any malformed line ending or
  // version token gets 400, even next to an unsupported version. Transfer codings split three
  // ways: unknown or misplaced codings are 400, while a known extra coding before chunked is 501.
  const std::vector<Case> cases = {
      {"garbage", "hello\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET a HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"authority form", "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"http/2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"http/0.9 style", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", 505},
      {"bare LF lines", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"bare CR lines", "GET / HTTP/1.1\rHost: h\r\r", 400},
      {"bare LF after the request line", "GET / HTTP/1.1\nHost: h\r\n\r\n", 400},
      {"bare LF after an unsupported version", "GET / HTTP/2.0\nHost: h\r\n\r\n", 400},
      {"CR CR LF", "GET / HTTP/1.1\r\r\nHost: h\r\n\r\n", 400},
      {"bare LF in a field line", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400},
      {"bare CR in a field line", "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", 400},
      {"blank after the version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", 400},
      {"lower-case protocol name", "GET / http/1.1\r\nHost: h\r\n\r\n", 400},
      {"two-digit version", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", 400},
      {"misspelt protocol name", "GET / HTTX/1.1\r\nHost: h\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"extra coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"coding and length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"length and coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"http/1.0 chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\n", 417},
      {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"control in value",
       std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\x01"
                   "b\r\n\r\n"),
       400},
  };
  // Each case gets a fresh reader, because a reader that has failed is not reused.
  for (const Case& c : cases) {
    RequestReader r(1 << 20);
    EXPECT_EQ(head(r, c.wire), Status::Fail) << c.name;
    EXPECT_EQ(r.FailureStatus(), c.status) << c.name;
  }
}

TEST(RequestReader, AcceptsHostRules) {
  struct Case {
    std::string_view name;
    std::string_view wire;
    std::string_view host;
  };
  // HTTP/1.0 may omit Host, and an empty Host is allowed; both leave Host() empty. An
  // absolute-form target overrides the Host field.
  const Case cases[] = {
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", ""},
      {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ""},
      {"ipv6 with zone and port", "GET / HTTP/1.1\r\nHost: [fe80::1%25eth0]:80\r\n\r\n", "[fe80::1%25eth0]:80"},
      {"absolute target wins", "GET http://other.example/x HTTP/1.1\r\nHost: h\r\n\r\n", "other.example"},
  };
  for (const Case& c : cases) {
    RequestReader r(1 << 20);
    ASSERT_EQ(head(r, c.wire), Status::Done) << c.name;
    EXPECT_EQ(r.Head().Host(), c.host) << c.name;
  }
}

TEST(RequestReader, HeaderLimitCoversRequestLineAndFields) {
  // The request line plus the fields, through the final blank line, is exactly req.size() bytes. A
  // limit of that size passes, and one byte less gives 431.
  const std::string req =
      "GET /" + std::string(40, 'a') + " HTTP/1.1\r\nHost: h\r\nX: " + std::string(40, 'b') + "\r\n\r\n";
  RequestReader fits(req.size());
  EXPECT_EQ(head(fits, req), Status::Done);
  RequestReader tight(req.size() - 1);
  EXPECT_EQ(head(tight, req), Status::Fail);
  EXPECT_EQ(tight.FailureStatus(), 431);
  // A header that never ends is refused once the limit is passed, not buffered forever.
  RequestReader endless(64);
  // These 25 bytes are under the limit of 64 and lack the blank line, so the reader asks for more.
  // The next 103 bytes push the unfinished head past 64.
  feed(endless, "GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(endless.ParseHead(), Status::NeedMore);
  feed(endless, "X: " + std::string(100, 'c'));
  EXPECT_EQ(endless.ParseHead(), Status::Fail);
  EXPECT_EQ(endless.FailureStatus(), 431);
}

TEST(RequestReader, BodyLimit) {
  {
    RequestReader r(1 << 20);
    ASSERT_EQ(head(r, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n"), Status::Done);
    // The declared length of 6 is over the limit of 5. BeginBody refuses at once, before any body
    // byte is read.
    EXPECT_EQ(r.BeginBody(5), Status::Fail);
    EXPECT_EQ(r.FailureStatus(), 413);
  }
  {
    RequestReader r(1 << 20);
    // A body exactly at the limit is accepted.
    ASSERT_EQ(head(r, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n12345"), Status::Done);
    ASSERT_EQ(r.BeginBody(5), Status::Done);
    ASSERT_EQ(r.ParseBody(), Status::Done);
    EXPECT_EQ(r.TakeBody(), "12345");
  }
  {
    RequestReader r(1 << 20);
    ASSERT_EQ(
        head(r, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"),
        Status::Done);
    ASSERT_EQ(r.BeginBody(5), Status::Done);
    // A chunked body has no length up front. The overflow shows only while parsing: 3 + 3 = 6 > 5,
    // so ParseBody fails with 413.
    EXPECT_EQ(r.ParseBody(), Status::Fail);
    EXPECT_EQ(r.FailureStatus(), 413);
  }
  {
    RequestReader r(1 << 20);
    ASSERT_EQ(head(r, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"), Status::Done);
    // Content-Length 0 counts as no body at all.
    EXPECT_FALSE(r.HasBody());
  }
}

TEST(RequestReader, ExpectContinue) {
  struct Case {
    std::string_view wire;
    bool expects;
  };
  // The expectation token is matched without regard to case. It counts only for an HTTP/1.1
  // request that has a body; a zero length or HTTP/1.0 leaves ExpectsContinue false.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    RequestReader r(1 << 20);
    ASSERT_EQ(head(r, c.wire), Status::Done) << c.wire;
    EXPECT_EQ(r.ExpectsContinue(), c.expects) << c.wire;
  }
}

std::string frame(BufferedResponse& r, int minor = 1, bool keepAlive = true, Framing* out = nullptr) {
  // Finish runs first, so a response the test never wrote to still frames as 200.
  r.Finish();
  Framing f = Frame(r, minor, keepAlive);
  // *out keeps the full head, Date included; only the returned string has the Date line removed.
  if (out) *out = f;
  // Date varies; drop its line.
  std::string head = f.head;
  auto at = head.find("Date: ");
  // The erase runs from "Date: " through the CRLF that ends that line, hence the +2.
  if (at != std::string::npos) head.erase(at, head.find("\r\n", at) + 2 - at);
  return head;
}

TEST(Frame, GetHeadAndStatusesWithoutBody) {
  {
    BufferedResponse r(false);
    r.Header().Set("Content-Type", "text/plain");
    ASSERT_TRUE(r.Write("hello").has_value());
    Framing f;
    // Content-Length is counted from the 5 buffered body bytes.
    EXPECT_EQ(frame(r, 1, true, &f), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(f.sendBody);
    EXPECT_FALSE(f.close);
  }
  {
    // HEAD keeps the length a GET would carry and sends no body.
    BufferedResponse r(true);
    r.Header().Set("Content-Length", "1234");
    r.WriteHeader(200);
    // For HEAD, Write succeeds but only counts its bytes; Body() stays empty.
    EXPECT_TRUE(r.Write("not sent").has_value());
    Framing f;
    EXPECT_EQ(frame(r, 1, true, &f), "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
    EXPECT_FALSE(f.sendBody);
    EXPECT_EQ(r.Body(), "");
  }
  {
    BufferedResponse r(true);
    // For a HEAD with no declared length, the counted 3 bytes become the Content-Length a GET
    // would carry.
    ASSERT_TRUE(r.Write("abc").has_value());
    EXPECT_EQ(frame(r), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
  }
  {
    // 304: no length and no body, even when the handler set one.
    BufferedResponse r(false);
    r.Header().Set("ETag", "\"x\"");
    r.Header().Set("Content-Type", "text/html");
    r.Header().Set("Content-Length", "10");
    r.WriteHeader(304);
    // A 304 refuses body bytes. The framing also drops the handler's Content-Length, and the field
    // name "ETag" goes out as "Etag".
    EXPECT_TRUE(r.Write("x").error().Is(ErrBodyNotAllowed));
    Framing f;
    EXPECT_EQ(frame(r, 1, true, &f), "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nContent-Type: text/html\r\n\r\n");
    EXPECT_FALSE(f.sendBody);
  }
  {
    BufferedResponse r(false);
    r.WriteHeader(204);
    EXPECT_EQ(frame(r), "HTTP/1.1 204 No Content\r\n\r\n");
  }
  {
    BufferedResponse r(false);
    r.WriteHeader(299);
    // A status without a known reason phrase gets the generic "status code 299", and an empty body
    // still declares length 0.
    EXPECT_EQ(frame(r), "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\n\r\n");
  }
}

TEST(Frame, DeclaredLengthAndConnection) {
  {
    // Declared more than written: the client would wait for the rest, so close after.
    BufferedResponse r(false);
    r.Header().Set("Content-Length", "10");
    ASSERT_TRUE(r.Write("12345").has_value());
    // After 5 bytes, 6 more would make 11, which is over the declared 10. That write is refused,
    // and the 5 bytes already written remain.
    EXPECT_TRUE(r.Write("123456").error().Is(ErrContentLength));
    Framing f;
    EXPECT_EQ(frame(r, 1, true, &f), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(f.close);
  }
  {
    BufferedResponse r(false);
    // A Content-Length that does not parse is ignored, and the counted 3 bytes are sent instead.
    r.Header().Set("Content-Length", "ten");
    ASSERT_TRUE(r.Write("abc").has_value());
    EXPECT_EQ(frame(r), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
  }
  {
    BufferedResponse r(false);
    // The handler's "Close" (any case) forces a close. The handler's Transfer-Encoding is dropped
    // in favour of Content-Length.
    r.Header().Set("Connection", "Close");
    r.Header().Set("Transfer-Encoding", "chunked");
    Framing f;
    EXPECT_EQ(frame(r, 1, true, &f), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(f.close);
  }
  {
    BufferedResponse r(false);
    // An HTTP/1.0 client kept alive gets an explicit keep-alive field. An HTTP/1.1 client that
    // must close gets "Connection: close".
    EXPECT_EQ(frame(r, 0, true), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    BufferedResponse c(false);
    EXPECT_EQ(frame(c, 1, false), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

TEST(Frame, HeaderInjectionIsDefused) {
  BufferedResponse r(false);
  // CR and LF each become a blank, so no second field line is formed: "/x  Set-Cookie..." carries
  // two blanks.
  r.Header().Set("Location", "/x\r\nSet-Cookie: evil=1");
  // A name containing a blank is dropped entirely, and so is its value.
  r.Header().Add("Bad Name", "v");
  r.Header().Add("X-Null", std::string("a\0b", 3));
  // A Date set by the handler is kept, and none is generated.
  r.Header().Set("Date", "fixed");
  // A control byte at either end becomes a blank, and blanks at the ends are trimmed.
  r.Header().Add("X-Ends", "\r\n\t value \x7f\n");
  r.Header().Add("X-Blank", " \r\n\t ");
  Framing f;
  frame(r, 1, true, &f);
  // f.head is compared whole; the helper's returned string would lack the handler's fixed Date
  // line. An all-blank value frames as empty.
  EXPECT_EQ(f.head,
            "HTTP/1.1 200 OK\r\nLocation: /x  Set-Cookie: evil=1\r\nX-Null: a b\r\nDate: fixed\r\nX-Ends: value\r\n"
            "X-Blank: \r\nContent-Length: 0\r\n\r\n");
}

// The fields are fixed when the head is written: a handler that asks for them afterwards
// reads what was sent, and its changes go nowhere.
TEST(BufferedResponse, TheHeaderAfterWriteHeaderIsACopyOfWhatWasSent) {
  BufferedResponse r(false);
  r.Header().Set("Content-Type", "text/plain");
  r.Header().Set("X-Kept", "1");
  // WriteHeader fixes the fields. From this point, Header() hands back a copy made on its first
  // call.
  r.WriteHeader(201);
  EXPECT_EQ(r.Header().Get("Content-Type"), "text/plain");
  r.Header().Set("X-Kept", "2");
  r.Header().Set("X-Late", "yes");
  EXPECT_EQ(r.Header().Get("X-Kept"), "2");
  EXPECT_EQ(r.SentHeader().Get("X-Kept"), "1");
  EXPECT_FALSE(r.SentHeader().Has("X-Late"));
  ASSERT_TRUE(r.Write("ok").has_value());
  // The framing uses the fields as they were at WriteHeader, so "X-Late" and the changed "X-Kept"
  // never go out.
  EXPECT_EQ(frame(r), "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-Kept: 1\r\nContent-Length: 2\r\n\r\n");
}

TEST(BufferedResponse, WritesFailOnceTheClientIsGone) {
  BufferedResponse r(false);
  ASSERT_TRUE(r.Write("a").has_value());
  r.MarkClientGone();
  // Bytes written before MarkClientGone stay in the body; only later writes fail.
  EXPECT_TRUE(r.Write("b").error().Is(ErrConnectionClosed));
  EXPECT_EQ(r.Body(), "a");
}

// Shared pieces are sent from their owners' bytes; whatever cannot be (more bytes after
// them, a piece without an owner) is copied, and the body is always the bytes in order.
TEST(BufferedResponse, SharedPiecesAreKeptOrCopiedButAlwaysInOrder) {
  auto page = std::make_shared<const std::string>("<head>[slot]<body>");
  auto nav = std::make_shared<const std::string>("<nav>");
  const std::string_view bytes(*page);
  // The first and last pieces skip "[slot]" in the 18-byte page (6 + 6 bytes), and the nav page
  // fills the gap.
  const SharedBytes spliced[] = {{page, bytes.substr(0, 6)}, {nav, *nav}, {page, bytes.substr(12)}};

  // This baseline already counts the two references held by spliced.
  const long held = page.use_count();
  {
    BufferedResponse kept(false);
    ASSERT_TRUE(kept.WriteShared(spliced).has_value());
    ASSERT_EQ(kept.Pieces().size(), 3U);
    EXPECT_EQ(kept.Pieces()[1].data(), nav->data()) << "sent from the owner's bytes, not a copy";
    EXPECT_EQ(kept.Body(), "<head><nav><body>");
    // The two pieces cut from the page each keep their own owner slot, so the writer adds 2.
    EXPECT_EQ(page.use_count(), held + 2) << "the writer keeps the page alive";
  }
  {
    BufferedResponse thenWrite(false);
    ASSERT_TRUE(thenWrite.WriteShared(spliced).has_value());
    // Writing after shared pieces joins them into the body and releases their owners.
    ASSERT_TRUE(thenWrite.Write("!").has_value());
    EXPECT_EQ(thenWrite.Body(), "<head><nav><body>!");
    EXPECT_EQ(page.use_count(), held) << "joined: the pieces' owners are let go";
  }

  BufferedResponse afterWrite(false);
  ASSERT_TRUE(afterWrite.Write(">").has_value());
  // The pieces are not the first body bytes here, so they are copied after ">".
  ASSERT_TRUE(afterWrite.WriteShared(spliced).has_value());
  EXPECT_EQ(afterWrite.Body(), "><head><nav><body>");

  const std::string local = "local";
  BufferedResponse unowned(false);
  // The piece with no owner cannot be kept, yet the body still follows the pieces' order.
  const SharedBytes mixed[] = {{page, bytes.substr(0, 6)}, {nullptr, local}, {nav, *nav}};
  ASSERT_TRUE(unowned.WriteShared(mixed).has_value());
  EXPECT_EQ(unowned.Body(), "<head>local<nav>");

  BufferedResponse head(true);
  ASSERT_TRUE(head.WriteShared(spliced).has_value());
  // For HEAD, 6 + 5 + 6 = 17 bytes are counted and nothing is kept to send.
  EXPECT_EQ(head.Written(), 17U);
  EXPECT_TRUE(head.Pieces().empty());

  BufferedResponse declared(false);
  declared.Header().Set("Content-Length", "10");
  // The 17 bytes exceed the declared 10, so the whole call is refused.
  EXPECT_TRUE(declared.WriteShared(spliced).error().Is(ErrContentLength));

  BufferedResponse gone(false);
  gone.MarkClientGone();
  EXPECT_TRUE(gone.WriteShared(spliced).error().Is(ErrConnectionClosed));
}

TEST(FailureResponse, ClosesWithPlainText) {
  // The body is the status line's text, "431 Request Header Fields Too Large", which is 35 bytes,
  // and the connection is told to close.
  EXPECT_EQ(FailureResponse(431),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

}  // namespace
}  // namespace tavermoss::base::http::wire
