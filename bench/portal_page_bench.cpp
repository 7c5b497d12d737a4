// In-process cost of the portal's hot answers, split into their parts: the
// unpaid probe, the landing page, the page's data (database reads) alone and
// the template render alone. Real SQLite in a temporary folder, the real
// session manager and billing engine, no-op firewall and shaping.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <set>
#include <unistd.h>
#include <string>

#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/template_set.hpp"
#include "network/enforcement.hpp"
#include "portal/portal_handler.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "vending/billing_engine.hpp"
#include "vending/session/session_manager.hpp"
#include "vending/voucher_service.hpp"

namespace qv {
namespace {

class NoFirewall final : public ClientFirewall {
 public:
  Status AllowClient(const std::string&, const std::string&) override { return {}; }
  Status BlockClient(const std::string&, const std::string&) override { return {}; }
  Result<std::set<std::string>> ListAllowedMACs() override { return std::set<std::string>{}; }
  Result<std::set<std::string>> ListAllowedIPs() override { return std::set<std::string>{}; }
  Status AddDataCounter(const std::string&) override { return {}; }
  Result<int64_t> GetDataUsage(const std::string&) override { return int64_t{0}; }
  Status RemoveDataCounter(const std::string&) override { return {}; }
  Status FlushConntrack(const std::string&) override { return {}; }
};
class NoShaper final : public ClientShaper {
 public:
  Status AddClientShaping(const std::string&, const std::string&, int32_t, int32_t) override { return {}; }
  Status RemoveClientShaping(const std::string&) override { return {}; }
  bool HasClient(const std::string&) override { return false; }
};

// The source tree (for its portal templates).
const std::filesystem::path kSourceDir = std::filesystem::path(__FILE__).parent_path().parent_path();

struct Bed {
  std::filesystem::path dir;
  std::unique_ptr<Database> db;
  Config cfg;
  NoFirewall fw;
  NoShaper shaper;
  std::unique_ptr<SessionManager> sessions;
  std::unique_ptr<BillingEngine> billing;
  std::unique_ptr<VoucherService> vouchers;
  std::unique_ptr<PortalHandler> portal;
  Router router;

  Bed() {
    dir = std::filesystem::temp_directory_path() / ("qv-portal-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = std::move(Database::Open((dir / "quelvano.db").string())).value();
    (void)Migrate(*db);
    (void)SetSetting(*db, "first_boot_complete", "true", "system");
    (void)SetSetting(*db, "free_time_enabled", "true", "portal");
    for (int i = 1; i <= 5; ++i) {
      TimerRate r;
      r.AmountPesos = i * 5;
      r.DurationMins = i * 30;
      r.SortOrder = i;
      (void)Insert(*db, r);
    }
    cfg.portal.title = "Piso WiFi";
    cfg.network.lan.ip = "10.0.0.1";
    SessionManagerOptions opts;
    opts.persist_path = (dir / "persisted.json").string();
    sessions = std::make_unique<SessionManager>(*db, fw, shaper, RealClock(), opts);
    billing = std::make_unique<BillingEngine>(*db, *sessions, nullptr);
    vouchers = std::make_unique<VoucherService>(*db);
    portal = std::make_unique<PortalHandler>(*db, *sessions, *billing, *vouchers, cfg,
                                             kSourceDir, nullptr);
    Router& client = router.Group("/", {ClientIdentify(false, [](std::string_view) {
                                          return std::string("AA:BB:CC:DD:EE:01");
                                        })});
    portal->Register(client);
  }
  ~Bed() {
    portal.reset();
    billing.reset();
    sessions->Stop();
    sessions.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  Request Get(const char* path) {
    Request r;
    r.method = "GET";
    r.target = r.path = path;
    r.remote_addr = "10.0.0.23:40000";
    r.headers.Set("User-Agent", "Mozilla/5.0 (Linux; Android 14) Mobile");
    return r;
  }
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

void BM_ProbeUnpaid(benchmark::State& state) {
  Bed& b = TheBed();
  for (auto _ : state) {
    Request r = b.Get("/generate_204");
    benchmark::DoNotOptimize(b.router.Serve(r));
  }
}
BENCHMARK(BM_ProbeUnpaid)->ThreadRange(1, 8)->UseRealTime();

void BM_LandingPage(benchmark::State& state) {
  Bed& b = TheBed();
  for (auto _ : state) {
    Request r = b.Get("/");
    benchmark::DoNotOptimize(b.router.Serve(r));
  }
}
BENCHMARK(BM_LandingPage)->ThreadRange(1, 8)->UseRealTime();

void BM_PageDataOnly(benchmark::State& state) {
  Bed& b = TheBed();
  Request r = b.Get("/");
  bool has = false;
  for (auto _ : state) benchmark::DoNotOptimize(b.portal->PageData(r, "AA:BB:CC:DD:EE:01", &has));
}
BENCHMARK(BM_PageDataOnly)->ThreadRange(1, 8)->UseRealTime();

void BM_RenderOnly(benchmark::State& state) {
  Bed& b = TheBed();
  Request r = b.Get("/");
  bool has = false;
  nlohmann::json data = b.portal->PageData(r, "AA:BB:CC:DD:EE:01", &has);
  static TemplateSet pages = LoadPortalTemplates(kSourceDir);
  for (auto _ : state) benchmark::DoNotOptimize(pages.Render("landing.html", data));
}
BENCHMARK(BM_RenderOnly)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
