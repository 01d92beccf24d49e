// The spool's append and drain rates beside SQLite in WAL mode doing the
// same on the same disk, and beside a bare write(2) of the same bytes (the
// floor: what any log on this file system costs).
//
// A record is a typical point: topic data/project/table/device and a JSON
// payload of about 200 bytes.
//
//   Append/0,1,2   the spool with sync kNever, kBatch (Sync per 64 records),
//                  kAlways (fdatasync per record)
//   SqliteInsert/0 synchronous=OFF, a row per transaction
//   SqliteInsert/1 synchronous=NORMAL, a transaction per 64 rows (in WAL
//                  mode NORMAL syncs only at checkpoints)
//   SqliteInsert/2 synchronous=FULL, a transaction per 64 rows (synced per
//                  transaction: the twin of kBatch)
//   SqliteInsert/3 synchronous=FULL, a row per transaction (twin of kAlways)
//   RawWrite       write(2) of the record's bytes to a file, nothing else
//   Drain/0,1      Peek(64) + Remove of a full spool, head file written
//                  without (kNever) and with (kBatch) its fdatasync
//   SqliteDrain/0,1 SELECT ... LIMIT 64 + DELETE in one transaction, with
//                  synchronous=OFF and FULL
//   Lockstep       Append, Peek(1) and Remove of each record (kNever): a
//                  forwarder that keeps up
//   Crc32c/0,1     the CRC of one record's body: table, SSE4.2 instruction
//   Open           Open of a spool of 500k records (about 120 MB, in the
//                  page cache): the scan a restart costs, per record
//
// Counters: rec/s (items_per_second) and cpu_us/rec, the CPU of this
// process (user + system, from /proc/self/stat) per record. The files go to
// a fresh directory under $TMPDIR (or /tmp): point it at the disk to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "spool/crc32c.h"
#include "spool/record.h"
#include "spool/spool.h"

namespace trel::spool {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTopic = {"data", "project", "table", "device"};
constexpr int kBatch = 64;

std::string Point() {
  std::string p = R"({"ts":1734508800000,"fields":{"temperature":21.53,"humidity":48.2,"pressure":1013.25,)"
                  R"("voltage":229.8,"current":4.12,"status":"running","serial":"TM-0042-7781"}})";
  p.resize(200, ' ');
  return p;
}

// CPU (user + system) of this process so far, in microseconds.
double ProcessCpuMicros() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned long long utime = 0, stime = 0;
  // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  std::sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
              &stime);
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A fresh directory, removed with its files when the benchmark ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tm-spool-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Records the counters of a run of state.iterations() batches of `per_iteration` records.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state), cpu0_(ProcessCpuMicros()) {}
  void Finish(int64_t per_iteration) {
    const double records = static_cast<double>(state_.iterations() * per_iteration);
    state_.SetItemsProcessed(state_.iterations() * per_iteration);
    state_.counters["cpu_us/rec"] = (ProcessCpuMicros() - cpu0_) / records;
  }

 private:
  benchmark::State& state_;
  double cpu0_;
};

std::unique_ptr<Spool> OpenSpool(const fs::path& dir, SyncMode mode) {
  auto s = Spool::Open(dir, {.max_bytes = uint64_t{8} << 30, .sync = mode});
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::abort();
  }
  return std::move(s).value();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::abort();
  }
}

void Append(benchmark::State& state) {
  const SyncMode modes[] = {SyncMode::kNever, SyncMode::kBatch, SyncMode::kAlways};
  const SyncMode mode = modes[state.range(0)];
  ScratchDir dir;
  auto spool = OpenSpool(dir.path(), mode);
  const std::string point = Point();
  int64_t n = 0;
  CpuCounter cpu(state);
  for (auto _ : state) {
    Check(spool->Append(kTopic, point).ok(), "append");
    if (mode == SyncMode::kBatch && ++n % kBatch == 0) Check(spool->Sync().ok(), "sync");
  }
  cpu.Finish(1);
}
BENCHMARK(Append)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void RawWrite(benchmark::State& state) {
  ScratchDir dir;
  const int fd = ::open((dir.path() / "raw").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string record;
  AppendRecord(record, kTopic, Point());
  CpuCounter cpu(state);
  for (auto _ : state) Check(::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()), "write");
  cpu.Finish(1);
  ::close(fd);
}
BENCHMARK(RawWrite)->UseRealTime();

class Db {
 public:
  Db(const fs::path& path, const char* synchronous) {
    Check(sqlite3_open(path.c_str(), &db_) == SQLITE_OK, "sqlite3_open");
    Exec("PRAGMA journal_mode=WAL");
    Exec(std::string("PRAGMA synchronous=") + synchronous);
    Exec("CREATE TABLE IF NOT EXISTS spool (id INTEGER PRIMARY KEY, topic TEXT NOT NULL, payload BLOB NOT NULL)");
    insert_ = Prepare("INSERT INTO spool (topic, payload) VALUES (?, ?)");
    select_ = Prepare("SELECT id, topic, payload FROM spool ORDER BY id LIMIT ?");
    remove_ = Prepare("DELETE FROM spool WHERE id <= ?");
  }
  ~Db() {
    for (sqlite3_stmt* s : {insert_, select_, remove_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void Exec(const std::string& sql) {
    Check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sql.c_str());
  }

  void Insert(const std::string& topic, const std::string& payload) {
    sqlite3_bind_text(insert_, 1, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    Check(sqlite3_step(insert_) == SQLITE_DONE, "insert");
    sqlite3_reset(insert_);
  }

  // Reads up to `n` of the oldest rows (copied out, as the spool's Peek
  // does) and deletes them; the rows read.
  int Drain(int n) {
    Exec("BEGIN");
    sqlite3_bind_int(select_, 1, n);
    int64_t last = 0;
    int rows = 0;
    std::vector<std::pair<std::string, std::string>> out;
    while (sqlite3_step(select_) == SQLITE_ROW) {
      last = sqlite3_column_int64(select_, 0);
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select_, 1)),
                       std::string(static_cast<const char*>(sqlite3_column_blob(select_, 2)),
                                   static_cast<size_t>(sqlite3_column_bytes(select_, 2))));
      ++rows;
    }
    sqlite3_reset(select_);
    sqlite3_bind_int64(remove_, 1, last);
    Check(sqlite3_step(remove_) == SQLITE_DONE, "delete");
    sqlite3_reset(remove_);
    Exec("COMMIT");
    benchmark::DoNotOptimize(out);
    return rows;
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK, sql);
    return s;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
};

void SqliteInsert(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const char* synchronous[] = {"OFF", "NORMAL", "FULL", "FULL"};
  const bool batched = mode == 1 || mode == 2;
  ScratchDir dir;
  Db db(dir.path() / "spool.db", synchronous[mode]);
  const std::string topic = "data/project/table/device";
  const std::string point = Point();
  int64_t n = 0;
  CpuCounter cpu(state);
  for (auto _ : state) {
    if (batched && n % kBatch == 0) db.Exec("BEGIN");
    db.Insert(topic, point);
    if (batched && ++n % kBatch == 0) db.Exec("COMMIT");
  }
  if (batched && n % kBatch != 0) db.Exec("COMMIT");
  cpu.Finish(1);
}
BENCHMARK(SqliteInsert)->DenseRange(0, 3)->UseRealTime();

// Each iteration takes a batch of 64 from a spool filled beforehand.
constexpr int64_t kDrainBatches = 2000;

void Drain(benchmark::State& state) {
  ScratchDir dir;
  auto spool = OpenSpool(dir.path(), state.range(0) == 0 ? SyncMode::kNever : SyncMode::kBatch);
  const std::string point = Point();
  for (int64_t i = 0; i < kDrainBatches * kBatch; ++i) Check(spool->Append(kTopic, point).ok(), "append");
  Check(spool->Sync().ok(), "sync");
  CpuCounter cpu(state);
  for (auto _ : state) {
    auto got = spool->Peek(kBatch);
    Check(got.ok() && got->size() == kBatch, "peek");
    Check(spool->Remove(got->back().id).ok(), "remove");
  }
  cpu.Finish(kBatch);
}
BENCHMARK(Drain)->Arg(0)->Arg(1)->Iterations(kDrainBatches)->UseRealTime();

void Lockstep(benchmark::State& state) {
  ScratchDir dir;
  auto spool = OpenSpool(dir.path(), SyncMode::kNever);
  const std::string point = Point();
  CpuCounter cpu(state);
  for (auto _ : state) {
    Check(spool->Append(kTopic, point).ok(), "append");
    auto got = spool->Peek(1);
    Check(got.ok() && got->size() == 1, "peek");
    Check(spool->Remove(got->back().id).ok(), "remove");
  }
  cpu.Finish(1);
}
BENCHMARK(Lockstep)->UseRealTime();

void SqliteDrain(benchmark::State& state) {
  ScratchDir dir;
  Db db(dir.path() / "spool.db", state.range(0) == 0 ? "OFF" : "FULL");
  const std::string topic = "data/project/table/device";
  const std::string point = Point();
  db.Exec("BEGIN");
  for (int64_t i = 0; i < kDrainBatches * kBatch; ++i) db.Insert(topic, point);
  db.Exec("COMMIT");
  CpuCounter cpu(state);
  for (auto _ : state) Check(db.Drain(kBatch) == kBatch, "drain");
  cpu.Finish(kBatch);
}
BENCHMARK(SqliteDrain)->Arg(0)->Arg(1)->Iterations(kDrainBatches)->UseRealTime();

void Crc32c(benchmark::State& state) {
  const bool hardware = state.range(0) == 1;
  if (hardware && !HasHardwareCrc32c()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  std::string record;
  AppendRecord(record, kTopic, Point());
  const std::string_view body = std::string_view(record).substr(kRecordHeaderBytes);
  for (auto _ : state) benchmark::DoNotOptimize(hardware ? Crc32cHardware(0, body) : Crc32cSoftware(0, body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(Crc32c)->Arg(0)->Arg(1);

void Open(benchmark::State& state) {
  constexpr int64_t kRecords = 500'000;
  ScratchDir dir;
  {
    auto spool = OpenSpool(dir.path(), SyncMode::kNever);
    const std::string point = Point();
    for (int64_t i = 0; i < kRecords; ++i) Check(spool->Append(kTopic, point).ok(), "append");
  }
  CpuCounter cpu(state);
  for (auto _ : state) Check(OpenSpool(dir.path(), SyncMode::kNever)->records() == kRecords, "open");
  cpu.Finish(kRecords);
}
BENCHMARK(Open)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace trel::spool
