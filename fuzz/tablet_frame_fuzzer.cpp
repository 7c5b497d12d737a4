// Frames a tablet sends on its websocket, through the rental service's
// frame handling, over a migrated database in a temporary folder.
//
// (The portal and admin sockets only listen: the server discards what they
// send, so the tablet's frames are the only received messages the program
// decodes.)
//
// Checks: no frame crashes the handler; after any frame the tablet's row is
// still the one row, with its identity unchanged, and it never holds a
// session expiry without a session (the handler stores what the tablet
// reports, so that is what it may never store).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "http/hub.hpp"
#include "rental/records.hpp"
#include "rental/service.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "tablet_frame_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

constexpr const char* kUUID = "fuzz-tablet-0001";

struct Bed {
  std::string dir;
  std::unique_ptr<qv::Database> db;
  qv::Hub hub;
  std::unique_ptr<qv::rental::Service> service;

  Bed() {
    qv::log::SetSink([](std::string_view) {});
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/qv-frame-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp", tmpl);
    dir = tmpl;
    auto opened = qv::Database::Open(dir + "/quelvano.db", 1);
    if (!opened.ok()) Fail("open", opened.status().message());
    db = std::move(*opened);
    if (qv::Status s = qv::Migrate(*db, {qv::AddStoreTables, qv::AddRentalTables}); !s.ok())
      Fail("migrate", s.message());
    auto ins = db->Exec(
        "INSERT INTO rental_tablets (machine_uuid, device_token, name, paired_at, updated_at) "
        "VALUES (?, 'digest', 'Tablet 1', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {std::string(kUUID)});
    if (!ins.ok()) Fail("insert tablet", ins.status().message());
    service = std::make_unique<qv::rental::Service>(*db, hub, nullptr);
  }
  ~Bed() {
    service.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bed& bed = TheBed();
  std::string frame(reinterpret_cast<const char*>(data), size);
  bed.service->HandleInbound(kUUID, frame);

  int64_t rows = 0;
  std::string uuid;
  bool expiry_without_session = false;
  qv::Status s = bed.db->Query("SELECT machine_uuid, active_session_id, session_unlock_expires_at FROM rental_tablets",
                               {}, [&](const qv::Row& r) {
                                 ++rows;
                                 uuid = r.Text(0);
                                 if ((r.IsNull(1) || r.Text(1).empty()) && !r.IsNull(2)) expiry_without_session = true;
                               });
  if (!s.ok()) Fail("query", s.message());
  if (rows != 1 || uuid != kUUID) Fail("the tablet's row changed identity", uuid);
  if (expiry_without_session) Fail("a session expiry without a session", frame);
  return 0;
}
