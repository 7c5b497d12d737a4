// The maintenance archive paths on an installation folder of the size a
// board carries (the database, the theme, a few hundred small files): the
// backup archive (with the database snapshot) and the restore's check and
// extraction of that archive. Reports bytes per second of the folder.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "admin/maintenance/archive_extractor.hpp"
#include "admin/maintenance/backup_archive.hpp"
#include "support/log_capture.hpp"
#include "support/service_stack.hpp"

namespace {

using namespace qv;

struct Folder {
  explicit Folder(int files) {
    std::mt19937 rng(7);
    std::string noise(64 * 1024, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    // A photo-like background (incompressible) and many small text files.
    stack.dir.Write("theme/background.jpg", noise + noise + noise + noise);
    bytes += 4 * noise.size();
    for (int i = 0; i < files; ++i) {
      std::string text(2048, static_cast<char>('a' + i % 26));
      stack.dir.Write("static/f" + std::to_string(i) + ".txt", text);
      bytes += text.size();
    }
  }
  test::LogCapture quiet;
  test::ServiceStack stack;
  uint64_t bytes = 0;
};

std::string Backup(Folder& f) {
  BackupSource src;
  src.install_dir = f.stack.dir.str();
  src.db = &f.stack.db();
  src.database_path = f.stack.DatabasePath();
  std::string out;
  (void)WriteBackupArchive(src, [&](std::string_view piece) {
    out.append(piece);
    return Status();
  });
  return out;
}

void BM_Backup(benchmark::State& state) {
  Folder f(static_cast<int>(state.range(0)));
  size_t size = 0;
  for (auto _ : state) size = Backup(f).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["archive_KiB"] = static_cast<double>(size) / 1024;
}
BENCHMARK(BM_Backup)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State& state) {
  Folder f(static_cast<int>(state.range(0)));
  const std::string archive = Backup(f);
  test::TempDir out;
  ExtractOptions x;
  x.install_dir = out.str();
  x.skip_program = true;
  x.live_database = (out / "quelvano.db").string();
  ArchiveExtractor ex(x);
  for (auto _ : state) {
    if (!ex.Check({archive, {}}).ok() || !ex.Extract({archive, {}}).ok()) state.SkipWithError("restore failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_Restore)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
