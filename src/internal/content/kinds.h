// The four content kinds of the site, their metadata schema identifiers, the fixed slugs of
// the policy pages, the accents of project pages and the text patterns shared by every
// layer that names content (slugs, topics, identifiers).
//
// Everything here is a constant or a pure function, safe on any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tavermoss::content {

inline constexpr std::string_view KindNews = "news";
inline constexpr std::string_view KindWriting = "writing";
inline constexpr std::string_view KindProject = "project";
inline constexpr std::string_view KindPolicy = "policy";

// The schema identifier each metadata document carries in its "schema" member.
inline constexpr std::string_view NewsSchema = "ferrolin.news.v1";
inline constexpr std::string_view WritingSchema = "ferrolin.writing.v1";
inline constexpr std::string_view ProjectSchema = "ferrolin.project.v1";
inline constexpr std::string_view PolicySchema = "ferrolin.policy.v1";

// The longest slug, title and summary of a content item, in bytes.
inline constexpr std::size_t kMaxSlugBytes = 100;
inline constexpr std::size_t kMaxTitleBytes = 160;
inline constexpr std::size_t kMaxSummaryBytes = 500;

// True when kind is one of the four kinds.
bool ValidKind(std::string_view kind);

// The first segment of the public address of a kind's items: "projects" for project,
// "policies" for policy, the kind itself for news and writing.
std::string_view PathSegment(std::string_view kind);

// True when s is one or more groups of lower-case ASCII letters and digits joined by single
// hyphens ("^[a-z0-9]+(?:-[a-z0-9]+)*$"): no leading, trailing or doubled hyphen. Lengths
// are the caller's rule (slugs 1 to 100 bytes, topics up to 40, import keys up to 80).
bool MatchesSlugPattern(std::string_view s);

// True when s is a slug of a content item: 1 to 100 bytes matching the slug pattern.
bool ValidSlug(std::string_view s);

// True when s is the title of a revision: 1 to 160 bytes and no control character (a byte
// below 0x20, or DEL) but tab. A title is written into the page's <title> and into the
// Atom feed, and XML has no place for the others, so one title would read differently in
// the two.
bool ValidTitle(std::string_view s);

// True when s is the summary of a revision: at most 500 bytes (empty allowed) and no
// control character but tab and line feed; a summary may run over several lines.
bool ValidSummary(std::string_view s);

// True when s is a stored identifier: 8 to 128 ASCII letters, digits, "_" and "-".
bool ValidIdentifier(std::string_view s);

// The fixed slug of a policy kind: "terms" -> "terms", "refund" -> "refunds", "privacy",
// "shipping", "cancellation", "subscription" -> "subscriptions". Matching is exact and
// case-sensitive; any other text (the slug itself included) gives "". A policy kind is
// valid exactly when its slug is non-empty.
std::string_view PolicySlug(std::string_view kind);

// The accent words of project pages and cards. Each names a colour modifier class of the
// page chrome ("project-card--oskel", "action--web"), so the set is closed; "" is not one.
inline constexpr std::array<std::string_view, 8> kProjectAccents = {
    "default", "vkq", "ysmer", "vigilmoor", "gantrel", "oskel", "brasket", "web",
};

// Package-internal: whether accent is one of kProjectAccents.
bool validProjectAccent(std::string_view accent);

// Package-internal: the address of a project action. A link on this site ("/projects/"; a
// path that begins with "/" but not "//") or an https address with a host; no user
// information; at most 2048 bytes without NUL, CR, LF or backslash; and written exactly as
// the URL model writes it back, so a stored address never changes on a round trip.
bool validProjectURL(std::string_view text);

// Package-internal: the canonical address of an essay that a writing item mirrors: https
// with a host, no user information, no fragment, at most 2048 bytes without NUL, CR, LF or
// backslash, written exactly as the URL model writes it back.
bool validWritingCanonical(std::string_view text);

}  // namespace tavermoss::content
