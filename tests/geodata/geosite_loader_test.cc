/*
 * Checks how buildGeoSiteDomainMap turns geosite files and an ordered list of tag-to-target rules
 * into one map from domain to target and a match-subdomains flag. For each rule, the tag's entries
 * from all files are joined, Plain and Regex ones are counted and left out, the rest is thinned,
 * and what remains enters the map unless an earlier rule already holds that domain. File problems
 * do not stop the build; they show up only as log lines, so the tests compare those as well as the
 * map.
 */
#include <gtest/gtest.h>

#include "geo_encoder.h"
#include "geodata/geosite_loader.h"
#include "test_util.h"

namespace vtrd {
namespace {

using geotest::GeoFile;
using geotest::RecordBody;
using testutil::LogCapture;
using testutil::TempDir;

class GeoSiteMapTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const GeoFile& f) { return dir_.write(name, f.bytes()); }
  TempDir dir_;
};

// cdn.example is a Full entry under VIDEO and a Domain entry under NEWS. The earlier rule keeps
// target and flag together, so it stays at VPN with false and is not widened by the later one.
TEST_F(GeoSiteMapTest, EarlierRuleWinsAndKindsSetMatchSubs) {
  std::string path = file("a.dat", GeoFile()
                                       .record(RecordBody("VIDEO")
                                                   .domain(2, "video.example")
                                                   .domain(3, "www.video.example")  // covered by its parent
                                                   .domain(3, "cdn.example"))
                                       .record(RecordBody("NEWS").domain(2, "news.example").domain(2, "cdn.example")));
  LogCapture logs;
  TargetMap m = buildGeoSiteDomainMap({path}, {{"VIDEO", "VPN"}, {"VIDEO", "Other"}, {"NEWS", "Home"}});
  EXPECT_EQ(m, (TargetMap{{"video.example", {"VPN", true}},
                          {"cdn.example", {"VPN", false}},
                          {"news.example", {"Home", true}}}));
  // Twice, because the second VIDEO rule is worked through in full although it adds nothing to the
  // map.
  EXPECT_EQ(logs.count("[DEBUG] geosite:VIDEO: 3 entries total, 3 Domain/Full before dedup, 2 after dedup"), 2u);
  EXPECT_FALSE(logs.contains("[WARN]"));
}

// Thinning each file on its own would leave x.parent.example in the map, since its parent is in
// the other file.
TEST_F(GeoSiteMapTest, TagInTwoFilesIsCombinedBeforeThinning) {
  std::string a = file("a.dat", GeoFile().record(RecordBody("T").domain(3, "x.parent.example")));
  std::string b = file("b.dat", GeoFile().record(RecordBody("t").domain(2, "parent.example")));
  LogCapture logs;
  TargetMap m = buildGeoSiteDomainMap({a, b}, {{"T", "VPN"}});
  EXPECT_EQ(m, (TargetMap{{"parent.example", {"VPN", true}}}));
}

TEST_F(GeoSiteMapTest, PlainAndRegexAreCountedAndSkipped) {
  std::string path = file("a.dat", GeoFile()
                                       .record(RecordBody("ODD").domain(0, "kw").domain(0, "kw2").domain(1, "^r$"))
                                       .record(RecordBody("MIX").domain(1, "^x$").domain(2, "mix.example")));
  LogCapture logs;
  TargetMap m = buildGeoSiteDomainMap({path}, {{"ODD", "VPN"}, {"MIX", "VPN"}});
  EXPECT_EQ(m, (TargetMap{{"mix.example", {"VPN", true}}}));
  // The whole log in order: a kind with no skipped entries gets no line, as with Plain under MIX,
  // and the totals come once after the last rule.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[WARN] geosite:ODD: 2 Plain-type entries skipped",
                              "[WARN] geosite:ODD: 1 Regex-type entries skipped (not implemented)",
                              "[DEBUG] geosite:ODD: 3 entries total, 0 Domain/Full before dedup, 0 after dedup",
                              "[WARN] geosite:MIX: 1 Regex-type entries skipped (not implemented)",
                              "[DEBUG] geosite:MIX: 2 entries total, 1 Domain/Full before dedup, 1 after dedup",
                              "[WARN] GeoSite total: 2 Plain and 2 Regex entries skipped",
                          }));
}

// Files are visited again for every rule, so two rules report the missing file twice. The good
// file comes last to show that the failures before it do not end the search.
TEST_F(GeoSiteMapTest, FileProblemsAreLoggedPerRule) {
  std::string good = file("good.dat", GeoFile().record(RecordBody("T").domain(2, "t.example")));
  std::string damaged = dir_.write("bad.dat", "\x08\x01");
  std::string missing = dir_.path() + "/missing.dat";
  LogCapture logs;
  TargetMap m = buildGeoSiteDomainMap({missing, damaged, good}, {{"T", "VPN"}, {"NOPE", "VPN"}});
  EXPECT_EQ(m, (TargetMap{{"t.example", {"VPN", true}}}));
  EXPECT_EQ(logs.count("[WARN] GeoSite file not accessible: " + missing), 2u);
  EXPECT_EQ(logs.count("[ERROR] GeoSite read error for T from " + damaged + ": unexpected tag 0x08, expected 0x0A"),
            1u);
  // The text stops before the reason, so count must accept part of a line.
  EXPECT_EQ(logs.count("[ERROR] GeoSite read error for NOPE from " + damaged), 1u);
  EXPECT_EQ(logs.count("[WARN] GeoSite: tag 'NOPE' not found in any configured file"), 1u);
  EXPECT_EQ(logs.count("[WARN] GeoSite: tag 'T' not found"), 0u);
}

// With no files the rule's tag is not reported as missing either; the log stays empty.
TEST_F(GeoSiteMapTest, NoRulesOrNoFilesGiveAnEmptyMap) {
  std::string path = file("a.dat", GeoFile().record(RecordBody("T").domain(2, "t.example")));
  LogCapture logs;
  EXPECT_TRUE(buildGeoSiteDomainMap({}, {{"T", "VPN"}}).empty());
  EXPECT_TRUE(buildGeoSiteDomainMap({path}, {}).empty());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace vtrd
