// Answers written to put foreign addresses into the sets: records that do
// not answer the question, addresses that must never be routed away, and
// names spelled to slip past the comparison.
#include <gtest/gtest.h>

#include "../support/test_util.h"
#include "dns_builder.h"
#include "additions_view.h"
#include "dns/answer_processor.h"

namespace vtrd {
namespace {

using testutil::Bytes;
using testutil::DnsMessage;
using testutil::Answered;
using testutil::Call;

struct Harness {
  explicit Harness(TargetMap d) : domains(std::move(d)), processor(domains, {"A", "B"}, counters) {}
  void run(const Bytes& packet) { processor.processDNSPacket(packet, scratch, out); }
  std::vector<Call> calls() const { return testutil::calls(out); }

  TargetMap domains;
  AnswerCounters counters;
  AnswerScratch scratch;
  AnswerAdditions out;
  AnswerProcessor processor;
};

TEST(OffQuestionRecords, OnlyTheAskedNameAndItsChainAreUsed) {
  struct Case {
    const char* name;
    DnsMessage message;
    std::vector<Call> want;
    uint64_t ignored;
  };
  const TargetMap domains = {{"site.example", {"A", true}}, {"victim.example", {"B", true}}};
  const std::vector<Case> cases = {
      {"record for a watched name in an answer for another",
       DnsMessage().question("attacker.example").a("attacker.example", "198.51.100.1").a("victim.example", "203.0.113.66"),
       {},
       1},
      {"foreign record beside a watched answer",
       DnsMessage().question("www.site.example").a("www.site.example", "198.51.100.1").aaaa("victim.example", "2001:db8::66")
           .a("victim.example", "203.0.113.66"),
       {{"A", {"198.51.100.1/32"}}},
       2},
      {"alias off the chain does not claim the answer",
       DnsMessage().question("attacker.example").cname("attacker.example", "edge.example")
           .cname("victim.example", "edge.example").a("edge.example", "203.0.113.66"),
       {},
       0},
      {"chain followed forwards from the question",
       DnsMessage().question("shop.victim.example").cname("shop.victim.example", "a.cdn.example")
           .cname("a.cdn.example", "b.cdn.example").a("b.cdn.example", "198.51.100.2"),
       {{"B", {"198.51.100.2/32"}}},
       0},
      {"chain written in reverse order",
       DnsMessage().question("shop.victim.example").a("b.cdn.example", "198.51.100.2")
           .cname("a.cdn.example", "b.cdn.example").cname("shop.victim.example", "a.cdn.example"),
       {{"B", {"198.51.100.2/32"}}},
       0},
      {"name the chain does not reach",
       DnsMessage().question("victim.example").cname("victim.example", "t1.example").a("t2.example", "203.0.113.66"),
       {},
       1},
      {"no question", DnsMessage().a("victim.example", "203.0.113.66"), {}, 1},
      {"two questions",
       DnsMessage().question("victim.example").question("site.example").a("victim.example", "203.0.113.66"),
       {},
       1},
      {"root question", DnsMessage().question(".").a("victim.example", "203.0.113.66"), {}, 1},
      {"question loops back through the chain",
       DnsMessage().question("victim.example").cname("victim.example", "x.example").cname("x.example", "victim.example")
           .a("x.example", "198.51.100.3"),
       {{"B", {"198.51.100.3/32"}}},
       0},
  };
  for (const Case& c : cases) {
    Harness h(domains);
    h.run(testutil::udp4(c.message.bytes()));
    EXPECT_EQ(h.calls(), c.want) << c.name;
    EXPECT_EQ(h.counters.offQuestionRecords.load(), c.ignored) << c.name;
  }
}

TEST(OffQuestionRecords, IgnoredRecordsAreLogged) {
  testutil::LogCapture log;
  Harness h({{"victim.example", {"B", true}}});
  h.run(testutil::udp4(
      DnsMessage().question("attacker.example").a("victim.example", "203.0.113.66").a("victim.example", "203.0.113.67")
          .bytes()));
  EXPECT_TRUE(h.out.empty());
  EXPECT_EQ(log.count("[DEBUG] Ignored 2 address records that do not answer the question attacker.example"), 1u)
      << log.text();
  EXPECT_FALSE(log.contains("[MATCH]"));
}

TEST(RefusedAddresses, NeverAddedWhateverTheAnswer) {
  struct Case {
    const char* name;
    const char* address;
    const char* refusedAs;  // "" when the address is added
  };
  // Service addresses are refused too, but logged as filtered and not
  // counted: see ServiceAddressesAreFilteredAndLogged.
  const std::vector<Case> cases = {
      {"IPv4 multicast, lowest", "224.0.0.251", "multicast"},
      {"IPv4 multicast, highest", "239.255.255.255", "multicast"},
      {"below multicast", "223.255.255.255", ""},
      {"above multicast", "240.0.0.1", ""},
      {"limited broadcast", "255.255.255.255", "broadcast"},
      {"next to the limited broadcast", "255.255.255.254", ""},
      {"IPv4 link-local", "169.254.1.1", "link-local"},
      {"next to IPv4 link-local", "169.253.255.255", ""},
      {"router's IPv4 address", "192.0.2.1", "router"},
      {"router's IPv4 broadcast", "192.0.2.255", "router"},
      {"neighbour of the router", "192.0.2.2", ""},
      {"IPv6 multicast", "ff02::fb", "multicast"},
      {"IPv6 link-local", "fe80::1", "link-local"},
      {"IPv6 link-local, end of the /10", "febf:ffff::1", "link-local"},
      {"past IPv6 link-local", "fec0::1", ""},
      {"router's IPv6 address", "2001:db8::1", "router"},
      {"router's IPv4 address in mapped form", "::ffff:192.0.2.1", "router"},
      {"IPv4 multicast in mapped form", "::ffff:224.0.0.1", "multicast"},
      {"ordinary IPv6", "2001:db8::2", ""},
  };
  for (const Case& c : cases) {
    testutil::LogCapture log;
    Harness h({{"site.example", {"A", true}}});
    h.processor.replaceRouterAddresses(
        {*IPAddr::parse("192.0.2.1"), *IPAddr::parse("192.0.2.255"), *IPAddr::parse("2001:db8::1")});
    const bool v6 = std::string_view(c.address).find(':') != std::string_view::npos;
    DnsMessage m;
    m.question("www.site.example");
    if (v6) m.aaaa("www.site.example", c.address); else m.a("www.site.example", c.address);
    h.run(testutil::udp4(m.bytes()));
    const bool refused = *c.refusedAs != '\0';
    const std::string text = IPAddr::parse(c.address)->toString();
    std::vector<Call> want;
    if (!refused) want = {{v6 ? "Av6" : "A", {text + (v6 ? "/128" : "/32")}}};
    EXPECT_EQ(h.calls(), want) << c.name;
    EXPECT_EQ(h.counters.addressesRefused.load(), refused ? 1u : 0u) << c.name;
    if (refused) {
      EXPECT_EQ(log.count("[DEBUG] Refused " + std::string(c.refusedAs) + " address " + text +
                          " of www.site.example for ipset A"),
                1u)
          << c.name << "\n" << log.text();
    }
    // The name still answered: it keeps its entry, without the refused address.
    EXPECT_EQ(testutil::answeredNames(h.out),
              (std::vector<Answered>{{"www.site.example", "www.site.example", "A", refused || v6 ? 0u : 1u,
                                      !refused && v6 ? 1u : 0u}}))
        << c.name;
  }
}

TEST(RefusedAddresses, OthersOfTheSameAnswerStillAdded) {
  Harness h({{"site.example", {"A", true}}});
  h.processor.replaceRouterAddresses({*IPAddr::parse("192.168.1.1")});
  h.run(testutil::udp4(DnsMessage()
                           .question("site.example")
                           .a("site.example", "192.168.1.1")
                           .a("site.example", "198.51.100.1")
                           .a("site.example", "224.0.0.1")
                           .aaaa("site.example", "fe80::1")
                           .bytes()));
  std::vector<Call> want = {{"A", {"198.51.100.1/32"}}};
  EXPECT_EQ(h.calls(), want);
  EXPECT_EQ(h.counters.addressesRefused.load(), 3u);
  // Replaced addresses are no longer refused, new ones are.
  h.processor.replaceRouterAddresses({*IPAddr::parse("198.51.100.1")});
  h.out.clear();
  h.run(testutil::udp4(
      DnsMessage().question("site.example").a("site.example", "192.168.1.1").a("site.example", "198.51.100.1").bytes()));
  want = {{"A", {"192.168.1.1/32"}}};
  EXPECT_EQ(h.calls(), want);
}

TEST(RefusedAddresses, ServiceAddressesAreFilteredAndLogged) {
  struct Case {
    const char* name;
    const char* address;
  };
  const std::vector<Case> cases = {
      {"IPv4 loopback", "127.0.0.1"},
      {"IPv4 loopback, end of the /8", "127.255.255.255"},
      {"this network", "0.0.0.0"},
      {"inside 0.0.0.0/8", "0.1.2.3"},
      {"IPv6 unspecified", "::"},
      {"IPv6 loopback", "::1"},
      {"IPv4 loopback in mapped form", "::ffff:127.0.0.1"},
  };
  for (const Case& c : cases) {
    testutil::LogCapture log;
    Harness h({{"site.example", {"A", true}}});
    const bool v6 = std::string_view(c.address).find(':') != std::string_view::npos;
    DnsMessage m;
    m.question("www.site.example").a("www.site.example", "198.51.100.1");
    if (v6) m.aaaa("www.site.example", c.address); else m.a("www.site.example", c.address);
    m.aaaa("www.site.example", "2001:db8::2");
    h.run(testutil::udp4(m.bytes()));
    const std::string text = IPAddr::parse(c.address)->toString();
    EXPECT_EQ(log.count("[FILTERED] Service IP " + text + " rejected"), 1u) << c.name << "\n" << log.text();
    // Not added, not counted as refused, and the rest of the answer is kept.
    EXPECT_EQ(h.calls(), (std::vector<Call>{{"A", {"198.51.100.1/32"}}, {"Av6", {"2001:db8::2/128"}}})) << c.name;
    EXPECT_EQ(h.counters.addressesRefused.load(), 0u) << c.name;
    EXPECT_FALSE(log.contains("[DEBUG] Refused")) << c.name;
  }
}

TEST(RefusedAddresses, LoopbackInAnAnswerIsFilteredOthersAdded) {
  testutil::LogCapture log;
  Harness h({{"site.example", {"A", true}}});
  h.run(testutil::udp4(DnsMessage()
                           .question("site.example")
                           .a("site.example", "198.51.100.1")
                           .a("site.example", "127.0.0.1")
                           .a("site.example", "198.51.100.2")
                           .bytes()));
  EXPECT_EQ(log.count("[FILTERED] Service IP 127.0.0.1 rejected"), 1u) << log.text();
  EXPECT_EQ(h.calls(), (std::vector<Call>{{"A", {"198.51.100.1/32", "198.51.100.2/32"}}}));
  EXPECT_EQ(h.counters.addressesRefused.load(), 0u);
  EXPECT_EQ(h.counters.answersProcessed.load(), 1u);
}

TEST(RefusedAddresses, NameWithEveryAddressRefusedKeepsAnEmptyEntry) {
  testutil::LogCapture log;
  Harness h({{"site.example", {"A", true}}});
  const bool watched = h.processor.processDNSPacket(
      testutil::udp4(DnsMessage().question("site.example").a("site.example", "127.0.0.1").a("site.example", "224.0.0.1")
                         .aaaa("site.example", "ff02::1").bytes()),
      h.scratch, h.out);
  EXPECT_TRUE(watched);
  EXPECT_EQ(testutil::answeredNames(h.out), (std::vector<Answered>{{"site.example", "site.example", "A", 0, 0}}));
  EXPECT_TRUE(h.calls().empty());
  EXPECT_EQ(h.counters.addressesRefused.load(), 2u);
}

// Wire form of one label followed by "site.example".
Bytes underSite(std::initializer_list<uint8_t> label) {
  Bytes name = {static_cast<uint8_t>(label.size())};
  name.insert(name.end(), label.begin(), label.end());
  const Bytes rest = testutil::wireName("site.example");
  name.insert(name.end(), rest.begin(), rest.end());
  return name;
}

TEST(NameComparison, AsDNSComparesAndLoggedAsAnswered) {
  struct Case {
    const char* name;
    TargetMap domains;
    Bytes message;
    std::vector<Call> want;
    const char* answered;  // the answered name as the additions keep it, when something is added
    const char* logged;    // its [MATCH] line, escaped
  };
  const Bytes dotted = underSite({'a', '.', 'b'});  // one label "a.b"
  const Bytes backslash = underSite({'x', '\\', 'y'});
  const std::vector<Case> cases = {
      {"answer in upper case", {{"netflix.example", {"A", true}}},
       DnsMessage().question("NETFLIX.example").a("NETFLIX.example", "198.51.100.1").bytes(),
       {{"A", {"198.51.100.1/32"}}}, "NETFLIX.example",
       "[MATCH] Domain NETFLIX.example -> ipset A"},
      {"watched name in upper case", {{"Video.EXAMPLE", {"A", true}}},
       DnsMessage().question("cdn.video.example").a("cdn.video.example", "198.51.100.2").bytes(),
       {{"A", {"198.51.100.2/32"}}}, "cdn.video.example",
       "[MATCH] Domain cdn.video.example -> ipset A"},
      {"randomised case along the chain", {{"www.site.example", {"A", true}}},
       DnsMessage().question("wWw.SiTe.eXaMpLe").cname("www.site.example", "EDGE.cdn.example")
           .a("edge.CDN.example", "198.51.100.3").bytes(),
       {{"A", {"198.51.100.3/32"}}}, "EDGE.cdn.example",
       "[MATCH] Domain wWw.SiTe.eXaMpLe -> ipset A"},
      {"letters only: '@' and '[' are not 'a' and '{'", {{"@[.example", {"A", true}}},
       DnsMessage().question("`{.example").a("`{.example", "198.51.100.4").bytes(), {}, nullptr, nullptr},
      {"dot inside a label is not two labels", {{"a.b.site.example", {"A", true}}},
       DnsMessage().rawQuestion(dotted).rawRecord(dotted, 1, {198, 51, 100, 5}).bytes(), {}, nullptr, nullptr},
      {"dot inside a label is not a parent boundary", {{"b.site.example", {"A", true}}},
       DnsMessage().rawQuestion(dotted).rawRecord(dotted, 1, {198, 51, 100, 6}).bytes(), {}, nullptr, nullptr},
      {"dot inside a label, logged escaped", {{"site.example", {"A", true}}},
       DnsMessage().rawQuestion(dotted).rawRecord(dotted, 1, {198, 51, 100, 7}).bytes(),
       {{"A", {"198.51.100.7/32"}}}, "a\\046b.site.example",
       "[MATCH] Domain a\\046b.site.example -> ipset A"},
      {"backslash logged escaped", {{"site.example", {"A", true}}},
       DnsMessage().rawQuestion(backslash).rawRecord(backslash, 1, {198, 51, 100, 8}).bytes(),
       {{"A", {"198.51.100.8/32"}}}, "x\\092y.site.example",
       "[MATCH] Domain x\\092y.site.example -> ipset A"},
  };
  for (const Case& c : cases) {
    testutil::LogCapture log;
    Harness h(c.domains);
    h.run(testutil::udp4(c.message));
    EXPECT_EQ(h.calls(), c.want) << c.name;
    if (c.answered != nullptr) {
      ASSERT_EQ(h.out.size(), 1u) << c.name;
      EXPECT_EQ(h.out.name(0).answered, c.answered) << c.name;
      EXPECT_EQ(log.count(c.logged), 1u) << c.name << "\n" << log.text();
    }
  }
}

TEST(NameComparison, MatchLineKeepsTheAnswersSpelling) {
  testutil::LogCapture log;
  Harness h({{"netflix.example", {"A", true}}});
  h.run(testutil::udp4(DnsMessage().question("WWW.Netflix.EXAMPLE").a("WWW.Netflix.EXAMPLE", "198.51.100.1").bytes()));
  EXPECT_TRUE(log.contains("[MATCH] Domain WWW.Netflix.EXAMPLE -> ipset A")) << log.text();
}

}  // namespace
}  // namespace vtrd
