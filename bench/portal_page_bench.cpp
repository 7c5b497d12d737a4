// In-process cost of the portal's hot answers, split into their parts: the
// unpaid probe, the landing page, the page's data (database reads) alone and
// the template render alone, over the tests' service stack (real SQLite in
// a temporary folder, the real session manager, billing engine and voucher
// service; firewall and shaping fakes that record nothing).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "admin/tables.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/template_set.hpp"
#include "portal/portal_handler.hpp"
#include "portal/tables.hpp"
#include "store/mapper.hpp"
#include "support/service_stack.hpp"

namespace qv {
namespace {

// The source tree (for its portal templates).
const std::filesystem::path kSourceDir = QV_SOURCE_DIR;

test::StackOptions Quiet() {
  test::StackOptions o;
  o.seed_defaults = false;
  o.record_events = false;
  o.more_tables = {AddAdminTables, AddPortalTables};
  return o;
}

struct Bed {
  test::ServiceStack stack{Quiet()};
  std::unique_ptr<PortalHandler> portal;
  Router router;

  Bed() {
    stack.firewall.SetRecording(false);
    stack.shaper.SetRecording(false);
    (void)SetSetting(stack.db(), "first_boot_complete", "true", "system");
    (void)SetSetting(stack.db(), "free_time_enabled", "true", "portal");
    for (int i = 1; i <= 5; ++i) {
      TimerRate r;
      r.AmountPesos = i * 5;
      r.DurationMins = i * 30;
      r.SortOrder = i;
      (void)Insert(stack.db(), r);
    }
    stack.config.portal.title = "Piso WiFi";
    stack.config.network.lan.ip = "10.0.0.1";
    portal = std::make_unique<PortalHandler>(stack.db(), *stack.sessions, *stack.billing, *stack.vouchers, stack.config,
                                             kSourceDir, stack.clock);
    Router& client =
        router.Group("/", {ClientIdentify(false, [](std::string_view) { return std::string("AA:BB:CC:DD:EE:01"); })});
    portal->RegisterPortalRoutes(client);
  }
  ~Bed() {
    portal.reset();
    stack.sessions->Stop();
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
