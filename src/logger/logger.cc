/*
 * Builds loggers from configuration, writes their records and holds the process-wide default. A
 * Logger pairs a shared Core (level, layout, sink) with attributes already laid out as text, so
 * deriving one extends a copy of that text and keeps the Core. Emit joins message and attributes
 * into one line for the sink. The default sits in a locked cell with a generation count; each
 * thread reuses its own copy until ExchangeDefault moves the count.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logger/redact.h"
#include "logger/rotating_file.h"

namespace trel::logger {
namespace internal {

Level GetLevel(LogLevel level) {
  // The two scales run in opposite directions: a higher LogLevel is more verbose, a higher Level
  // more severe.
  switch (level) {
    case 0:
    case 1:
    case 2:
      return Level::kError;
    case 3:
      return Level::kWarn;
    case 4:
      return Level::kInfo;
    case 5:
      return Level::kDebug;
    default:
      return Level::kInfo;
  }
}

}  // namespace internal

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;

// The default logger cell. Writers replace the logger under the lock and
// bump the generation; readers keep a per-thread copy that they refresh when
// the generation moves, so the common read is one atomic load.
struct DefaultCell {
  std::mutex mu;
  std::shared_ptr<const Logger> current;
  // Starts at 1 while a thread's cache starts at 0, so the first read on each thread fetches the
  // logger.
  std::atomic<uint64_t> generation{1};
};

std::shared_ptr<internal::Core> BuiltinCore() {
  auto core = std::make_shared<internal::Core>();
  core->level.store(static_cast<int32_t>(internal::Level::kInfo));
  core->fixed_level = true;
  core->layout = internal::Layout::kText;
  core->sink = NewFdSink(STDERR_FILENO);
  return core;
}

// Never destroyed: logging stays possible while statics are torn down.
DefaultCell& Cell() {
  // Initialization runs once even when threads race here, and current is set before the cell is
  // visible, so readers find a logger.
  static DefaultCell* cell = [] {
    auto* c = new DefaultCell();
    c->current = std::make_shared<const Logger>(internal::MakeLogger(BuiltinCore()));
    return c;
  }();
  return *cell;
}

// Set once this thread's cache is gone (thread exit); later reads go to the cell.
thread_local bool t_cache_gone = false;

struct DefaultCache {
  uint64_t generation = 0;
  std::shared_ptr<const Logger> logger;
  ~DefaultCache() { t_cache_gone = true; }
};
thread_local DefaultCache t_cache;

// The current default logger. `hold` keeps it alive when the thread cache
// cannot; the pointer stays valid until this thread calls again.
const Logger* CurrentDefault(std::shared_ptr<const Logger>& hold) {
  DefaultCell& cell = Cell();
  // The cache's shared_ptr is already destroyed at this point, so the caller's hold must own the
  // logger instead.
  if (t_cache_gone) {
    std::lock_guard lock(cell.mu);
    hold = cell.current;
    return hold.get();
  }
  if (t_cache.generation != cell.generation.load(std::memory_order_acquire)) {
    std::lock_guard lock(cell.mu);
    t_cache.logger = cell.current;
    // Relaxed is enough: writers bump the count under this same lock, so logger and generation
    // match.
    t_cache.generation = cell.generation.load(std::memory_order_relaxed);
  }
  return t_cache.logger.get();
}

}  // namespace

namespace internal {

bool DefaultEnabled(Level level) {
  std::shared_ptr<const Logger> hold;
  // Uses the borrowed pointer, sparing disabled records the Logger copy that Default() makes.
  return CurrentDefault(hold)->Enabled(level);
}

Logger MakeLogger(std::shared_ptr<Core> core) {
  // Loggers without attributes share one empty string. It is never freed, and attrs_ must not be
  // null because Emit dereferences it.
  static const auto* no_attrs = new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
  return Logger(std::move(core), *no_attrs);
}

std::shared_ptr<const Core> DefaultCore() {
  std::shared_ptr<const Logger> hold;
  return CurrentDefault(hold)->core_;
}

Logger ExchangeDefault(Logger next) {
  DefaultCell& cell = Cell();
  std::shared_ptr<const Logger> previous;
  {
    std::lock_guard lock(cell.mu);
    previous = std::move(cell.current);
    cell.current = std::make_shared<const Logger>(std::move(next));
    // Bumped after current is replaced, so a thread that sees the new count fetches the new
    // logger. A thread that does not log again keeps the old one, and its sink, alive in its
    // cache.
    cell.generation.fetch_add(1, std::memory_order_release);
  }
  return *previous;
}

}  // namespace internal

Logger::Logger() : Logger(Default()) {}

Logger Logger::WithContext(const base::Context& ctx) const {
  // The text is laid out for this Core's layout and must stay with it. Attributes are appended,
  // not replaced, so a key bound twice appears twice.
  std::string attrs = *attrs_;
  internal::AppendContextFields(attrs, core_->layout, ctx);
  return Logger(core_, std::make_shared<const std::string>(std::move(attrs)));
}

Logger Logger::NewData(base::Value data) const { return WithField("data", data); }

void Logger::SetLevel(LogLevel level) const {
  if (core_->fixed_level) return;
  // Const because the level lives in the shared Core, not in this object. Relaxed suffices, as no
  // other data is published through it.
  core_->level.store(static_cast<int32_t>(internal::GetLevel(level)), std::memory_order_relaxed);
}

void Logger::Emit(internal::Level level, std::string_view msg, const base::Context* ctx) const {
  const internal::Core& core = *core_;
  const bool json = core.layout == internal::Layout::kJson;
  std::string line;
  line.reserve(96 + msg.size() + attrs_->size());
  line += json ? "{\"time\":\"" : "time=";
  internal::AppendTime(line, core.layout, std::chrono::system_clock::now());
  line += json ? "\",\"level\":\"" : " level=";
  line += internal::LevelName(level);
  line += json ? "\",\"msg\":" : " msg=";
  internal::AppendString(line, core.layout, msg);
  // Each attribute brings its own leading separator, so an empty string needs no special case.
  line += *attrs_;
  if (ctx != nullptr) internal::AppendContextFields(line, core.layout, *ctx);
  line += json ? "}\n" : "\n";
  // One Write per record hands the sink a complete line, newline included.
  core.sink->Write(line);
}

void Logger::Exit() {
  // _Exit runs no destructors or atexit handlers, so stdio buffers must be flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger NewLogger(const Config& cfg, std::shared_ptr<Sink> sink) {
  auto core = std::make_shared<internal::Core>();
  core->level.store(static_cast<int32_t>(internal::GetLevel(cfg.level)));
  core->layout = cfg.format == "json" ? internal::Layout::kJson : internal::Layout::kText;
  core->syslog = cfg.syslog;
  // A sink passed in wins over cfg.output. Output "file" without a path falls through to standard
  // output.
  if (sink == nullptr) {
    if (cfg.output == "file" && !cfg.output_file.empty()) {
      RotationOptions options;
      options.path = cfg.output_file;
      // A positive byte size wins over the megabyte size, and 100 MB applies when neither is set:
      // rotation_size 5 gives 5242880 bytes.
      options.max_size = cfg.rotation_size_bytes > 0 ? cfg.rotation_size_bytes
                         : cfg.rotation_size > 0     ? cfg.rotation_size * kMegabyte
                                                     : 100 * kMegabyte;
      options.max_backups = cfg.rotation_count;
      options.max_age_days = cfg.max_age;
      options.compress = true;
      sink = std::make_shared<RotatingFile>(std::move(options));
    } else if (cfg.output == "stderr") {
      sink = NewFdSink(STDERR_FILENO);
    } else {
      sink = NewFdSink(STDOUT_FILENO);
    }
  }
  core->sink = std::move(sink);
  return internal::MakeLogger(std::move(core));
}

void InitLogger(const Config& cfg) {
  // Set before the exchange, so the names are in place when the new default becomes visible.
  SetSecretNames(cfg.redact);
  internal::ExchangeDefault(NewLogger(cfg));
}

Logger Default() {
  std::shared_ptr<const Logger> hold;
  return *CurrentDefault(hold);
}

// Acts on a copy, yet reaches the default because both share one Core.
void SetLevel(LogLevel level) { Default().SetLevel(level); }

bool IsLevelEnabled(LogLevel level) { return Default().IsLevelEnabled(level); }

Logger WithContext(const base::Context& ctx) { return Default().WithContext(ctx); }

}  // namespace trel::logger
