// The version text: release version, source revision and build time, fixed at build time.
#pragma once

#include <string>
#include <string_view>

namespace tavermoss::version {

// The release version, changed by hand for each release.
inline constexpr std::string_view Release = "v0.1.0-preview.36";
// 40 lower-case hexadecimal characters (all zeros when built outside a git checkout).
extern const char* const Revision;
// RFC 3339 in UTC.
extern const char* const BuildTime;

// "<release> (commit <revision>, built <time>)".
std::string String();
// What `tavermoss -version` prints: "tavermoss " + String().
std::string Line();

}  // namespace tavermoss::version
