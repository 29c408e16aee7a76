/*
 * Parses one mailbox by recursive descent over a string_view cursor s_, which each consume step
 * advances past what it accepted. parseSingle calls parseAddress. That first tries a bare
 * addr-spec; because consumeAddrSpec rewinds the cursor on failure, it can then fall back, from
 * the same position, to a display-name phrase followed by an angle-addr. parseSingle then lets
 * only blanks and comments remain. Characters are read as UTF-8 runes through text::DecodeRune,
 * and every code point from 0x80 up counts as visible, so non-ASCII passes in atoms, quoted
 * strings and comments.
 */
#include "base/mail/mail.h"

#include "base/netip/netip.h"
#include "base/text/text.h"

#include <utility>
#include <vector>

namespace tavermoss::base::mail {
namespace {

// Visible characters, with every non-ASCII code point counted as visible.
bool isVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
// Only space and tab: a CR or LF is never blank, so folded input fails.
bool isWSP(char32_t r) { return r == ' ' || r == '\t'; }
bool isQtext(char32_t r) { return r != '\\' && r != '"' && isVchar(r); }
bool isDtext(char32_t r) { return r != '[' && r != ']' && r != '\\' && isVchar(r); }

// The dot flag decides whether '.' is allowed; the other listed specials never are.
bool isAtext(char32_t r, bool dot) {
  switch (r) {
    case '.': return dot;
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"': return false;
    default: return isVchar(r);
  }
}

// A rune as a single-quoted literal for messages.
std::string quoteRune(char32_t r) {
  std::string utf8;
  text::AppendRune(utf8, r);
  std::string q = text::Quote(utf8);
  // The first and last characters of the quoted text are overwritten with apostrophes.
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Mailbox> parseSingle() {
    auto box = parseAddress();
    if (!box) return box.error();
    if (!skipCFWS()) return NewError("mail: misformatted parenthetical comment");
    if (!s_.empty()) return NewError("mail: expected single address, got " + text::Quote(s_));
    return box;
  }

 private:
  Result<Mailbox> parseAddress() {
    skipSpace();
    if (s_.empty()) return NewError("mail: no address");

    // A bare addr-spec is the narrower form, so it is tried first.
    if (auto spec = consumeAddrSpec()) {
      Mailbox box;
      box.address = std::move(*spec);
      skipSpace();
      // Only a comment right after the address, blanks aside, becomes the name; parseSingle skips
      // any later ones.
      if (!s_.empty() && s_.front() == '(') {
        auto name = consumeDisplayNameComment();
        if (!name) return name.error();
        box.name = std::move(*name);
      }
      return box;
    }

    Mailbox box;
    // An input that opens with '<' has no display name.
    if (s_.front() != '<') {
      auto phrase = consumePhrase();
      if (!phrase) return phrase.error();
      box.name = std::move(*phrase);
    }
    skipSpace();
    // A colon after the phrase marks group syntax.
    if (consume(':')) return NewError("mail: group is not a single address");
    if (!consume('<')) {
      bool atext = true;
      std::string_view rest = box.name;
      // Checks whether the joined phrase is made only of atext with dots. Words are joined by a
      // blank, which is not atext, so "jo.doe" counts and "Jo Doe" does not.
      while (!rest.empty()) {
        auto r = text::DecodeRune(rest);
        if (!isAtext(r.cp, true)) {
          atext = false;
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(r.size));
      }
      // "jo.doe" probably missed its "@domain"; "Jo Doe" its "<address>".
      if (atext) return NewError("mail: missing '@' or angle-addr");
      return NewError("mail: no angle-addr");
    }
    auto spec = consumeAddrSpec();
    if (!spec) return spec.error();
    // addrSpec skips blanks before the local part and after '@' but not at its end, so "<jo@x >"
    // gives this error.
    if (!consume('>')) return NewError("mail: unclosed angle-addr");
    box.address = std::move(*spec);
    return box;
  }

  // local-part "@" domain; on failure the input is left where it was.
  Result<std::string> consumeAddrSpec() {
    std::string_view orig = s_;
    auto r = addrSpec();
    // The rewind lets parseAddress read the same text again as a phrase.
    if (!r) s_ = orig;
    return r;
  }

  Result<std::string> addrSpec() {
    skipSpace();
    if (s_.empty()) return NewError("mail: no addr-spec");
    std::string local;
    if (s_.front() == '"') {
      // A quoted local part that is empty or malformed is reported as empty.
      auto q = consumeQuotedString();
      if (!q || q->empty()) return NewError("mail: empty quoted string in addr-spec");
      local = std::move(*q);
    } else {
      // Strict dot-atom: "jo..doe@x" fails on the double dot.
      auto a = consumeAtom(true, false);
      if (!a) return a.error();
      local = std::move(*a);
    }
    // The atom stops at a blank, so "jo @x" fails here.
    if (!consume('@')) return NewError("mail: missing @ in addr-spec");
    skipSpace();
    if (s_.empty()) return NewError("mail: no domain in addr-spec");
    std::string domain;
    if (s_.front() == '[') {
      auto d = consumeDomainLiteral();
      if (!d) return d.error();
      domain = std::move(*d);
    } else {
      auto d = consumeAtom(true, false);
      if (!d) return d.error();
      domain = std::move(*d);
    }
    return local + "@" + domain;
  }

  // One or more words (atoms, with dots allowed, or quoted strings) joined by one blank;
  // comments may follow each word.
  Result<std::string> consumePhrase() {
    std::vector<std::string> words;
    Error err;
    bool failed = false;
    for (;;) {
      // Comments are skipped only after a word, so a phrase that opens with '(' fails as a missing
      // word.
      if (!words.empty() && !skipCFWS()) return NewError("mail: misformatted parenthetical comment");
      skipSpace();
      if (s_.empty()) break;
      // Permissive atoms accept names such as "Jo.Doe." that a local part would refuse.
      Result<std::string> word = s_.front() == '"' ? consumeQuotedString() : consumeAtom(true, true);
      // This is also how a phrase normally ends: '<' is not atext, so the atom fails and the words
      // read so far are returned, leaving '<' for parseAddress.
      if (!word) {
        err = word.error();
        failed = true;
        break;
      }
      words.push_back(std::move(*word));
    }
    if (failed && words.empty()) return NewError("mail: missing word in phrase: " + err.Message());
    std::string phrase;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) phrase += ' ';
      phrase += words[i];
    }
    return phrase;
  }

  Result<std::string> consumeQuotedString() {
    // Scans by index without moving s_, so on any error the cursor stays at the opening quote.
    std::size_t i = 1;  // past the opening quote
    std::string out;
    bool escaped = false;
    for (;;) {
      auto r = text::DecodeRune(s_.substr(i));
      if (r.size == 0) return NewError("mail: unclosed quoted-string");
      if (!r.valid && r.size == 1) return NewError("mail: invalid utf-8 in quoted-string: " + text::Quote(s_));
      if (escaped) {
        // After a backslash any visible rune or blank is kept as it is: \" gives a quote in the
        // result.
        if (!isVchar(r.cp) && !isWSP(r.cp)) return NewError("mail: bad character in quoted-string: " + quoteRune(r.cp));
        text::AppendRune(out, r.cp);
        escaped = false;
      } else if (isQtext(r.cp) || isWSP(r.cp)) {
        text::AppendRune(out, r.cp);
      } else if (r.cp == '"') {
        break;
      } else if (r.cp == '\\') {
        escaped = true;
      } else {
        return NewError("mail: bad character in quoted-string: " + quoteRune(r.cp));
      }
      i += static_cast<std::size_t>(r.size);
    }
    // i indexes the closing quote; i + 1 consumes it as well.
    s_.remove_prefix(i + 1);
    return out;
  }

  // An atom, or with dot a dot-atom. Unless permissive, a dot may not lead, trail or double.
  Result<std::string> consumeAtom(bool dot, bool permissive) {
    std::size_t i = 0;
    for (;;) {
      auto r = text::DecodeRune(s_.substr(i));
      if (!r.valid && r.size == 1) return NewError("mail: invalid utf-8 in address: " + text::Quote(s_));
      if (r.size == 0 || !isAtext(r.cp, dot)) break;
      i += static_cast<std::size_t>(r.size);
    }
    if (i == 0) return NewError("mail: invalid string");
    std::string_view atom = s_.substr(0, i);
    s_.remove_prefix(i);
    if (!permissive) {
      // These checks run after s_ has moved past the atom, so a failing atom is already consumed;
      // consumeAddrSpec restores the cursor.
      if (atom.starts_with('.')) return NewError("mail: leading dot in atom");
      if (atom.find("..") != std::string_view::npos) return NewError("mail: double dot in atom");
      if (atom.ends_with('.')) return NewError("mail: trailing dot in atom");
    }
    return std::string(atom);
  }

  // "[" IP address "]": an IPv4 address, or "IPv6:" and an IP address.
  Result<std::string> consumeDomainLiteral() {
    if (!consume('[')) return NewError("mail: missing \"[\" in domain-literal");
    std::string dtext;
    for (;;) {
      if (s_.empty()) return NewError("mail: unclosed domain-literal");
      if (s_.front() == ']') break;
      auto r = text::DecodeRune(s_);
      if (!r.valid && r.size == 1) return NewError("mail: invalid utf-8 in domain-literal: " + text::Quote(s_));
      if (!isDtext(r.cp)) return NewError("mail: bad character in domain-literal: " + quoteRune(r.cp));
      dtext += s_.substr(0, static_cast<std::size_t>(r.size));
      s_.remove_prefix(static_cast<std::size_t>(r.size));
    }
    consume(']');
    std::string_view literal = dtext;
    // The prefix must match exactly; any other spelling takes the branch below.
    if (literal.starts_with("IPv6:")) {
      auto addr = netip::ParseAddr(literal.substr(5));
      // After the prefix any address ParseAddr accepts passes, unless it has a zone.
      if (!addr || !addr->Zone().empty()) {
        return NewError("mail: invalid IPv6 address in domain-literal: " + text::Quote(dtext));
      }
    } else {
      auto addr = netip::ParseAddr(literal);
      // Without the prefix, only addresses for which Is4 or Is4In6 holds pass, and never one with
      // a zone.
      if (!addr || !addr->Zone().empty() || !(addr->Is4() || addr->Is4In6())) {
        return NewError("mail: invalid IP address in domain-literal: " + text::Quote(dtext));
      }
    }
    // Rebuilt from the text as typed, inside brackets.
    return "[" + dtext + "]";
  }

  // A comment after a bare address, its words joined by one blank, used as the name.
  Result<std::string> consumeDisplayNameComment() {
    // Skips the '(' that parseAddress has already seen.
    consume('(');
    std::string comment;
    if (!consumeComment(comment)) return NewError("mail: misformatted parenthetical comment");
    std::string name;
    std::size_t i = 0;
    // Collapses runs of blanks and drops blanks at both ends: "( Jo   Doe )" gives "Jo Doe".
    while (i < comment.size()) {
      while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
      std::size_t start = i;
      while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
      if (i > start) {
        if (!name.empty()) name += ' ';
        name.append(comment, start, i - start);
      }
    }
    return name;
  }

  bool consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  void skipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
  }

  // Blanks and comments; false when a comment is not closed.
  bool skipCFWS() {
    skipSpace();
    while (consume('(')) {
      std::string ignored;
      if (!consumeComment(ignored)) return false;
      skipSpace();
    }
    return true;
  }

  // The rest of a comment whose "(" has been consumed, nested comments included; a
  // backslash takes the next byte literally. False when the input ends first.
  bool consumeComment(std::string& comment) {
    int depth = 1;
    while (!s_.empty() && depth > 0) {
      // The backslash is dropped and the byte after it is kept without changing depth, so "(a\)b)"
      // gives "a)b"; a backslash at the very end is kept, and the input then ends unclosed.
      if (s_.front() == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
      } else if (s_.front() == '(') {
        ++depth;
      } else if (s_.front() == ')') {
        --depth;
      }
      // Inner parentheses are kept and only the outermost closing one is dropped: "(a (b))" gives
      // "a (b)".
      if (depth > 0) comment += s_.front();
      s_.remove_prefix(1);
    }
    return depth == 0;
  }

  std::string_view s_;
};

}  // namespace

Result<Mailbox> ParseAddress(std::string_view text) { return Parser(text).parseSingle(); }

bool IsBareAddress(std::string_view text) {
  auto box = ParseAddress(text);
  // Compared with the raw text, so a trailing blank, quotes or a name all make the result false
  // even when the address is valid.
  return box && box->address == text;
}

}  // namespace tavermoss::base::mail
