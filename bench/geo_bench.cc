// Geo data reading speed and the memory of a GeoSite expansion.
//
// 1. Extraction: a generated GeoIP file (250 countries, 400,000 networks)
//    and GeoSite file (1,400 tags, 120,000 domains); the time to extract one
//    country and one tag against `cat file > /dev/null` of the same file,
//    medians of the same run. Goal: at most 3x the read time.
// 2. Memory: a child process (fresh peak counter) reads the "geosite:" rule
//    of a watchlist, builds the GeoSite map of a 100,000-domain tag and merges
//    it into the target map as start-up does; it reports VmHWM. Goal: under
//    32 MiB. The same child without the expansion gives the baseline; a third
//    run merges by moving the map's nodes instead of copying the entries.
//
// Run: <build>/bench/geo_bench [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/geodata/geo_encoder.h"
#include "base/log.h"
#include "core/startup_steps.h"
#include "geodata/geodat_reader.h"
#include "geodata/geosite_loader.h"
#include "targets/watchlist.h"

extern char** environ;

using namespace vtrd;
using namespace vtrd::geotest;
namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

constexpr int kCountries = 250;
constexpr int kNetworks = 400000;
constexpr int kTags = 1400;
constexpr int kDomains = 120000;
constexpr int kExpansionDomains = 100000;

std::string code(int i) { return {char('A' + i / 26), char('A' + i % 26)}; }

uint32_t nextRandom(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// Countries of very different sizes, as in real data: a few hold most of the
// networks. About one network in six is IPv6.
std::string generateGeoIP() {
  std::vector<int> sizes(kCountries);
  long total = 0;
  for (int i = 0; i < kCountries; ++i) total += sizes[i] = 1 + 40000 / (i + 1);
  GeoFile f;
  uint32_t rnd = 12345;
  long written = 0;
  for (int i = 0; i < kCountries; ++i) {
    int n = static_cast<int>(static_cast<long>(sizes[i]) * kNetworks / total);
    if (i == kCountries - 1) n = static_cast<int>(kNetworks - written);
    written += n;
    RecordBody body(code(i));
    for (int j = 0; j < n; ++j) {
      uint32_t r = nextRandom(rnd);
      if (j % 6 == 5) {
        std::string v6(16, '\0');
        v6[0] = 0x2a;
        for (int k = 1; k < 6; ++k) v6[k] = static_cast<char>(nextRandom(rnd));
        body.cidr(v6, 32 + r % 17);
      } else {
        body.cidr(ipBytes({uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), 0}), 16 + r % 9);
      }
    }
    f.record(body);
  }
  return f.bytes();
}

std::string domainName(uint32_t& rnd, int i) {
  static const char* tlds[] = {"com", "net", "org", "io", "cn", "ru", "de"};
  return fmt::format("svc{}-{:x}.site{}.{}", i, nextRandom(rnd) & 0xffff, i % 997, tlds[i % 7]);
}

// Tags of very different sizes; types mostly Domain, some Full, a few
// Plain and Regex, every fourth with an attribute.
std::string generateGeoSite(int tags, int domains, const std::string& bigTag, int bigDomains) {
  GeoFile f;
  uint32_t rnd = 777;
  int perTag = domains / tags;
  int id = 0;
  for (int t = 0; t < tags; ++t) {
    RecordBody body(t == tags / 2 && !bigTag.empty() ? bigTag : fmt::format("TAG-{}", t));
    int n = t == tags / 2 && !bigTag.empty() ? bigDomains : perTag;
    for (int j = 0; j < n; ++j, ++id) {
      uint32_t type = j % 50 == 7 ? 0 : j % 50 == 9 ? 1 : j % 5 == 0 ? 3 : 2;
      body.domain(type, domainName(rnd, id), j % 4 == 0);
    }
    f.record(body);
  }
  return f.bytes();
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The whole file through read() into a 64 KiB buffer, in this process.
double readMicros(const std::string& path) {
  auto start = Clock::now();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  static char buf[64 * 1024];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
  return microsSince(start);
}

// `cat path > /dev/null`, started without a shell.
double catMicros(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"cat", path.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
  double us = microsSince(start);
  posix_spawn_file_actions_destroy(&fa);
  return us;
}

template <class F>
double medianMicros(int rounds, F&& f) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    samples.push_back(microsSince(start));
  }
  return median(samples);
}

void extractionTable(const std::string& dir, int rounds) {
  std::string geoip = dir + "/geoip.dat";
  std::string geosite = dir + "/geosite.dat";
  writeFile(geoip, generateGeoIP());
  writeFile(geosite, generateGeoSite(kTags, kDomains, "", 0));

  struct Row {
    const char* what;
    std::string path;
    std::function<size_t()> extract;
  } rows[] = {
      {"GeoIP, small country", geoip, [&] { return extractGeoIPCIDRs(geoip, code(200))->size(); }},
      {"GeoIP, largest country", geoip, [&] { return extractGeoIPCIDRs(geoip, code(0))->size(); }},
      {"GeoSite, one tag", geosite, [&] { return extractGeoSiteDomains(geosite, "tag-700")->size(); }},
  };
  std::printf("%-24s %9s %8s %11s %9s %10s %9s\n", "extraction", "file KiB", "entries", "extract us", "cat us",
              "vs cat", "read() us");
  for (auto& r : rows) {
    size_t entries = r.extract();  // warms the page cache
    catMicros(r.path);
    double ours = medianMicros(rounds, r.extract);
    std::vector<double> cats;
    for (int i = 0; i < rounds; ++i) cats.push_back(catMicros(r.path));
    double peer = median(cats);
    std::vector<double> reads;
    for (int i = 0; i < rounds; ++i) reads.push_back(readMicros(r.path));
    std::printf("%-24s %9ju %8zu %11.0f %9.0f %9.2fx %9.0f\n", r.what,
                static_cast<uintmax_t>(std::filesystem::file_size(r.path) / 1024), entries, ours, peer, ours / peer,
                median(reads));
  }
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string_view(field).size());
  }
  return -1;
}

// Child: what start-up holds after the GeoSite expansion and the merge.
// mode "none": nothing loaded; "startup": the merge of start-up, which moves
// the entries' nodes into the target map; "copy" (the peer): every entry
// copied while the GeoSite map is still alive.
int rssChild(std::string_view mode, const char* watchlist, const char* geosite) {
  logging::discard();
  TargetMap all{{"plain.example", {"VPN", true}}};
  size_t added = 0;
  if (mode != "none") {
    auto rules = geoSiteRulesOf(readWatchlist(watchlist));
    if (!rules) return 2;
    TargetMap geo = buildGeoSiteDomainMap({geosite}, *rules);
    if (mode == "startup") {
      added = mergeGeoSiteDomains(all, std::move(geo)).added;
    } else {
      for (const auto& [domain, entry] : geo) added += all.try_emplace(domain, entry).second;
    }
  }
  std::printf("%zu %ld %ld\n", added, statusKiB("VmHWM:"), statusKiB("VmRSS:"));
  return 0;
}

void memoryTable(const std::string& self, const std::string& dir) {
  std::string geosite = dir + "/geosite-big.dat";
  std::string watchlist = dir + "/watchlist.txt";
  writeFile(geosite, generateGeoSite(kTags, kDomains, "BIG", kExpansionDomains));
  writeFile(watchlist, "plain.example / VPN\ngeosite:big / VPN\n");
  std::printf("\n%-34s %10s %10s %10s\n", "memory (child process)", "domains", "VmHWM KiB", "VmRSS KiB");
  struct Mode {
    const char* name;
    const char* label;
  } modes[] = {{"none", "baseline (no expansion)"},
               {"startup", "100,000-domain expansion, merged"},
               {"copy", "same, merge copying (peer)"}};
  for (const auto& m : modes) {
    std::string cmd = self + " --rss-child " + m.name + " " + watchlist + " " + geosite;
    FILE* p = popen(cmd.c_str(), "r");
    size_t domains = 0;
    long hwm = 0, rss = 0;
    if (p == nullptr || std::fscanf(p, "%zu %ld %ld", &domains, &hwm, &rss) != 3) std::abort();
    pclose(p);
    std::printf("%-34s %10zu %10ld %10ld\n", m.label, domains, hwm, rss);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--rss-child") return rssChild(argv[2], argv[3], argv[4]);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  logging::discard();
  char tmpl[] = "/tmp/vtrd-geo-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  extractionTable(dir, rounds);
  memoryTable(std::filesystem::canonical("/proc/self/exe"), dir);
  std::filesystem::remove_all(dir);
  return 0;
}
