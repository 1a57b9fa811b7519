// Matching of DNS answers and the set additions they yield.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/test_util.h"
#include "base/log.h"
#include "dns_builder.h"
#include "additions_view.h"
#include "dns/answer_processor.h"

namespace vtrd {
namespace {

using testutil::Bytes;
using testutil::DnsMessage;
using testutil::Answered;
using testutil::Call;

// Sends packets built in memory through AnswerProcessor and compares what it appends to
// AnswerAdditions. A Harness keeps one processor together with the watched names, counters,
// scratch space and output that it works on; run() feeds it an IP packet and calls() shows the
// output as a list of set additions. Some tests call matchDomain directly, to check the choice
// among watched names without a packet. Output and counters add up over the life of a Harness, so
// independent cases each get a new one.
struct Harness {
  // `order` ranks the set names from best to worst. A set that is missing from it ranks after
  // those listed.
  explicit Harness(TargetMap d, std::vector<std::string> order = {"A", "B"})
      : domains(std::move(d)), processor(domains, order, counters) {}
  bool run(const Bytes& packet) { return processor.processDNSPacket(packet, scratch, out); }
  std::vector<Call> calls() const { return testutil::calls(out); }

  // Members are initialized in the order they are declared. The processor's constructor is given
  // domains and counters, so both must stay above it.
  TargetMap domains;
  AnswerCounters counters;
  AnswerScratch scratch;
  AnswerAdditions out;  // what every packet run so far added
  AnswerProcessor processor;
};

TEST(MatchDomain, PriorityAndSpecificity) {
  struct Case {
    const char* name;
    TargetMap domains;
    std::string query;
    std::string want;
  };
  // Rank decides first and closeness second. With site.example in A and shop.site.example in B, a
  // query for the latter gives A, although B is the exact match. The nearer name wins only between
  // equal ranks: C, D, X and Y are all absent from the order A, B, so they tie with each other.
  const std::vector<Case> cases = {
      {"exact beats parent of worse priority",
       {{"site.example", {"B", true}}, {"shop.site.example", {"A", true}}}, "shop.site.example", "A"},
      {"parent of better priority beats exact",
       {{"site.example", {"A", true}}, {"shop.site.example", {"B", true}}}, "shop.site.example", "A"},
      {"nearer parent wins among equal priorities",
       {{"site.example", {"C", true}}, {"cdn.site.example", {"D", true}}}, "img.cdn.site.example", "D"},
      {"equal priority: exact beats parents",
       {{"site.example", {"X", true}}, {"img.site.example", {"Y", true}}}, "img.site.example", "Y"},
      {"exact match ignores matchSubs", {{"site.example", {"A", false}}}, "site.example", "A"},
      {"matchSubs false covers no subdomain", {{"site.example", {"A", false}}}, "a.site.example", ""},
      {"unlisted set ranks after listed", {{"example", {"Z", true}}, {"b.example", {"B", true}}}, "a.b.example", "B"},
      {"case is ignored in the asked name", {{"site.example", {"A", true}}}, "Site.EXAMPLE", "A"},
      {"case is ignored in the watched name", {{"Site.Example", {"A", true}}}, "www.site.EXAMPLE", "A"},
      {"suffix must start at a dot", {{"site.example", {"A", true}}}, "mysite.example", ""},
      {"top-level entry", {{"example", {"A", true}}}, "a.b.example", "A"},
      {"nothing watched", {}, "a.example", ""},
  };
  for (const Case& c : cases) {
    Harness h(c.domains);
    EXPECT_EQ(h.processor.matchDomain(c.query), c.want) << c.name;
    // matchDomain itself moves the counter, and only on a match, so one query on a new Harness
    // leaves it at 1 or 0.
    EXPECT_EQ(h.counters.queriesMatched.load(), c.want.empty() ? 0u : 1u) << c.name;
  }
}

TEST(MatchDomain, PolicyNameListedTwiceKeepsLastPosition) {
  TargetMap d = {{"site.example", {"A", true}}, {"shop.site.example", {"B", true}}};
  // A stands at positions 0 and 2 and B at 1. The last position counts, so B ranks better and the
  // exact name wins. If the first counted, A would win through the parent site.example.
  Harness h(d, {"A", "B", "A"});
  EXPECT_EQ(h.processor.matchDomain("shop.site.example"), "B");
}

// shop.site.example -> edge.cdn.example -> e1.cdn.example, addresses on e1.
Bytes chainAnswer() {
  // Only the last name holds addresses, so finding the asked name from them means going back over
  // two CNAME records.
  return DnsMessage()
      .question("shop.site.example")
      .cname("shop.site.example", "edge.cdn.example")
      .cname("edge.cdn.example", "e1.cdn.example")
      .a("e1.cdn.example", "198.51.100.1")
      .a("e1.cdn.example", "198.51.100.2")
      .aaaa("e1.cdn.example", "2001:db8::1")
      .bytes();
}

TEST(ProcessDNSPacket, CNAMEChainLandsInTheAskedNamesSet) {
  testutil::LogCapture log;
  Harness h({{"shop.site.example", {"A", true}}});
  h.run(testutil::udp4(chainAnswer()));
  // The three addresses are grouped by family into two additions, with IPv6 going to the set name
  // with v6 appended. Single addresses get the full prefix length, 32 or 128.
  std::vector<Call> want = {{"A", {"198.51.100.1/32", "198.51.100.2/32"}}, {"Av6", {"2001:db8::1/128"}}};
  EXPECT_EQ(h.calls(), want);
  EXPECT_TRUE(log.contains("[MATCH] Domain shop.site.example -> ipset A"));
  // One entry, for the name holding the addresses, found through the asked one.
  EXPECT_EQ(testutil::answeredNames(h.out),
            (std::vector<Answered>{{"e1.cdn.example", "shop.site.example", "A", 2, 1}}));
  // Counted once for the name that holds the addresses, not once for each address. The names tried
  // on the way without a match add nothing.
  EXPECT_EQ(h.counters.queriesMatched.load(), 1u);
  EXPECT_EQ(h.counters.answersProcessed.load(), 1u);
}

// Each address carries the time to live of its own record, for the member's
// timeout.
TEST(ProcessDNSPacket, EachAddressKeepsItsRecordsTimeToLive) {
  Harness h({{"ttl.example", {"A", true}}});
  // ttl() holds for the records written after it, so the two A records carry 300 and 86400 and the
  // AAAA record 0.
  h.run(testutil::udp4(DnsMessage()
                           .question("ttl.example")
                           .ttl(300)
                           .a("ttl.example", "198.51.100.1")
                           .ttl(86400)
                           .a("ttl.example", "198.51.100.2")
                           .ttl(0)
                           .aaaa("ttl.example", "2001:db8::1")
                           .bytes()));
  ASSERT_EQ(h.out.size(), 1u);
  // The times run parallel to the addresses: the entry at a given position belongs to the address
  // at the same position in v4(0).
  EXPECT_EQ(std::vector<uint32_t>(h.out.v4TTLs(0).begin(), h.out.v4TTLs(0).end()),
            (std::vector<uint32_t>{300, 86400}));
  // A time to live of 0 is handed on as it is, not dropped or replaced by a default.
  EXPECT_EQ(std::vector<uint32_t>(h.out.v6TTLs(0).begin(), h.out.v6TTLs(0).end()), std::vector<uint32_t>{0});
}

TEST(ProcessDNSPacket, FirstNameOfTheWalkWinsWhateverThePriority) {
  // Both directions: the name holding the addresses is tried first, so its
  // own target wins over a better one further along the chain, and a worse
  // one near the addresses still wins over a better one at the head.
  for (auto [head, tail] : {std::pair{"A", "B"}, std::pair{"B", "A"}}) {
    Harness h({{"shop.site.example", {head, true}}, {"e1.cdn.example", {tail, true}}});
    h.run(testutil::udp4(chainAnswer()));
    const std::vector<Call> calls = h.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].set, tail);
    EXPECT_EQ(calls[1].set, std::string(tail) + "v6");
    // The two calls above are the two families of a single answered name, so there is one entry
    // and not two.
    ASSERT_EQ(h.out.size(), 1u);
    EXPECT_EQ(h.out.name(0).matched, "e1.cdn.example");
  }
  // The middle of the chain is tried before its head.
  Harness h({{"shop.site.example", {"A", true}}, {"cdn.example", {"B", true}}});
  h.run(testutil::udp4(chainAnswer()));
  ASSERT_FALSE(h.calls().empty());
  EXPECT_EQ(h.calls()[0].set, "B");
  // (There the name holding the addresses is itself under cdn.example; here
  // only the alias in the middle is watched.)
  Harness middle({{"shop.site.example", {"A", true}}, {"edge.cdn.example", {"B", false}}});
  middle.run(testutil::udp4(chainAnswer()));
  ASSERT_EQ(middle.out.size(), 1u);
  EXPECT_EQ(middle.out.name(0).set, "B");
  EXPECT_EQ(middle.out.name(0).matched, "edge.cdn.example");
}

TEST(ProcessDNSPacket, CNAMELoopEnds) {
  // x.example does not occur in the message, so no match cuts the walk short. From a.example it
  // goes back to b.example and from there to a.example again; it has to end there, and the address
  // goes to no set.
  Harness h({{"x.example", {"A", true}}});
  h.run(testutil::udp4(DnsMessage()
                          .question("a.example")
                          .cname("a.example", "b.example")
                          .cname("b.example", "a.example")
                          .a("a.example", "198.51.100.7")
                          .bytes()));
  EXPECT_TRUE(h.calls().empty());
}

TEST(ProcessDNSPacket, WhatIsAddedAndWhatIsNot) {
  struct Case {
    const char* name;
    Bytes packet;
    std::vector<Call> want;
  };
  const TargetMap domains = {{"site.example", {"A", true}}, {"exact.example", {"B", false}}};
  const Bytes good = DnsMessage().question("www.site.example").a("www.site.example", "198.51.100.1").bytes();
  Bytes damaged = DnsMessage()
                      .question("www.site.example")
                      .a("www.site.example", "198.51.100.1")
                      .record("www.site.example", 16, {1, 'x'})
                      .bytes();
  // The message ends with the two length bytes and the two data bytes, so size() - 3 is the low
  // byte of the length, which goes from 2 to 9. The A record in front is intact, yet its case
  // expects no addition: a message that cannot be read to its end yields nothing.
  damaged[damaged.size() - 3] = 0x09;  // TXT data length 9, past the end
  // Two kinds of bad record are told apart. An A record with three bytes of data is skipped alone
  // and the next one is kept, while a length that runs past the end voids the message. An address
  // that occurs twice is listed twice. IPv4 comes first even when the AAAA record was written
  // first, and two messages in one TCP segment give separate additions although the set is the
  // same.
  const std::vector<Case> cases = {
      {"IPv4 answer", testutil::udp4(good), {{"A", {"198.51.100.1/32"}}}},
      {"IPv6 transport", testutil::udp6(good), {{"A", {"198.51.100.1/32"}}}},
      {"trailing dot of the owner removed",
       testutil::udp4(DnsMessage().question("site.example").a("site.example.", "198.51.100.3").bytes()),
       {{"A", {"198.51.100.3/32"}}}},
      {"a name with A and AAAA makes one submission",
       testutil::udp4(DnsMessage().question("site.example").aaaa("site.example", "2001:db8::5").a("site.example", "198.51.100.5")
                         .a("site.example", "198.51.100.5").bytes()),
       {{"A", {"198.51.100.5/32", "198.51.100.5/32"}}, {"Av6", {"2001:db8::5/128"}}}},
      {"AAAA only", testutil::udp4(DnsMessage().question("site.example").aaaa("site.example", "2001:db8::6").bytes()),
       {{"Av6", {"2001:db8::6/128"}}}},
      {"unwatched name",
       testutil::udp4(DnsMessage().question("other.example").a("other.example", "198.51.100.1").bytes()), {}},
      {"matchSubs false",
       testutil::udp4(DnsMessage().question("a.exact.example").a("a.exact.example", "198.51.100.1").bytes()), {}},
      {"case differs: still the watched name",
       testutil::udp4(DnsMessage().question("WWW.Site.Example").a("WWW.Site.Example", "198.51.100.1").bytes()),
       {{"A", {"198.51.100.1/32"}}}},
      {"root owner", testutil::udp4(DnsMessage().rawRecord({0}, 1, {198, 51, 100, 1}).bytes()), {}},
      {"query, not response",
       testutil::udp4(DnsMessage(0x0100).question("site.example").a("site.example", "198.51.100.1").bytes()), {}},
      {"source port 5353", testutil::udp4(good, 5353), {}},
      {"damaged record after good ones", testutil::udp4(damaged), {}},
      {"undecodable A skipped, later A kept",
       testutil::udp4(DnsMessage()
                          .question("site.example")
                          .record("site.example", 1, {1, 2, 3})
                          .a("site.example", "198.51.100.8")
                          .bytes()),
       {{"A", {"198.51.100.8/32"}}}},
      {"TCP answer", testutil::ipv4Packet(6, testutil::tcp(testutil::tcpStream({good}))), {{"A", {"198.51.100.1/32"}}}},
      {"TCP segment with two answers",
       testutil::ipv4Packet(6, testutil::tcp(testutil::tcpStream(
                                  {good, DnsMessage().question("b.site.example").a("b.site.example", "198.51.100.9").bytes()}))),
       {{"A", {"198.51.100.1/32"}}, {"A", {"198.51.100.9/32"}}}},
      {"IPv6 with a destination options header",
       testutil::ipv6Packet(17, testutil::udp(good), {{60, Bytes(8, 0)}}), {{"A", {"198.51.100.1/32"}}}},
      {"garbage", Bytes(100, 0x45), {}},
  };
  for (const Case& c : cases) {
    // A new Harness for each case, because additions pile up in `out` and would otherwise carry
    // over into the next comparison.
    Harness h(domains);
    h.run(c.packet);
    EXPECT_EQ(h.calls(), c.want) << c.name;
  }
}

TEST(ProcessDNSPacket, TellsWhetherAWatchedNameAnswered) {
  struct Case {
    const char* name;
    Bytes packet;
    bool want;
  };
  const TargetMap domains = {{"site.example", {"A", true}}, {"shop.site.example", {"B", true}}};
  const Bytes good = DnsMessage().question("www.site.example").a("www.site.example", "198.51.100.1").bytes();
  const Bytes unwatched = DnsMessage().question("other.example").a("other.example", "198.51.100.1").bytes();
  const std::vector<Case> cases = {
      {"watched A", testutil::udp4(good), true},
      {"watched AAAA over IPv6", testutil::udp6(DnsMessage().question("site.example").aaaa("site.example", "2001:db8::6").bytes()),
       true},
      {"CNAME chain from a watched name", testutil::udp4(chainAnswer()), true},
      {"unwatched", testutil::udp4(unwatched), false},
      {"watched name without addresses",
       testutil::udp4(DnsMessage().question("www.site.example").cname("www.site.example", "other.example").bytes()), false},
      {"watched record off the question",
       testutil::udp4(DnsMessage().question("other.example").a("other.example", "198.51.100.1")
                          .a("www.site.example", "198.51.100.66").bytes()),
       false},
      {"query, not response", testutil::udp4(DnsMessage(0x0100).question("site.example").a("site.example", "198.51.100.1").bytes()),
       false},
      {"TCP: the second answer of the segment is watched",
       testutil::ipv4Packet(6, testutil::tcp(testutil::tcpStream({unwatched, good}))), true},
      {"source port 5353", testutil::udp4(good, 5353), false},
      {"garbage", Bytes(100, 0x45), false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) {
    Harness h(domains);
    EXPECT_EQ(h.processor.processDNSPacket(c.packet, h.scratch, h.out), c.want) << c.name;
    // Additions are made exactly for a watched answer.
    EXPECT_EQ(!h.calls().empty(), c.want) << c.name;
  }
}

TEST(ProcessDNSPacket, EachFamilyIsAddedApart) {
  const Bytes packet = testutil::udp4(
      DnsMessage().question("site.example").a("site.example", "198.51.100.1").a("site.example", "198.51.100.2")
          .aaaa("site.example", "2001:db8::1").bytes());
  Harness h({{"site.example", {"A", true}}}, {"A"});
  h.run(packet);
  EXPECT_EQ(testutil::answeredNames(h.out), (std::vector<Answered>{{"site.example", "site.example", "A", 2, 1}}));
  EXPECT_EQ(h.calls(), (std::vector<Call>{{"A", {"198.51.100.1/32", "198.51.100.2/32"}},
                                          {"Av6", {"2001:db8::1/128"}}}));
  // families() runs parallel to calls(): false belongs to the addition to A and true to the one to
  // Av6.
  EXPECT_EQ(testutil::families(h.out), (std::vector<bool>{false, true}));
}

TEST(ProcessDNSPacket, LoggedNamesAreEscaped) {
  testutil::LogCapture log;
  Harness h({{"site.example", {"A", true}}});
  // The first label has six bytes: x, a line feed, the digits 2 and 0, 0x7f and 0xff. The name is
  // given in wire form and still ends in site.example, so it matches as a subdomain.
  Bytes owner = {6, 'x', '\n', '2', '0', 0x7f, 0xff, 4, 's', 'i', 't', 'e', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  h.run(testutil::udp4(DnsMessage().rawQuestion(owner).rawRecord(owner, 1, {198, 51, 100, 1}).bytes()));
  EXPECT_EQ(h.calls().size(), 1u);
  // An escape is a backslash and three decimal digits. The line feed becomes \010, and the fixed
  // width keeps it apart from the digits 20 that follow, hence \01020.
  EXPECT_TRUE(log.contains("[MATCH] Domain x\\01020\\127\\255.site.example -> ipset A")) << log.text();
  // The additions keep the name as decoded; whoever logs it escapes it.
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_EQ(h.out.name(0).answered, "x\n20\x7f\xff.site.example");
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(ProcessDNSPacket, ScratchIsReusedAcrossPackets) {
  Harness h({{"site.example", {"A", true}}});
  h.run(testutil::udp4(DnsMessage().question("site.example").a("site.example", "198.51.100.1").bytes()));
  h.run(testutil::udp4(DnsMessage().question("other.example").a("other.example", "198.51.100.2").bytes()));
  h.run(testutil::udp4(DnsMessage().question("site.example").a("site.example", "198.51.100.3").bytes()));
  std::vector<Call> want = {{"A", {"198.51.100.1/32"}}, {"A", {"198.51.100.3/32"}}};
  EXPECT_EQ(h.calls(), want);
}

TEST(ProcessDNSPacket, ManyNamesGrowTheIndex) {
  // More names than the first index holds, each looked up again later.
  DnsMessage m;
  m.question("n0.example");
  // Builds a chain of 201 names, n0 to n200, with the only address on the last. The walk must go
  // back over 200 CNAME records to reach the watched n0, so a limit on its length below that would
  // lose the address.
  for (int i = 0; i < 200; ++i) m.cname("n" + std::to_string(i) + ".example", "n" + std::to_string(i + 1) + ".example");
  m.a("n200.example", "198.51.100.200");
  Harness h({{"n0.example", {"A", true}}});
  h.run(testutil::udp4(m.bytes()));
  std::vector<Call> want = {{"A", {"198.51.100.200/32"}}};
  EXPECT_EQ(h.calls(), want);
}

TEST(ProcessDNSPacket, LongChainOfAddressHoldingNames) {
  // n(i+1) is a CNAME of n(i) and every name holds an address: each walk
  // ends at n0, the watched head, whatever names earlier walks passed over.
  DnsMessage m;
  m.question("n0.example");
  // n1 to n300 each hold one address and n0 holds none. Walking back from every name in full would
  // take 1 + 2 + ... + 300 = 45150 steps.
  for (int i = 0; i < 300; ++i) {
    m.cname("n" + std::to_string(i) + ".example", "n" + std::to_string(i + 1) + ".example");
    m.a("n" + std::to_string(i + 1) + ".example", "198.51.100." + std::to_string(i % 250));
  }
  // No CNAME ties this name to the chain, so it must not add a 301st entry.
  m.a("other.example", "198.51.100.251");
  Harness h({{"n0.example", {"A", true}}});
  h.run(testutil::udp4(m.bytes()));
  const std::vector<Call> calls = h.calls();
  ASSERT_EQ(calls.size(), 300u);
  for (const Call& c : calls) EXPECT_EQ(c.set, "A");
  // Each of the 300 names counts as a match of its own, although the same watched name n0 is
  // behind them all. Reusing the result of an earlier walk must therefore still move the counter.
  EXPECT_EQ(h.counters.queriesMatched.load(), 300u);
}

}  // namespace
}  // namespace vtrd
