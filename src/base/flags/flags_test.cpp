/*
 * Exercises FlagSet against the grammar its header lays out. A Fixture defines one flag of every
 * kind: some are bound to member variables and others are owned by the set. Table tests run Parse
 * on a fresh Fixture per case and check the resulting values and Args(), or the exact error text.
 * Further tests cover ErrHelp, values kept before a failure, Visit, VisitAll and Lookup, ParseBool
 * and ParseInt64 on their own, and the abort on a bad definition.
 */
#include "base/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::base::flags {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A set shaped like the server's and the sub-commands': text, switches, a number and a
// duration, each with a default.
struct Fixture {
  // set must stay the first member, because members are built in declaration order and the
  // initializers of apply and count call into it.
  FlagSet set{"tavermoss"};
  std::string listen;
  bool version = false;
  bool* apply = set.Bool("apply", false, "commit imports");
  std::int64_t* count = set.Int64("count", 7, "a number");
  // Value-initialized here; DurationVar in the constructor overwrites it with the 10s default.
  std::chrono::nanoseconds timeout{};

  Fixture() {
    set.StringVar(&listen, "listen", "127.0.0.1:8090", "loopback listen address");
    set.BoolVar(&version, "version", false, "print version and exit");
    set.DurationVar(&timeout, "shutdown-timeout", 10s, "graceful shutdown deadline");
  }
};

TEST(FlagSet, DefaultsBeforeAnyArgument) {
  Fixture f;
  // Parsing no arguments at all still marks the set parsed and leaves every default in place.
  ASSERT_TRUE(f.set.Parse(std::vector<std::string>{}));
  EXPECT_EQ(f.listen, "127.0.0.1:8090");
  EXPECT_FALSE(f.version);
  EXPECT_FALSE(*f.apply);
  EXPECT_EQ(*f.count, 7);
  EXPECT_EQ(f.timeout, 10s);
  EXPECT_TRUE(f.set.Args().empty());
  EXPECT_TRUE(f.set.Parsed());
}

struct GrammarCase {
  std::vector<std::string> args;
  std::string listen;
  bool version;
  bool apply;
  std::vector<std::string> rest;
};

// Each row lists the arguments, the expected listen, version and apply values, and the arguments
// left over.
TEST(FlagSet, Grammar) {
  const std::string def = "127.0.0.1:8090";
  const GrammarCase cases[] = {
      {{"-listen", "127.0.0.1:1"}, "127.0.0.1:1", false, false, {}},
      {{"--listen", "127.0.0.1:1"}, "127.0.0.1:1", false, false, {}},
      {{"-listen=127.0.0.1:1"}, "127.0.0.1:1", false, false, {}},
      {{"--listen=a=b"}, "a=b", false, false, {}},
      {{"-listen="}, "", false, false, {}},
      // The next argument is the value even when it looks like a flag.
      {{"-listen", "-version"}, "-version", false, false, {}},
      {{"-listen", "a", "-listen", "b"}, "b", false, false, {}},
      {{"-version"}, def, true, false, {}},
      {{"--version"}, def, true, false, {}},
      {{"-version=false"}, def, false, false, {}},
      {{"-version=true", "-version=0"}, def, false, false, {}},
      {{"-version=T", "-apply=1"}, def, true, true, {}},
      {{"-version=FALSE"}, def, false, false, {}},
      // A switch never takes the next argument.
      {{"-apply", "false"}, def, false, true, {"false"}},
      // Parsing stops at the first argument that is not a flag.
      {{"extra"}, def, false, false, {"extra"}},
      {{"extra", "-version"}, def, false, false, {"extra", "-version"}},
      {{"-version", "extra", "-apply"}, def, true, false, {"extra", "-apply"}},
      {{"-", "-version"}, def, false, false, {"-", "-version"}},
      {{""}, def, false, false, {""}},
      // "--" ends the flags and is dropped.
      {{"--", "-version"}, def, false, false, {"-version"}},
      {{"-apply", "--", "--", "x"}, def, false, true, {"--", "x"}},
      {{"-listen", "--", "-version"}, "--", true, false, {}},
  };
  // Each case gets a new Fixture, so no value carries over from a previous case.
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.set.Parse(c.args);
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().Message();
    EXPECT_EQ(f.listen, c.listen) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.version, c.version) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.apply, c.apply) << ::testing::PrintToString(c.args);
    EXPECT_THAT(f.set.Args(), ElementsAreArray(c.rest)) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSet, TypedValues) {
  Fixture f;
  // "1m30s" goes through the duration parser to 90s; "-count=-0x1F" loses its sign, reads hex 1F
  // as 31 and is negated to -31.
  ASSERT_TRUE(f.set.Parse(std::vector<std::string>{"-shutdown-timeout", "1m30s", "-count=-0x1F"}));
  EXPECT_EQ(f.timeout, 90s);
  EXPECT_EQ(*f.count, -31);
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(FlagSet, ErrorsUseTheUsualTexts) {
  const ErrorCase cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"----"}, "bad flag syntax: ----"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Listen", "x"}, "flag provided but not defined: -Listen"},
      {{"-version", "-nope", "-apply"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-version", "--listen"}, "flag needs an argument: -listen"},
      {{"-version=yes"}, R"(invalid boolean value "yes" for -version: parse error)"},
      {{"-version="}, R"(invalid boolean value "" for -version: parse error)"},
      {{"-apply= true"}, R"(invalid boolean value " true" for -apply: parse error)"},
      {{"-shutdown-timeout", "10"}, R"(invalid value "10" for flag -shutdown-timeout: parse error)"},
      {{"-shutdown-timeout=1d"}, R"(invalid value "1d" for flag -shutdown-timeout: parse error)"},
      {{"-count=abc"}, R"(invalid value "abc" for flag -count: parse error)"},
      {{"-count", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -count: value out of range)"},
      {{"-count", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -count: value out of range)"},
      // Values are quoted the way Go's %q does it.
      {{"-count=\n\xff\xC3\xA9\""}, "invalid value \"\\n\\xff\xC3\xA9\\\"\" for flag -count: parse error"},
  };
  // None of these failures is a help request, not even the undefined names.
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.set.Parse(c.args);
    ASSERT_FALSE(r) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().Message(), c.message) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(r.error().Is(ErrHelp));
  }
}

TEST(FlagSet, HelpRequestIsItsOwnError) {
  // -help=1 and -h=x still count as help requests, because the value is dropped once the name
  // proves undefined.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1", "-h=x"}) {
    Fixture f;
    // The -version before the help request is applied first; parsing stops at the help flag, so
    // -apply is never read.
    auto r = f.set.Parse(std::vector<std::string>{"-version", arg, "-apply"});
    ASSERT_FALSE(r) << arg;
    EXPECT_TRUE(r.error().Is(ErrHelp)) << arg;
    EXPECT_EQ(r.error().Message(), "flag: help requested");
  }
  // A set that defines -h itself gets its flag.
  FlagSet set("tavermoss admin x");
  // This set defines -h itself, so -h sets the switch, while -help, which is still undefined, asks
  // for help.
  bool* h = set.Bool("h", false, "host mode");
  ASSERT_TRUE(set.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(*h);
  // The same set is parsed a second time, and -help is looked up against the same defined names.
  auto r = set.Parse(std::vector<std::string>{"-help"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHelp));
}

TEST(FlagSet, FlagsBeforeAFailureKeepTheirValues) {
  Fixture f;
  // -version and -listen x are applied, then -nope fails and stops parsing before rest.
  auto r = f.set.Parse(std::vector<std::string>{"-version", "-listen", "x", "-nope", "rest"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.version);
  EXPECT_EQ(f.listen, "x");
}

TEST(FlagSet, VisitSeesOnlyWhatWasGivenInNameOrder) {
  Fixture f;
  // -listen is given twice and Visit reports it once, with the last value b; -apply=false counts
  // as given even though it equals the default.
  ASSERT_TRUE(f.set.Parse(std::vector<std::string>{"-version", "-listen", "a", "-listen=b", "-apply=false"}));
  std::vector<std::string> given;
  f.set.Visit([&](const Flag& flag) { given.push_back(flag.Name() + "=" + flag.Value()); });
  EXPECT_THAT(given, ElementsAre("apply=false", "listen=b", "version=true"));

  std::vector<std::string> all;
  // VisitAll also covers flags that were never given, and shows each default in command-line form,
  // such as the duration as "10s" and count as "7".
  f.set.VisitAll([&](const Flag& flag) { all.push_back(flag.Name() + ":" + flag.DefValue()); });
  EXPECT_THAT(all,
              ElementsAre("apply:false", "count:7", "listen:127.0.0.1:8090", "shutdown-timeout:10s", "version:false"));

  const Flag* timeout = f.set.Lookup("shutdown-timeout");
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->Type(), Kind::Duration);
  EXPECT_EQ(timeout->Usage(), "graceful shutdown deadline");
  // Value reads through the bound variable, which still holds the default here.
  EXPECT_EQ(timeout->Value(), "10s");
  EXPECT_EQ(f.set.Lookup("nope"), nullptr);
}

TEST(ParseBool, SwitchSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t).value(), true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(t).value(), false) << t;
  // Empty text and padded spellings fail like any other unknown word.
  for (const char* t : {"", "yes", "no", "tRUE", "2", " true", "true "}) EXPECT_FALSE(ParseBool(t)) << t;
}

TEST(ParseInt64, BasesSignsAndSeparators) {
  // "017" and "0_7" are octal through the leading 0 (1*8+7 = 15, and 7); "0x_1f" allows an
  // underscore right after the prefix.
  const std::pair<const char*, std::int64_t> ok[] = {
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {"017", 15},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1f", 31},
      {"0X1F", 31},
      {"0b101", 5},
      {"-0b101", -5},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& [in, want] : ok) {
    auto got = ParseInt64(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // "0x" fails because a prefix needs a digit after it, so the 0 is read as octal and x is no
  // digit; "08" fails on 8, which is not an octal digit.
  const std::pair<const char*, const char*> bad[] = {
      {"", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {"0x", "parse error"},
      {"08", "parse error"},
      {"0b2", "parse error"},
      {"1_", "parse error"},
      {"_1", "parse error"},
      {"1__0", "parse error"},
      {"0x_", "parse error"},
      {"1e3", "parse error"},
      {" 1", "parse error"},
      {"1.0", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x10000000000000000", "value out of range"},
      // Overflow is reported before later bad characters are seen.
      {"99999999999999999999x", "value out of range"},
  };
  for (const auto& [in, message] : bad) {
    auto got = ParseInt64(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(), message) << in;
  }
}

// EXPECT_DEATH matches the message that fault writes to stderr before aborting.
TEST(FlagSetDeathTest, DefiningANameTwiceIsAProgrammingFault) {
  EXPECT_DEATH(
      {
        FlagSet set("tavermoss");
        set.String("listen", "", "");
        set.Bool("listen", false, "");
      },
      "flag redefined: listen");
  // A flag named "-listen" could never be matched: on the command line "---listen" is bad syntax,
  // and "--listen" names "listen".
  EXPECT_DEATH(
      {
        FlagSet set("tavermoss");
        set.String("-listen", "", "");
      },
      "begins with -");
}

}  // namespace
}  // namespace tavermoss::base::flags
