// The management API client against the firmware stand-in on loopback, and
// its pure encoding and decoding.
#include <gtest/gtest.h>

#include <chrono>

#include "base/log_escape.h"
#include "marking/policy_name.h"
#include "marking/rci.h"
#include "standin_process.h"
#include "test_util.h"

namespace vtrd {
namespace {

using nlohmann::json;
using testutil::LogCapture;

TEST(RCIEncoding, CompactSortedUnescapedWithNewline) {
  // Keys come out in byte order, capitals first: B, a, b. The characters <, > and & stay as they
  // are, while quotes and backslashes get a backslash.
  struct Case {
    // Nested braces of key and value become objects; json::array is spelled out where a list is
    // meant, so that the braces are not read as an object.
    json doc;
    std::string want;
  } cases[] = {
      {{{"system", {{"configuration", {{"save", true}}}}}}, "{\"system\":{\"configuration\":{\"save\":true}}}\n"},
      {json::array({{{"parse", "ip policy a<b&c>"}}}), "[{\"parse\":\"ip policy a<b&c>\"}]\n"},
      {{{"b", 1}, {"a", json::array()}, {"B", "x\"y\\"}}, "{\"B\":\"x\\\"y\\\\\",\"a\":[],\"b\":1}\n"},
      {json::array(), "[]\n"},
  };
  for (const auto& c : cases) {
    auto got = encodeRCIDocument(c.doc);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RCIDecoding, PolicyTableShapes) {
  struct Case {
    std::string body;
    // True when the body as a whole is a JSON object, even if entries in it are dropped:
    // {"A":"ffffaa1"} decodes to an empty table. A null entry counts as a policy, and a mark of
    // the wrong type is not refused at this stage.
    bool ok;
    size_t policies;
  } cases[] = {
      {"{}", true, 0},
      {R"({"A":{"mark":"ffffaa1","x":[1]},"B":null})", true, 2},
      {"[]", false, 0},
      {R"({"A":"ffffaa1"})", true, 0},
      {R"({"A":"ffffaa1","B":{"mark":"ffffaa2"}})", true, 1},
      {R"({"A":{"mark":1}})", true, 1},
      {R"({"A":{)", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto got = decodePolicyTable(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_TRUE(got.error().message().starts_with("rci get policies: parse: ")) << got.error().message();
      // Without a value there is no size to compare, so the case ends here.
      continue;
    }
    EXPECT_EQ(got->size(), c.policies) << c.body;
  }
  auto t = decodePolicyTable(R"({"A":{"mark":"ffffaa1"},"B":null})");
  EXPECT_EQ((*t)["A"]["mark"], "ffffaa1");
  // The null entry became an empty one, so a lookup in it finds no mark and needs no null check.
  EXPECT_TRUE((*t)["B"].empty());
}

TEST(PolicyNames, BlanksAndControlsAreUnsafe) {
  struct Case {
    // In the no-break space case the literal is split before its b, because a hex escape takes in
    // every hex digit that follows it.
    std::string name;
    bool safe;
  } cases[] = {
      {"Policy1", true},      {"a&b<c>", true},           {"\xd0\x9f\xd1\x80", true} /* Cyrillic */,
      {"a b", false},         {"a\tb", false},            {"a\nb", false},
      {"a\x7f", false},       {"\xc2\x85x", false} /* NEL */, {"a\xc2\xa0" "b", false} /* NBSP */,
      {"a\xe2\x80\xa8", false} /* U+2028 */, {"a\xe3\x80\x80", false} /* ideographic space */,
      {"\xff", true} /* broken UTF-8 is sent as U+FFFD */, {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafePolicyName(c.name), c.safe) << c.name;
}

// No message of the log may hold a line end or start like a line of its own.
void expectNoForgedLine(const LogCapture& log) {
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("[FATAL]")) << line;
  }
}

TEST(APITextInLogs, EscapedLikeDNSNames) {
  struct Case {
    const char* name;
    // Escapes are a backslash and three decimal digits: a line feed is \010, DEL is \127, the byte
    // 0xd0 is \208. The backslash itself becomes \092, so a text that already contains \010 cannot
    // be confused with an escaped line feed.
    std::string raw, logged;
  } cases[] = {
      {"plain text stays", "Policy1 ok", "Policy1 ok"},
      {"line feed", "x\n[FATAL] forged", "x\\010[FATAL] forged"},
      {"carriage return", "x\r[FATAL]", "x\\013[FATAL]"},
      {"backslash cannot fake an escape", "a\\010b", "a\\092010b"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\000b\\127"},
      {"bytes above ASCII", "\xd0\x9f", "\\208\\159"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeForLog(c.raw), c.logged) << c.name;
    // Formatting through the wrapper has to give the same text as the direct call.
    EXPECT_EQ(fmt::format("{}", EscapedText{c.raw}), c.logged) << c.name;
  }
}

// An entry whose value is no object is skipped with a warning that names
// it; the other policies stay.
TEST(RCIDecoding, MalformedEntriesAreSkippedWithAWarning) {
  struct Case {
    std::string name, body, warning;
  } cases[] = {
      {"string", R"({"Bad":"ffffaa1","Good":{"mark":"ffffaa2"}})",
       "[WARN] Policy Bad skipped: cannot decode string into its fields"},
      {"number", R"({"Bad":7,"Good":{"mark":"ffffaa2"}})",
       "[WARN] Policy Bad skipped: cannot decode number into its fields"},
      {"array", R"({"Good":{"mark":"ffffaa2"},"Bad":[{"mark":"ffffaa1"}]})",
       "[WARN] Policy Bad skipped: cannot decode array into its fields"},
      {"boolean", R"({"Bad":true,"Good":{"mark":"ffffaa2"},"Empty":null})",
       "[WARN] Policy Bad skipped: cannot decode boolean into its fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the comparison below sees this case's messages alone.
    LogCapture log;
    auto got = decodePolicyTable(c.body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->contains("Bad"));
    EXPECT_EQ((*got)["Good"]["mark"], "ffffaa2");
    // Compares the whole log: exactly one warning, which names the JSON type found. The null entry
    // of the boolean case must not add a second.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.warning});
  }
}

TEST(APITextInLogs, PolicyNameInADecodingWarning) {
  LogCapture log;
  // In the raw string \n is two characters, JSON's own escape; only the decoder turns it into a
  // line feed inside the name. Escaping must therefore happen when the name is logged, not when
  // the body arrives.
  auto got = decodePolicyTable(R"({"x\n[FATAL] forged":"ffffaa1"})");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[WARN] Policy x\\010[FATAL] forged skipped: cannot decode string into its fields"});
  // Here the line feed and the control byte are really in the body and the parse fails. The error
  // text may end up in the log, so it must contain neither.
  auto broken = decodePolicyTable("{\"a\":\n\x01}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().find_first_of("\n\x01"), std::string::npos) << broken.error().message();
}

class RCIStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    // A new server for every test, so the recorded requests start at index 0 and no failure set up
    // earlier is left over.
    standIn_ = std::make_unique<testutil::StandIn>();
    ASSERT_TRUE(standIn_->running());
  }
  testutil::StandIn& standIn() { return *standIn_; }
  std::unique_ptr<testutil::StandIn> standIn_;
};

TEST_F(RCIStandIn, CreateAllPoliciesSendsOneBatchThenSaves) {
  LogCapture log;
  createAllPolicies({"Alpha", "b&<c>"});
  json reqs = standIn().requests();
  // Both names travel in one request and the save is the second. An ASSERT, because the lines
  // below index into the list.
  ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/rci/");
  // The & and < arrive unescaped, so the router sees the name as it was given.
  EXPECT_EQ(reqs[0]["body"], "[{\"parse\":\"ip policy Alpha\"},{\"parse\":\"ip policy b&<c>\"}]\n");
  EXPECT_EQ(reqs[1]["body"], "{\"system\":{\"configuration\":{\"save\":true}}}\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[INFO] Creating policies: [Alpha b&<c>]",
                                                   "[INFO] Policy creation commands executed"}));

  auto table = rciGetPolicies();
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ((*table)["Alpha"]["mark"], "ffffaa1");
  EXPECT_EQ((*table)["b&<c>"]["mark"], "ffffaa2");
  // Index 2, after the batch and the save.
  EXPECT_EQ(standIn().requests()[2]["path"], "/rci/show/ip/policy/");
}

TEST_F(RCIStandIn, UnsafeNamesAreSkippedWithAWarning) {
  LogCapture log;
  // A blank would split the name into two words of the "ip policy" command, so such names are
  // dropped one by one and the rest is still sent.
  createAllPolicies({"ok", "two words", "tab\there"});
  json reqs = standIn().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["body"], "[{\"parse\":\"ip policy ok\"}]\n");
  EXPECT_TRUE(log.contains("[WARN] Skipping policy \"two words\""));
  // The warning shows the tab as the two characters \t, within quotes.
  EXPECT_TRUE(log.contains("[WARN] Skipping policy \"tab\\there\""));
  EXPECT_TRUE(log.contains("[INFO] Creating policies: [ok]"));
}

TEST_F(RCIStandIn, EmptyListSendsNothing) {
  LogCapture log;
  createAllPolicies({});
  // Not even the save is posted when there is nothing to create.
  EXPECT_EQ(standIn().requests().size(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO] No policies to create"});
}

TEST_F(RCIStandIn, FailedBatchIsLoggedAndTheSaveStillPosted) {
  // The one failure is used up by the batch, so the save that follows is answered normally.
  standIn().post("fail", {{"count", 1}, {"status", 500}});
  LogCapture log;
  createAllPolicies({"A"});
  EXPECT_TRUE(log.contains("[WARN] Failed to create policies via RCI: rci post: status 500: internal error"))
      << log.text();
  // A failed creation stays a warning, and the closing message is logged all the same; it is no
  // proof that the policies exist.
  EXPECT_FALSE(log.contains("[ERROR]"));
  EXPECT_TRUE(log.contains("[INFO] Policy creation commands executed"));
  EXPECT_EQ(standIn().requests().size(), 2u);
}

TEST_F(RCIStandIn, ExecuteEmptyBatchPostsEmptyArray) {
  ASSERT_TRUE(executeRCICommands({}));
  // An empty list is still posted; leaving out the request is the decision of createAllPolicies,
  // not of this call.
  EXPECT_EQ(standIn().requests()[0]["body"], "[]\n");
}

TEST_F(RCIStandIn, StatusErrorsOfGetAndPost) {
  // Two failures, one for the GET and one for the POST below; the last GET then succeeds. The GET
  // error gives only the status, the POST error adds the answer's body.
  standIn().post("fail", {{"count", 2}, {"status", 500}});
  auto got = rciGet("/show/ip/policy/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rci get /show/ip/policy/: status 500");
  auto posted = rciPost(json::array());
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message(), "rci post: status 500: internal error");
  EXPECT_TRUE(rciGet("/show/ip/policy/"));
}

TEST_F(RCIStandIn, ErrorBodyCannotForgeALogLine) {
  // The body is quoted in the POST error and so reaches the log; its line ends have to come out as
  // \010 and \013, those at the very end included.
  standIn().post("fail", {{"count", 1}, {"status", 500}, {"body", "no\n[FATAL] Router is gone\r\n"}});
  LogCapture log;
  createAllPolicies({"A"});
  EXPECT_TRUE(log.contains(
      "[WARN] Failed to create policies via RCI: rci post: status 500: no\\010[FATAL] Router is gone\\013\\010"));
  expectNoForgedLine(log);
}

TEST_F(RCIStandIn, PolicyTableDecodingErrorsAreWrapped) {
  // Valid JSON that is not an object, like the string after it: both are errors, while {} is a
  // valid table without policies.
  standIn().post("raw", {{"body", "[1,2]"}});
  auto table = rciGetPolicies();
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().message().starts_with("rci get policies: parse: ")) << table.error().message();
  standIn().post("raw", {{"body", "\"A\""}});
  EXPECT_FALSE(rciGetPolicies());
  standIn().post("raw", {{"body", "{}"}});
  auto empty = rciGetPolicies();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The firmware lists one policy malformed: the others are still served.
TEST_F(RCIStandIn, AMalformedPolicyLeavesTheOthersServed) {
  standIn().post("raw", {{"body", R"({"A":{"mark":"ffffaa1"},"Broken":"ffffaa2","C":{"mark":"ffffaa3"}})"}});
  LogCapture log;
  auto table = rciGetPolicies();
  ASSERT_TRUE(table) << table.error().message();
  // Broken is left out of the table instead of being kept as an empty entry.
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)["A"]["mark"], "ffffaa1");
  EXPECT_EQ((*table)["C"]["mark"], "ffffaa3");
  EXPECT_TRUE(log.contains("[WARN] Policy Broken skipped: cannot decode string into its fields")) << log.text();
}

TEST_F(RCIStandIn, BodyIsCutAtOneMiB) {
  standIn().post("oversize", {{"bytes", 3 << 20}});
  auto got = rciGet("/show/ip/policy/");
  ASSERT_TRUE(got) << got.error().message();
  // The server offers 3 << 20 = 3145728 bytes and 1048576 are kept. The cut is no error for
  // rciGet; it shows only in rciGetPolicies, where the shortened JSON no longer parses.
  EXPECT_EQ(got->size(), size_t{1} << 20);
  auto table = rciGetPolicies();
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().message().starts_with("rci get policies: parse: "));
  standIn().post("reset");
  EXPECT_TRUE(rciGetPolicies()) << "the client recovers after a cut body";
}

// The deadline is a bound for correctness (no hang), not a speed goal.
TEST_F(RCIStandIn, StalledServerFailsAtTheDeadline) {
  // The 30 s stall is far longer than the client's 10 s, so the client has to give up by itself.
  standIn().post("stall", {{"count", 1}, {"seconds", 30}, {"stage", "headers"}});
  auto start = std::chrono::steady_clock::now();
  auto got = rciGet("/show/ip/policy/");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rci get /show/ip/policy/: timeout: no complete answer within 10s");
  // The lower bound shows that the call waited for its deadline and did not fail at once for
  // another reason; the upper one, half the stall, that it did not wait for the server.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(rciGet("/show/ip/policy/")) << "the next exchange works again";
}

TEST_F(RCIStandIn, BodyTricklingPastTheDeadlineFailsAsARead) {
  // Now the headers arrive and the body stalls. The message has "read:" in it, which tells this
  // case from a server that never answered.
  standIn().post("stall", {{"count", 1}, {"seconds", 30}, {"stage", "body"}});
  auto start = std::chrono::steady_clock::now();
  auto got = rciPost(json::array());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rci post: read: timeout: no complete answer within 10s");
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(RCINoServer, RefusedConnectionIsAnExchangeError) {
  // A plain TEST without the fixture, so no server is started and the connection is refused.
  // Outside the namespace something else might listen on port 79.
  if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
  auto got = rciGet("/show/ip/policy/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rci get /show/ip/policy/: connection to 127.0.0.1:79 failed");
  auto posted = rciPost(json::array());
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message(), "rci post: connection to 127.0.0.1:79 failed");
}

}  // namespace
}  // namespace vtrd
