/*
 * Builds the process-wide Config from the command line, a configuration file and built-in
 * defaults, or produces a LoadFailure that says what to print and which code to exit with.
 * LoadConfigOrExit drives the work through LoadConfig, whose steps depend on their order: flags
 * are parsed first because they choose the file's directory, then defaults, flags and file go into
 * the store, and decoding comes last so that it sees them all. The result lives in one static
 * record that Cfg() and MutableCfg() share. After loading, SetGroupID replaces the group id
 * through SharedText's lock; the other fields have no lock.
 */
#include "sdk/driver/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <variant>
#include <vector>

namespace trel::sdk::driver {

namespace {

// The command line. Each flag takes a text value, in the long form only.
struct FlagDef {
  std::string_view name;
  std::string_view default_value;
  std::string_view help;
};

// Sorted by name: the usage lists them in this order.
constexpr FlagDef kFlags[] = {
    {"config", "./etc/", "配置文件"},
    {"groupId", "", "组id"},
    {"project", "default", "项目id"},
    {"serviceId", "", "服务id"},
};

// The two constants share a spelling but not a role: this one names a flag, the next the file to
// look for. This one must stay an entry of kFlags, because LoadConfig dereferences the result of
// FindFlag for it without a null check.
constexpr std::string_view kConfigDirFlag = "config";
constexpr std::string_view kConfigName = "config";

const FlagDef* FindFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string Usage(std::string_view program) {
  std::vector<std::string> heads;
  size_t width = 0;
  for (const FlagDef& f : kFlags) {
    heads.push_back("      --" + std::string(f.name) + " string");
    // The widest head sets the help column. "--serviceId string" with its indent takes 24
    // characters and "--config string" 21, so the latter is padded with 24 - 21 + 3 = 6 spaces.
    width = std::max(width, heads.back().size());
  }
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    out += heads[i];
    out.append(width - heads[i].size() + 3, ' ');
    out += kFlags[i].help;
    if (!kFlags[i].default_value.empty()) out += base::Sprintf(" (default %q)", kFlags[i].default_value);
    out += '\n';
  }
  return out;
}

struct ParsedFlags {
  // std::less<> allows lookups by string_view, as LoadConfig does with f.name, without building a
  // string.
  std::map<std::string, std::string, std::less<>> given;
};

// Parses the long-form flags; positional arguments are ignored and "--" ends
// the flags. Fails with the parser's problem ("unknown flag: --x") and the
// usage, or with the usage alone when help is asked for.
std::variant<ParsedFlags, LoadFailure> ParseFlags(std::string_view program, std::span<const std::string> args) {
  // An empty problem means help was asked for, which leaves the usage alone as the message. Both
  // cases carry exit code 2.
  auto fail = [&](std::string problem) {
    std::string text = problem.empty() ? "" : problem + "\n";
    return LoadFailure{2, "", text + Usage(program)};
  };
  ParsedFlags parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Skips positional arguments and a lone "-"; the size test also keeps a[1] below in range.
    if (a.size() < 2 || a[0] != '-') continue;
    if (a == "--") break;
    if (a[1] != '-') {
      // Only the help shorthand exists ("-h", and "-help" which starts with it).
      if (a[1] == 'h') return fail("");
      return fail(base::Sprintf("unknown shorthand flag: '%s' in %s", a.substr(1, 1), a));
    }
    std::string_view body = a.substr(2);
    // Rejects forms such as "---x" and "--=v", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(base::Sprintf("bad flag syntax: %s", a));
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const FlagDef* known = FindFlag(name);
    if (known == nullptr) {
      if (name == "help") return fail("");
      return fail(base::Sprintf("unknown flag: --%s", name));
    }
    std::string value;
    if (eq != std::string_view::npos) {
      // The split is at the first '=', so "--project=a=b" yields "a=b", and "--project=" yields an
      // empty value that still counts as given.
      value = std::string(body.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is consumed whatever it looks like: "--project --config" sets project to
      // "--config".
      value = args[++i];
    } else {
      return fail(base::Sprintf("flag needs an argument: --%s", name));
    }
    // A repeated flag overwrites its earlier value, so the last one wins.
    parsed.given[std::string(name)] = std::move(value);
  }
  return parsed;
}

}  // namespace

void TmFormat(std::string& out, const SharedText& v, const base::FormatSpec& style) {
  base::FormatValue(out, v.Get(), style);
}

base::Status TmDecodeConfig(const base::Value& v, SharedText& out) {
  // Decoding goes into a local text first, so a failure leaves `out` unchanged and the lock is
  // held only for the swap.
  std::string text;
  RETURN_IF_ERROR(config::DecodeLoose(v, text));
  out.Set(std::move(text));
  return base::Ok();
}

Config& MutableCfg() {
  // Constructed on the first call; C++ guarantees that this happens once even when threads race to
  // it.
  static Config cfg;
  return cfg;
}

const Config& Cfg() { return MutableCfg(); }

void SetGroupID(std::string group_id) { MutableCfg().group_id.Set(std::move(group_id)); }

void SetConfigDefaults(config::Store& store) {
  // The host defaults are the service names the deployment runs the
  // driver manager and the brokers under.
  store.SetDefault("driverGrpc.host", "driver-manager");
  store.SetDefault("driverGrpc.port", 9224);
  store.SetDefault("driverGrpc.health.requestTime", "10s");
  store.SetDefault("driverGrpc.health.retry", 3);
  store.SetDefault("driverGrpc.waitTime", "5s");
  store.SetDefault("driverGrpc.timeout", "600s");
  // Counted in units of 1 048 576 bytes, so 100 allows messages of 104 857 600 bytes.
  store.SetDefault("driverGrpc.limit", 100);
  store.SetDefault("log.level", 4);
  store.SetDefault("log.format", "json");
  store.SetDefault("log.output", "stdout");
  store.SetDefault("mq.type", "mqtt");
  store.SetDefault("mq.timeout", "60s");
  store.SetDefault("mq.mqtt.host", "mqtt");
  store.SetDefault("mq.mqtt.port", 1883);
  store.SetDefault("mq.mqtt.username", "admin");
  store.SetDefault("mq.mqtt.keepAlive", 60);
  store.SetDefault("mq.mqtt.connectTimeout", 20);
  store.SetDefault("mq.mqtt.protocolVersion", 4);
  store.SetDefault("mq.mqtt.qos", 0);
  store.SetDefault("mq.mqtt.maxReconnectInterval", "10m");
  store.SetDefault("mq.rabbit.host", "rabbitmq");
  store.SetDefault("mq.rabbit.port", 5672);
  store.SetDefault("mq.rabbit.username", "admin");
  store.SetDefault("mq.kafka.brokers", base::Value::List{"kafka:9092"});
  store.SetDefault("mq.kafka.requiredAcks", 1);
  store.SetDefault("mq.spool.dir", "");
  store.SetDefault("mq.spool.sync", "batch");
  store.SetDefault("mq.spool.maxBytes", int64_t{1} << 30);
  store.SetDefault("mq.spool.wait", "1s");
  store.SetDefault("pprof.enable", false);
  store.SetDefault("metrics.host", "0.0.0.0");
  store.SetDefault("metrics.port", 0);
  // Secrets have no built-in value and are usually handed over in the
  // environment: known keys, so that their variables apply without a
  // placeholder in the file.
  store.Declare("mq.mqtt.password");
  store.Declare("mq.rabbit.password");
  store.Declare("etcd.password");
  store.Declare("grpcClient.sk");
}

std::optional<LoadFailure> LoadConfig(std::string_view program, std::span<const std::string> args,
                                      config::Store& store, Config& out) {
  auto parsed = ParseFlags(program, args);
  // Returns before the store is touched, so a bad command line leaves no defaults or flags
  // registered.
  if (auto* failure = std::get_if<LoadFailure>(&parsed)) return *failure;
  const auto& given = std::get<ParsedFlags>(parsed).given;

  SetConfigDefaults(store);

  std::string dir(FindFlag(kConfigDirFlag)->default_value);
  // The directory comes from the flag or its default alone; the store is not asked, since the file
  // it would read is still to be found.
  if (auto it = given.find(kConfigDirFlag); it != given.end()) dir = it->second;

  for (const FlagDef& f : kFlags) {
    std::optional<std::string> value;
    if (auto it = given.find(f.name); it != given.end()) value = it->second;
    // Flags that were not given are bound too, with nullopt, which keeps "absent" distinct from
    // "given as empty".
    base::Status bound = store.BindFlag(f.name, std::string(f.default_value), std::move(value));
    if (!bound.ok()) return LoadFailure{1, std::string(kFlagBindFailed), bound.error().message()};
  }

  base::Result<std::string> file = config::FindConfigFile(dir, std::string(kConfigName));
  if (!file.ok()) return LoadFailure{1, std::string(kConfigReadFailed), file.error().message()};
  if (base::Status read = store.ReadConfigFile(*file); !read.ok()) {
    return LoadFailure{1, std::string(kConfigReadFailed), read.error().message()};
  }

  // Decoding into a local record keeps a half-filled configuration out of `out` when a key fails.
  Config decoded;
  if (base::Status s = store.Decode("", decoded); !s.ok()) {
    return LoadFailure{1, std::string(kConfigDecodeFailed), s.error().message()};
  }
  // A copy, since SharedText holds a mutex and defines only copy operations; its assignment takes
  // the lock of each side in turn.
  out = decoded;
  return std::nullopt;
}

std::string FailureText(const LoadFailure& failure, std::chrono::system_clock::time_point now) {
  // The usage text already ends its own lines, so it goes out without a stamp or an extra newline.
  if (failure.exit_code != 1) return failure.message;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the caller's struct instead of the static buffer that localtime shares
  // between threads.
  localtime_r(&t, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  return std::string(stamp, n) + " " + failure.headline + " " + failure.message + "\n";
}

void LoadConfigOrExit(int argc, char** argv) {
  // argc may be 0 or argv[0] null, and the usage needs some program name. The loop below starts at
  // 1 because ParseFlags expects the arguments without it.
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "trelmovan-ingestor";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::optional<LoadFailure> failure = LoadConfig(program, args, config::ProcessStore(), MutableCfg());
  if (!failure) return;
  std::string text = FailureText(*failure, std::chrono::system_clock::now());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(failure->exit_code);
}

}  // namespace trel::sdk::driver
