// HTTP layer benchmarks.
//
//   http_bench                      micro-benchmarks (router, JSON writer, hub encode)
//   http_bench serve PORT DIR       the real route table and server on 127.0.0.1:PORT,
//                                   static files from DIR, until killed (for wrk)
//   http_bench wsclients PORT N     holds N portal websockets open (distinct MACs)
//                                   and prints "open N" once they are all up
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.hpp"
#include "http/http_server.hpp"
#include "http/hub.hpp"
#include "http/json_helpers.hpp"
#include "support/loopback_client.hpp"

namespace {

// Each iteration builds a fresh GET /api/health request and passes it through the CORS wrapper and
// router, so the request's construction is timed too.
void BM_RouterHealth(benchmark::State& state) {
  qv::DidiDeps deps;
  deps.Partial = true;
  qv::DidiApp app = qv::SetupRouter(deps).value();
  qv::Handler h = qv::Cors(app.Router->AsHandler());
  for (auto _ : state) {
    qv::Request r;
    r.method = "GET";
    r.path = r.target = "/api/health";
    r.remote_addr = "10.0.0.2:4000";
    benchmark::DoNotOptimize(h(r));
  }
}
BENCHMARK(BM_RouterHealth);

// The JSON value is built once outside the loop, so each iteration times only the writing of the
// nested event object.
void BM_WriteJSONText(benchmark::State& state) {
  qv::json v = {{"event", "session:tick"},
                {"data", {{"mac", "AA:BB:CC:DD:EE:FF"}, {"remaining", 3599}, {"rate", 5.0}, {"paused", false}}}};
  for (auto _ : state) benchmark::DoNotOptimize(qv::jsontext::Write(v));
}
BENCHMARK(BM_WriteJSONText);

int Serve(int port, const char* dir) {
  // The hub, app and server are function statics, so they outlive this call and are destroyed only
  // at program exit, after Shutdown has run.
  static qv::Hub hub;
  qv::DidiDeps deps;
  deps.Partial = true;
  deps.Hub = &hub;
  deps.DevMode = true;  // wsclients name their MAC with X-Test-MAC
  deps.StaticDir = std::string(dir) + "/static";
  deps.AdminDist = std::string(dir) + "/dist";
  deps.ThemeDir = std::string(dir) + "/theme";
  // Every neighbour lookup answers empty, so no client gets a MAC from its address.
  deps.MacLookup = [](std::string_view) { return std::string(); };
  static qv::DidiApp app = qv::SetupRouter(deps).value();
  qv::HttpServerOptions o;
  o.address = "127.0.0.1";
  o.port = static_cast<uint16_t>(port);
  o.route_traits = app.Router->AsTraitsFn();
  o.max_websockets_per_client = 1 << 20;  // the socket clients all come from loopback
  static qv::HttpServer server(o, qv::Cors(app.Router->AsHandler()));
  qv::Status s = server.Start();
  if (!s.ok()) {
    fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  printf("listening %d\n", server.Port());
  fflush(stdout);
  // Blocking SIGTERM and SIGINT on this thread lets sigwait take them instead of their default
  // action running here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.Shutdown(std::chrono::seconds(10));
  return 0;
}

int WsClients(int port, int n) {
  std::vector<std::unique_ptr<qv::test::RawConn>> conns;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<qv::test::RawConn>(static_cast<uint16_t>(port));
    if (!c->ok()) {
      fprintf(stderr, "connect %d failed\n", i);
      return 1;
    }
    char mac[32];
    // The MAC carries i in its last two bytes: for i = 300, 300>>8 = 1 and 300&0xFF = 0x2C, giving
    // 02:00:00:00:01:2C. The MACs stay distinct below 65536 clients.
    snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
    std::string req =
        std::string("GET /ws/portal HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Test-MAC: " + mac + "\r\n\r\n";
    // rfind at position 0 is a prefix test, so the handshake passes only if the reply headers
    // start with the 101 status line.
    if (!c->Send(req) || c->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0) != 0) {
      fprintf(stderr, "handshake %d failed\n", i);
      return 1;
    }
    // The connections are kept in the vector so they stay open while pause blocks below.
    conns.push_back(std::move(c));
  }
  printf("open %d\n", n);
  fflush(stdout);
  pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A mode word with fewer than three arguments falls through to running the micro-benchmarks.
  if (argc >= 4 && std::string(argv[1]) == "serve") return Serve(atoi(argv[2]), argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "wsclients") return WsClients(atoi(argv[2]), atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
