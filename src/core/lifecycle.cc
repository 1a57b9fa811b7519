#include "core/lifecycle.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/shutdown.h"
#include "base/sync.h"
#include "core/config_reader.h"
#include "core/input_files.h"
#include "core/integration.h"
#include "core/logging_setup.h"
#include "core/pid_file.h"
#include "core/signal_handler.h"
#include "core/state_saver.h"
#include "core/target_marks_refresh.h"
#include "core/startup_steps.h"
#include "core/status_collector.h"
#include "core/status_file.h"
#include "core/status_writer.h"
#include "core/teardown.h"
#include "core/warm_start.h"
#include "direct/classification.h"
#include "capture/dns_monitor.h"
#include "capture/match_journal.h"
#include "geodata/geosite_loader.h"
#include "kernel/answered_members.h"
#include "kernel/conntrack_timestamps.h"
#include "kernel/ipset_init.h"
#include "kernel/ipset_admin.h"
#include "marking/rci.h"
#include "targets/cidr_file.h"
#include "targets/distinct_names.h"
#include "targets/policy_order.h"

namespace vtrd {
namespace {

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

std::unexpected<Error> configError(const Error& error) {
  // The logger is not set up yet: this line goes to the console as it is.
  writeStdout(fmt::format("[ERROR] Failed to read config: {}\n", error));
  return wrapErr("config error", error);
}

// The GeoSite rules of the watchlist and their domain map. Targets that are
// interfaces (direct routing) never become policies.
std::optional<TargetMap> loadGeoSite(const IntegrationContext& ctx, std::set<std::string>& policies) {
  const Config& cfg = *ctx.config;
  const Result<std::vector<GeoSiteRule>>& rules = ctx.geoSiteRules;
  if (cfg.geoSiteFilePaths.empty()) {
    if (rules && !rules->empty()) logLine("[WARN] GeoSite directives found in watchlist but GeoSiteFile not configured");
    return std::nullopt;
  }
  if (!rules) {
    logf("[WARN] Failed to parse GeoSite rules from watchlist: {}", rules.error());
    return std::nullopt;
  }
  if (rules->empty()) return std::nullopt;

  TargetMap geoSite = buildGeoSiteDomainMap(cfg.geoSiteFilePaths, *rules);
  for (const std::string& name : distinctTargetNames(geoSite)) {
    bool isInterface = cfg.directRouteEnabled && ctx.interfaceCache &&
                       classifyTarget(*ctx.interfaceCache, name) == kTargetInterface;
    if (!isInterface) policies.insert(name);
  }
  return geoSite;
}

// The policy names of the CIDR file; its interface blocks get their set
// pair and route like the watchlist's interfaces.
Status addCIDRPolicies(IntegrationContext& ctx, std::set<std::string>& policies) {
  const Config& cfg = *ctx.config;
  if (!cfg.cidrEnabled || cfg.cidrFilePath.empty()) return ok();
  if (cfg.directRouteEnabled && ctx.interfaceCache) {
    auto names = parseCIDRWithClassification(*ctx.interfaceCache, cfg.cidrFilePath, ctx.watchlistTargets);
    if (!names) {
      logf("[WARN] Failed to parse CIDR with classification: {}", names.error());
      return ok();
    }
    policies.insert(names->policies.begin(), names->policies.end());
    for (const std::string& name : names->interfaces) {
      if (Status s = ctx.addInterfaceTarget(name); !s) return s;
    }
    return ok();
  }
  for (std::string& name : getPolicyNamesFromCIDR(cfg.cidrFilePath, ctx.watchlistTargets)) {
    policies.insert(std::move(name));
  }
  return ok();
}

// What start-up hands to serving besides the context: the table of the
// members vtrd added (filled first by the warm start) and the members the
// warm start put back.
struct AnsweredState {
  std::shared_ptr<SharedAnsweredMembers> members = std::make_shared<SharedAnsweredMembers>();
  std::vector<RestoredSet> restored;
};

// The set pairs of every policy and interface target, the CIDR file's
// addresses in them, and the warm start's members in those that came up
// empty.
Status makeSets(IntegrationContext& ctx, const std::vector<std::string>& policyList, AnsweredState& answered) {
  const Config& cfg = *ctx.config;
  ctx.policyIPSetPairs = pairsForNames(policyList);
  std::vector<IPSetPair> allPairs = ctx.policyIPSetPairs;
  allPairs.insert(allPairs.end(), ctx.interfaceIPSetPairs.begin(), ctx.interfaceIPSetPairs.end());
  VTRD_DEBUG("[DEBUG] Creating {} ipset pairs ({} policy, {} interface)", allPairs.size(),
             ctx.policyIPSetPairs.size(), ctx.interfaceIPSetPairs.size());
  VTRD_DEBUG("[DEBUG] clearIPSet: {}", cfg.clearIPSet);
  VTRD_DEBUG("[DEBUG] IpsetEnableTimeout: {}, IpsetTimeout: {}", cfg.ipsetEnableTimeout, cfg.ipsetTimeout);

  // One admin (one netlink socket) serves every set below; it closes
  // when this function returns.
  auto manager = IPSetAdmin::create();
  if (!manager) return fail(manager.error().wrap("create netlink manager").wrap("init policy ipsets"));
  IPSetAdmin& mgr = **manager;
  if (Status s = initializeAllIPSets(mgr, ctx.policyIPSetPairs, cfg.clearIPSet, cfg.ipsetEnableTimeout,
                                     cfg.ipsetTimeout);
      !s) {
    return wrapErr("init policy ipsets", s.error());
  }
  if (cfg.directRouteEnabled && !ctx.interfaceIPSetPairs.empty()) {
    if (Status s = initializeAllIPSets(mgr, ctx.interfaceIPSetPairs, cfg.clearIPSet, cfg.ipsetEnableTimeout,
                                       cfg.ipsetTimeout);
        !s) {
      return wrapErr("init interface ipsets", s.error());
    }
  }
  // Which sets came up empty is read before the CIDR and GeoIP entries go in.
  std::vector<TargetSet> targetSets;
  if (!cfg.stateFilePath.empty() && !cfg.clearIPSet) targetSets = readTargetSets(mgr, allPairs);
  if (cfg.cidrEnabled) {
    if (cfg.cidrFilePath.empty()) return fail("CIDRfile not specified");
    if (Status s = addCIDRToIPSets(mgr, cfg.cidrFilePath, allPairs, cfg.ipsetEnableTimeout, cfg.ipsetTimeout,
                                   cfg.geoIPFilePaths);
        !s) {
      logf("[WARN] CIDR add error: {}", s.error());
    }
  }
  answered.restored = warmStart(cfg, mgr, targetSets, *answered.members);
  return ok();
}

// A shutdown requested during start-up ends it between two steps; the
// caller tells this apart from a failure by the request itself.
Status stopIfRequested() {
  if (shutdown::requested()) return fail("start-up interrupted by a shutdown signal");
  return ok();
}

// From here on only the map of all targets is read (by the monitor); the
// maps per kind of target are copies of its parts. What start-up freed goes
// back to the system: the daemon lives on a router with little memory.
void releaseStartupMemory(IntegrationContext& ctx) {
  if (ctx.policyTargets != ctx.allTargets) ctx.policyTargets = std::make_shared<TargetMap>();
  if (ctx.interfaceTargets != ctx.allTargets) ctx.interfaceTargets = std::make_shared<TargetMap>();
  ::malloc_trim(0);
}

// Everything between the PID file and the monitor: the targets, the router's
// policies, the sets, the routes and the rules.
Status prepare(const std::shared_ptr<IntegrationContext>& ctx, AnsweredState& answered) {
  const std::shared_ptr<const Config>& config = ctx->config;
  if (Status s = ctx->initialize(); !s) return wrapErr("initialize", s.error());
  if (Status s = stopIfRequested(); !s) return s;

  std::set<std::string> policySet = distinctTargetNames(*ctx->policyTargets);
  std::optional<TargetMap> geoSite = loadGeoSite(*ctx, policySet);
  if (Status s = addCIDRPolicies(*ctx, policySet); !s) return wrapErr("initialize", s.error());

  std::vector<std::string> policies =
      sortPolicies(std::vector<std::string>(policySet.begin(), policySet.end()), config->policyOrder);
  VTRD_DEBUG("[DEBUG] Found {} policies", policies.size());
  createAllPolicies(policies);
  if (Status s = stopIfRequested(); !s) return s;

  if (Status s = makeSets(*ctx, policies, answered); !s) return std::unexpected(s.error());
  if (Status s = stopIfRequested(); !s) return s;

  if (geoSite && !geoSite->empty()) {
    GeoSiteMerge merge = mergeGeoSiteDomains(*ctx->allTargets, std::move(*geoSite));
    geoSite.reset();
    logf("[INFO] GeoSite: loaded {} domains ({} added to watchlist, {} already existed)", merge.total, merge.added,
         merge.total - merge.added);
  }

  (void)ctx->setupRouting();
  if (Status s = stopIfRequested(); !s) return s;
  if (Status s = ctx->setupIptables(); !s) return wrapErr("setup iptables", s.error());
  VTRD_DEBUG("[DEBUG] Loaded {} domains", ctx->allTargets->size());
  releaseStartupMemory(*ctx);
  return ok();
}

// The status file while the daemon serves: the match journal the answer
// path records into, and the writer's thread. The file goes at the stop.
struct StatusKeeping {
  MatchJournal journal;
  StatusCollector collector;
  StatusWriter writer;

  StatusKeeping(const IntegrationContext& ctx, const Monitor& monitor)
      : journal(statusTargetNames(ctx)),
        collector(ctx, monitor, journal, matchTimeNow()),
        writer(kStatusFilePath, [this] { return formatStatusReport(collector.collect()); },
               [this] { return collector.changeMark(); }) {
    installMatchJournal(&journal);
    writer.start();
  }
  ~StatusKeeping() { stop(); }
  void stop() {
    writer.stop();
    installMatchJournal(nullptr);
  }
};

void logStats(const Config& cfg, const MonitorStats& stats) {
  logf("[INFO] Stats: packets={}, queries={}, answers={}", stats.packetsReceived, stats.queriesMatched,
       stats.answersProcessed);
  logf("[INFO] Stats: answers dropped by the kernel={}, dropped at stop={}", stats.kernelDrops, stats.droppedAtStop);
  logf("[INFO] Ignored: off-question records={}, refused addresses={}", stats.offQuestionRecords,
       stats.addressesRefused);
  if (cfg.holdAnswers) {
    logf("[INFO] Stats: held={}, verdicts={}, accepted on deadline={}, queue-full bypasses={}", stats.packetsHeld,
         stats.verdicts, stats.acceptedOnDeadline, stats.queueBypasses);
  }
  if (cfg.conntrackFlush) {
    logf("[INFO] Stats: flush walks={}, deleted by walks={}, deleted on new connections={}, event overruns={}",
         stats.flushWalks, stats.flushWalkDeleted, stats.flushFastDeleted, stats.flushEventOverruns);
  }
  logf("[INFO] Stats: renewed members={}", stats.renewals);
  logf("[INFO] Stats: TCP messages reassembled={}, TCP flows dropped={}", stats.tcpMessages, stats.tcpFlowsDropped);
}

// The monitor runs on threads of its own; this thread serves the signals
// until a shutdown signal, then logs the statistics and cleans up. The result
// is the monitor's start error, else the clean-up's.
Status serve(const std::shared_ptr<IntegrationContext>& ctx, std::unique_ptr<SignalSource> signals,
             AnsweredState& answered) {
  const Config& cfg = *ctx->config;
  refreshTargetMarks(*ctx);
  // Before the first answer: the flush tells connections opened after their
  // address joined its set by the start times.
  if (cfg.conntrackFlush) ensureConntrackTimestamps();
  auto created = DNSMonitor::create(cfg.holdAnswers ? CaptureMode::kHold : CaptureMode::kNFLOG, *ctx->allTargets,
                                    cfg.conntrackFlush, cfg.policyOrder, answered.members);
  if (!created) return endUnfinishedStart(*ctx, wrapErr("monitor create", created.error()));
  DNSMonitor& monitor = **created;
  monitor.noteRestored(answered.restored);
  answered.restored.clear();
  std::optional<StateSaver> saver;
  if (!cfg.stateFilePath.empty()) saver.emplace(*answered.members, cfg.stateFilePath);

  // SIGUSR1 during start-up has no effect; a shutdown signal stays queued
  // and is served at once.
  signals->discardRefreshes();
  Event shutdown;
  StatusKeeping status(*ctx, monitor);
  std::unique_ptr<SignalHandler> handler =
      SignalHandler::create(std::move(signals), ctx, monitor, shutdown, [&status] { status.writer.writeSoon(); });

  if (saver) saver->start();
  Status served = monitor.start();
  if (served) {
    handler->listenUntilStopped();
  } else {
    logf("[ERROR] Monitor error: {}", served.error());
  }
  // No refresh may add a rule back after the clean-up.
  handler->stop();
  logStats(cfg, monitor.getStats());
  // The monitor has stopped: the last members are in the table.
  if (saver) saver->stop();
  status.stop();
  Status cleaned = removeInstalledRules(*ctx);
  if (!served) return served;
  return cleaned;
}

// The whole life of the daemon except the closing of the log, so that the
// caller can still write the fatal line to the log file.
Status runUntilLogClose(std::unique_ptr<SignalSource> signals) {
  Result<ConfigFile> file = readConfigFile(kConfigPath);
  if (!file) return configError(file.error());
  // Before any other key is judged: a file that does not start vtrd is
  // never refused, nor warned about, for its other values.
  if (!file->autoStart()) {
    writeStdout("[INFO] AutoStart=false. Exiting.\n");
    return ok();
  }
  Result<Config> loaded = interpretConfig(std::move(*file));
  if (!loaded) return configError(loaded.error());
  auto config = std::make_shared<const Config>(std::move(*loaded));

  if (Status s = setupLogging(*config); !s) return wrapErr("logging setup", s.error());
  if (Status s = checkInputFiles(*config); !s) return wrapErr("input file", s.error());
  if (Status s = createPIDFile(kPIDFilePath); !s) return wrapErr("PID file", s.error());
  DeferredCleanup cleanup;
  cleanup.add([] { removePIDFile(kPIDFilePath); });

  auto ctx = std::make_shared<IntegrationContext>();
  ctx->config = config;
  AnsweredState answered;
  Status started = prepare(ctx, answered);
  // A failed or interrupted start removes what it installed, like a stop.
  if (!started || shutdown::requested()) return endUnfinishedStart(*ctx, std::move(started));
  return serve(ctx, std::move(signals), answered);
}

}  // namespace

int vtrdMain() {
  // One malloc arena: the answer path does not allocate, and an arena per
  // thread costs resident memory for nothing.
  ::mallopt(M_ARENA_MAX, 1);
  // First of all: from here on SIGINT and SIGTERM are read by the
  // subscription's thread instead of ending the process, and start-up sees
  // them between its steps and in its waits; SIGUSR1 stays without effect
  // until the daemon serves.
  Result<std::unique_ptr<SignalSource>> signals = subscribeProcessSignals();
  if (!signals) {
    logf("[FATAL] signal subscription: {}", signals.error());
    return 1;
  }
  Status result = runUntilLogClose(std::move(*signals));
  if (!result) logf("[FATAL] {}", result.error());
  closeLogging();
  return result ? 0 : 1;
}

}  // namespace vtrd
