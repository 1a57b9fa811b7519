#include "core/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/sync.h"
#include "core/config_reader.h"
#include "core/input_files.h"
#include "core/integration.h"
#include "core/signal_handler.h"
#include "core/serving.h"
#include "core/startup_steps.h"
#include "dnsmon/monitor.h"
#include "geodata/geosite_loader.h"
#include "kernel/ipset_init.h"
#include "marking/rci.h"
#include "targets/cidr_file.h"
#include "targets/policy_order.h"

namespace vtrd {
namespace {

// The maximum number of DNS packets the monitor processes at the same time.
constexpr int kMonitorWorkers = 500;

// Clean-up registered while the daemon starts; runs in reverse order when
// `run` ends, however it ends.
class DeferredCleanup {
 public:
  DeferredCleanup() = default;
  DeferredCleanup(const DeferredCleanup&) = delete;
  DeferredCleanup& operator=(const DeferredCleanup&) = delete;
  ~DeferredCleanup() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

void writeStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Result<Config> loadConfig() {
  Result<Config> config = readConfig(kConfigPath);
  if (!config) {
    // The logger is not set up yet: this line goes to the console as it is.
    writeStdout(fmt::format("[ERROR] Failed to read config: {}\n", config.error()));
    return wrapErr("config error", config.error());
  }
  return config;
}

// Step 5: the GeoSite rules of the watchlist and their domain map. Targets
// that are interfaces (direct routing) never become policies.
std::optional<TargetMap> loadGeoSite(const IntegrationContext& ctx, std::set<std::string>& policies) {
  const Config& cfg = *ctx.config;
  auto rules = parseGeoSiteRulesFromWatchlist(cfg.WatchlistPath);
  if (cfg.GeoSiteFilePaths.empty()) {
    if (rules && !rules->empty()) logLine("[WARN] GeoSite directives found in watchlist but GeoSiteFile not configured");
    return std::nullopt;
  }
  if (!rules) {
    logf("[WARN] Failed to parse GeoSite rules from watchlist: {}", rules.error());
    return std::nullopt;
  }
  if (rules->empty()) return std::nullopt;

  TargetMap geoSite = buildGeoSiteDomainMap(cfg.GeoSiteFilePaths, *rules);
  for (const std::string& name : distinctTargets(geoSite)) {
    bool isInterface = cfg.DirectRouteEnabled && ctx.directRouteManager &&
                       ctx.directRouteManager->ClassifyTarget(name) == kTargetInterface;
    if (!isInterface) policies.insert(name);
  }
  return geoSite;
}

// Step 6: the policy names of the CIDR file.
void addCIDRPolicies(const IntegrationContext& ctx, std::set<std::string>& policies) {
  const Config& cfg = *ctx.config;
  if (!cfg.CIDREnabled || cfg.CIDRFilePath.empty()) return;
  if (cfg.DirectRouteEnabled && ctx.directRouteManager) {
    auto names = ctx.directRouteManager->ParseCIDRWithClassification(cfg.CIDRFilePath);
    if (!names) {
      logf("[WARN] Failed to parse CIDR with classification: {}", names.error());
      return;
    }
    policies.insert(names->policies.begin(), names->policies.end());
    return;
  }
  for (std::string& name : getPolicyNamesFromCIDR(cfg.CIDRFilePath)) policies.insert(std::move(name));
}

// Steps 9 to 12: the set pairs of every policy and interface target, and
// the CIDR file's addresses in them.
Status makeSets(IntegrationContext& ctx, const std::vector<std::string>& policyList) {
  const Config& cfg = *ctx.config;
  ctx.PolicyIPSetPairs = pairsForNames(policyList);
  std::vector<IPSetPair> allPairs = ctx.PolicyIPSetPairs;
  allPairs.insert(allPairs.end(), ctx.InterfaceIPSetPairs.begin(), ctx.InterfaceIPSetPairs.end());
  VTRD_DEBUG("[DEBUG] Creating {} ipset pairs ({} policy, {} interface)", allPairs.size(),
             ctx.PolicyIPSetPairs.size(), ctx.InterfaceIPSetPairs.size());
  VTRD_DEBUG("[DEBUG] clearIPSet: {}", cfg.ClearIPSet);
  VTRD_DEBUG("[DEBUG] IpsetEnableTimeout: {}, IpsetTimeout: {}", cfg.IpsetEnableTimeout, cfg.IpsetTimeout);

  if (Status s = initializeAllIPSets(ctx.PolicyIPSetPairs, cfg.ClearIPSet, cfg.IpsetEnableTimeout, cfg.IpsetTimeout);
      !s) {
    return wrapErr("init policy ipsets", s.error());
  }
  if (cfg.DirectRouteEnabled && !ctx.InterfaceIPSetPairs.empty()) {
    if (Status s = initializeAllIPSets(ctx.InterfaceIPSetPairs, cfg.ClearIPSet, cfg.IpsetEnableTimeout,
                                       cfg.IpsetTimeout);
        !s) {
      return wrapErr("init interface ipsets", s.error());
    }
  }
  if (cfg.CIDREnabled) {
    if (cfg.CIDRFilePath.empty()) return fail("CIDRfile not specified");
    if (Status s = addCIDRToIPSets(cfg.CIDRFilePath, allPairs, cfg.IpsetEnableTimeout, cfg.IpsetTimeout,
                                   cfg.GeoIPFilePaths);
        !s) {
      logf("[WARN] CIDR add error: {}", s.error());
    }
  }
  return ok();
}

// Steps 4 to 16: everything between the PID file and the monitor.
Result<std::shared_ptr<IntegrationContext>> prepare(std::shared_ptr<const Config> config) {
  auto ctx = std::make_shared<IntegrationContext>();
  ctx->config = config;
  if (Status s = ctx->Initialize(); !s) return wrapErr("initialize", s.error());

  std::set<std::string> policySet = distinctTargets(*ctx->PolicyTargets);
  std::optional<TargetMap> geoSite = loadGeoSite(*ctx, policySet);
  addCIDRPolicies(*ctx, policySet);

  std::vector<std::string> policies =
      sortPolicies(std::vector<std::string>(policySet.begin(), policySet.end()), config->PolicyOrder);
  VTRD_DEBUG("[DEBUG] Found {} policies", policies.size());
  createAllPolicies(policies);

  if (Status s = makeSets(*ctx, policies); !s) return std::unexpected(s.error());

  if (geoSite && !geoSite->empty()) {
    GeoSiteMerge merge = mergeGeoSiteDomains(*ctx->AllTargets, std::move(*geoSite));
    geoSite.reset();
    logf("[INFO] GeoSite: loaded {} domains ({} added to watchlist, {} already existed)", merge.total, merge.added,
         merge.total - merge.added);
  }

  (void)ctx->SetupRouting();
  if (Status s = ctx->SetupIptables(); !s) return wrapErr("setup iptables", s.error());
  VTRD_DEBUG("[DEBUG] Loaded {} domains", ctx->AllTargets->size());
  return ctx;
}

// Steps 17 to 23 (without the closing of the log).
Status serve(const std::shared_ptr<IntegrationContext>& ctx) {
  const Config& cfg = *ctx->config;
  auto created = NFLOGMonitor::New(*ctx->AllTargets, kMonitorWorkers, cfg.ConntrackFlush, cfg.PolicyOrder);
  if (!created) return wrapErr("monitor create", created.error());
  std::unique_ptr<NFLOGMonitor> monitor = std::move(*created);

  // Blocks the control signals in this thread, so the threads started below
  // inherit the mask and only the listener receives them.
  Event shutdown;
  std::unique_ptr<SignalHandler> handler = SignalHandler::New(ctx, *monitor, shutdown);

  ServingTasks tasks{
      [&] { return monitor->Start(); },
      [&] { handler->Start(); },
      [&] { handler->Stop(); },
  };
  return serveUntilShutdown(tasks, shutdown, [&] {
    MonitorStats stats = monitor->GetStats();
    logf("[INFO] Stats: packets={}, queries={}, answers={}", stats.PacketsReceived, stats.QueriesMatched,
         stats.AnswersProcessed);
    logLine("[INFO] Cleaning up...");
    (void)ctx->Cleanup();
    logLine("[INFO] Rules cleaned successfully");
  });
}

// The whole life of the daemon except the closing of the log, so that the
// caller can still write the fatal line to the log file.
Status runUntilLogClose() {
  Result<Config> loaded = loadConfig();
  if (!loaded) return std::unexpected(loaded.error());
  auto config = std::make_shared<const Config>(std::move(*loaded));
  if (!config->AutoStart) {
    writeStdout("[INFO] AutoStart=false. Exiting.\n");
    return ok();
  }

  if (Status s = setupLogging(*config); !s) return wrapErr("logging setup", s.error());
  if (Status s = checkInputFiles(*config); !s) return wrapErr("input file", s.error());
  if (Status s = createPIDFile(kPIDFilePath); !s) return wrapErr("PID file", s.error());
  DeferredCleanup cleanup;
  cleanup.add([] { removePIDFile(kPIDFilePath); });

  auto ctx = prepare(config);
  if (!ctx) return std::unexpected(ctx.error());
  return serve(*ctx);
}

}  // namespace

Status run() {
  Status result = runUntilLogClose();
  closeLogging();
  return result;
}

int vtrdMain() {
  // Until the signal handler takes them over, SIGUSR1 does nothing and
  // SIGINT/SIGTERM end the process at once.
  ::signal(SIGUSR1, SIG_IGN);
  Status result = runUntilLogClose();
  if (!result) logf("[FATAL] {}", result.error());
  closeLogging();
  return result ? 0 : 1;
}

}  // namespace vtrd
