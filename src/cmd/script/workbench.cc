/*
 * Implements the trelmovan-script subcommands, which run the driver on the local machine. Main
 * parses the flags, reads the instance document and settings, initialises the script library and
 * hands over to Serve, ParseOne or CommandOne. Those create a PrintingApp, then an
 * HttpServerDriver, start it, check for registered tables, and stop it before they report. Points
 * travel through the app's reporter either to a broker or to Print, which writes them to a stream;
 * the counters and the last run log share one mutex. Exit status 2 means unusable arguments or
 * input files, 1 a later failure.
 */
#include "cmd/script/workbench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "config/store.h"
#include "http/diagnostics.h"
#include "internal/ingest/redact.h"
#include "internal/service/http_server.h"
#include "internal/service/schema.h"
#include "internal/service/server_settings.h"
#include "sdk/driver/config.h"
#include "sdk/driver/operator_endpoints.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "metrics/ingestor.h"
#include "scriptlib/vm.h"

namespace trel::cmd::script {

namespace {

using namespace std::chrono_literals;
using internal::service::HttpServerDriver;
using Json = nlohmann::ordered_json;

// Binary mode keeps CRLF pairs and body bytes as they are in the file. An empty file gives an
// empty string, not an error.
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("读取文件 %s 失败, %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The document with only the table `table` (members matched ignoring case,
// as the driver reads them).
base::Result<std::string> OnlyTable(const std::string& instance, const std::string& table) {
  // With exceptions off, bad JSON comes back as a discarded value, which is not an object, so the
  // one check below covers both broken text and documents such as [1].
  Json doc = Json::parse(instance, nullptr, false);
  if (!doc.is_object()) return base::Error("实例配置不是有效的 JSON 对象");
  for (auto& [key, tables] : doc.items()) {
    if (!base::EqualFold(key, "tables") || !tables.is_array()) continue;
    for (const Json& t : tables) {
      if (!t.is_object()) continue;
      for (const auto& [k, id] : t.items()) {
        if (base::EqualFold(k, "id") && id.is_string() && id.get<std::string>() == table) {
          // The copy keeps the other members, and key keeps the document's own spelling:
          // {"Tables":[t1,t2],"x":1} asked for t2 becomes {"Tables":[t2],"x":1}. The first table
          // with the id wins.
          Json one = doc;
          one[key] = Json::array({t});
          return one.dump();
        }
      }
    }
  }
  return base::Errorf("实例配置中没有设备表 %s", table);
}

// A request file as sent on the wire: CRLF line ends in the head, a blank
// line after it, and a Content-Length for a body that declares none.
std::string WireRequest(std::string raw) {
  std::string head, body;
  // The CRLF form of the blank line is looked for first. What follows it is copied unchanged, so
  // line ends inside the body stay as written.
  if (size_t end = raw.find("\r\n\r\n"); end != std::string::npos) {
    head = raw.substr(0, end);
    body = raw.substr(end + 4);
  } else if (size_t lf = raw.find("\n\n"); lf != std::string::npos) {
    head = raw.substr(0, lf);
    body = raw.substr(lf + 2);
  } else {
    // No blank line: the whole file is head, as with a GET that has no body.
    head = raw;
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  }
  std::string lines;
  bool declared = false;
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line without a colon is compared whole; a request line such as "POST /a HTTP/1.1" matches
    // neither name.
    std::string_view name = std::string_view(line).substr(0, line.find(':'));
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding")) declared = true;
    lines += line;
    lines += "\r\n";
  }
  // The size is in bytes: the body a=1 adds "Content-Length: 3".
  if (!declared && !body.empty()) lines += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Each head line already ends in CRLF, so one more makes the blank line.
  return lines + "\r\n" + body;
}

// Owns a descriptor and closes it at the end of the scope, so the error returns in Exchange need
// no close of their own. A negative value, from a failed socket call, is left alone.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends `request` to 127.0.0.1:port and reads one reply: its head as
// received and its body with any chunk framing removed.
base::Result<std::pair<std::string, std::string>> Exchange(int port, const std::string& request) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  if (s.fd() < 0) return base::Errorf("socket: %s", std::strerror(errno));
  // The limit holds for each recv, not for the whole exchange: a server that keeps sending may
  // take longer than 60 seconds in total.
  timeval tv{60, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::Errorf("connect: %s", std::strerror(errno));
  }
  for (size_t off = 0; off < request.size();) {
    // send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
    // closed peer into an error return; otherwise SIGPIPE could end the process.
    ssize_t n = ::send(s.fd(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return base::Errorf("send: %s", std::strerror(errno));
    off += static_cast<size_t>(n);
  }

  std::string buf;
  bool closed = false;
  // Appends what one recv brings, at most 16384 bytes, to buf. False means the peer closed, or
  // recv failed or timed out.
  auto more = [&]() -> bool {
    char chunk[16384];
    ssize_t n = ::recv(s.fd(), chunk, sizeof(chunk), 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  // The blank line may arrive split over two reads, so the search covers the whole buffer each
  // time.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return base::Error("连接在响应头结束前关闭");
  }
  std::string head = buf.substr(0, head_end);
  // One read can bring the end of the head together with the start of the body; those body bytes
  // stay in buf for the framing code below.
  std::string rest = buf.substr(head_end + 4);
  buf = rest;

  std::optional<size_t> length;
  bool chunked = false;
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // A status line such as "HTTP/1.1 200 OK" has no colon and is passed over here.
    if (colon == std::string::npos) continue;
    std::string_view name = std::string_view(line).substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (base::EqualFold(name, "Content-Length")) length = std::stoull(value);
    if (base::EqualFold(name, "Transfer-Encoding") && value.find("chunked") != std::string::npos) chunked = true;
  }
  std::string body;
  // Chunked framing is tried first, so a Content-Length beside it is ignored. For 3 CRLF abc CRLF
  // 0 CRLF CRLF: eol is 1, size is 3 and 8 bytes must be there; abc is copied from offset 3 and
  // pos becomes 8. Then eol is 9, size is 0, and the loop ends once 13 bytes are in.
  if (chunked) {
    size_t pos = 0;
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
        if (!more()) return base::Error("连接在响应体结束前关闭");
      }
      // Sizes are hexadecimal: 1a is 26. Parsing stops at the first other character, so a chunk
      // extension after a semicolon has no effect.
      size_t size = std::stoull(buf.substr(pos, eol - pos), nullptr, 16);
      // Waits for the CRLF of the size line, the data and the CRLF after the data, so the copy
      // below stays inside buf.
      while (buf.size() < eol + 2 + size + 2) {
        if (!more()) return base::Error("连接在响应体结束前关闭");
      }
      if (size == 0) break;
      body.append(buf, eol + 2, size);
      pos = eol + 2 + size + 2;
    }
  } else if (length) {
    // Bytes past the declared length are cut off; a connection that ends short of it is an error,
    // not a shorter body.
    while (buf.size() < *length) {
      if (!more()) return base::Error("连接在响应体结束前关闭");
    }
    body = buf.substr(0, *length);
  } else {
    while (!closed) more();
    // With neither header, the end of the connection marks the end of the body.
    body = buf;
  }
  return std::pair{head, body};
}

// Written at info level whatever level was asked for; that level appears only in the text.
void LogMessage(std::string_view level, const std::string& table, const std::string& id, const base::Value& msg) {
  logger::Infof("平台日志(%s): 设备表=%s,设备=%s. %v", level, table, id, msg);
}

}  // namespace

base::Status PrintingApp::FindDevice(const base::Context&, const std::string& table, const std::string& id,
                                     base::Value*) {
  // Reports success but leaves the output value untouched, as there is no platform to ask.
  logger::Infof("FindDevice: 设备表=%s,设备=%s. 工作台中没有平台数据", table, id);
  return base::Ok();
}
void PrintingApp::LogDebug(const std::string& t, const std::string& id, const base::Value& m) {
  LogMessage("debug", t, id, m);
}
void PrintingApp::LogError(const std::string& t, const std::string& id, const base::Value& m) {
  LogMessage("error", t, id, m);
}
void PrintingApp::LogInfo(const std::string& t, const std::string& id, const base::Value& m) {
  LogMessage("info", t, id, m);
}
void PrintingApp::LogWarn(const std::string& t, const std::string& id, const base::Value& m) {
  LogMessage("warn", t, id, m);
}
base::Status PrintingApp::RunLog(const base::Context&, const sdk::driver::Log& log) {
  logger::Infof("RunLog: %+v", log);
  // Guards against a reader in last_run_log on another thread. Each call replaces the log before
  // it, and CommandOne reports the one left after Stop.
  std::lock_guard lock(mu_);
  last_run_log_ = log;
  return base::Ok();
}
base::Status PrintingApp::UpdateTableData(const base::Context&, const std::string& table, const std::string& id,
                                          const base::Value::Map& fields) {
  logger::Infof("UpdateTableData: 设备表=%s,设备=%s. %v", table, id, fields);
  return base::Ok();
}
base::Status PrintingApp::WriteEvent(const base::Context&, const sdk::driver::Event& event) {
  logger::Infof("WriteEvent: %+v", event);
  return base::Ok();
}
base::Status PrintingApp::WriteWarning(const base::Context&, const sdk::driver::Warn& warn) {
  logger::Infof("WriteWarning: %+v", warn);
  return base::Ok();
}
base::Status PrintingApp::WriteWarningRecovery(const base::Context&, const std::string& table, const std::string& id,
                                               const sdk::driver::WarnRecovery& recovery) {
  logger::Infof("WriteWarningRecovery: 设备表=%s,设备=%s. %+v", table, id, recovery);
  return base::Ok();
}

// The reporter is bound either to the broker, which must outlive the app, or to queue_, which
// therefore has to be declared before reporter_. Messages published to queue_ come back into Print
// through the captured this.
PrintingApp::PrintingApp(std::ostream& out, bool quiet, sdk::conn::mq::MQ* broker,
                         std::chrono::nanoseconds publish_timeout)
    : out_(out),
      quiet_(quiet),
      published_(broker != nullptr),
      queue_([this](const std::vector<std::string>& topic, std::string_view payload) { Print(topic, payload); }),
      reporter_(broker != nullptr ? *broker : static_cast<sdk::conn::mq::MQ&>(queue_),
                sdk::driver::DataReporter::Options{
                            .project = GetProjectId(),
                            .timeout = publish_timeout,
                            .group_id = [] { return std::string(); },
                            .tables_of = [](const std::string&) { return sdk::driver::DeviceTables{}; }}) {}

base::Status PrintingApp::WritePoints(const base::Context& ctx, const sdk::driver::Point& point) {
  // Quiet mode returns before the reporter is reached, so points are neither converted, published
  // nor counted.
  if (quiet_) return base::Ok();
  base::Status st = reporter_.WritePoints(ctx, point);
  // Without a broker Print does the counting, so a success is added here only when it was
  // published. The conditional yields the counter itself, not a copy, so ++ changes the member.
  if (!st.ok() || published_) {
    std::lock_guard lock(mu_);
    ++(st.ok() ? points_ : failed_);
  }
  return st;
}

void PrintingApp::WritePointsAsync(const base::Context& ctx, const sdk::driver::Point& point,
                                   std::function<void(base::Status)> done) {
  // The caller still gets its completion call, made before this method returns.
  if (quiet_) {
    done(base::Ok());
    return;
  }
  // The callback uses this, so the app must outlive pending writes. The lock is released before
  // done runs; done may therefore call points or failed without a deadlock.
  reporter_.WritePointsAsync(ctx, point, [this, done = std::move(done)](base::Status st) {
    if (!st.ok() || published_) {
      std::lock_guard lock(mu_);
      ++(st.ok() ? points_ : failed_);
    }
    done(std::move(st));
  });
}

void PrintingApp::Print(const std::vector<std::string>& topic, std::string_view payload) {
  // Built before the lock is taken, so other threads wait less. The topic is escaped as a JSON
  // string; the payload goes in as it is and must be JSON already.
  std::string line = "{\"topic\":";
  json::AppendString(line, sdk::conn::mq::JoinTopic(topic, "/"));
  line += ",\"payload\":";
  line += payload;
  line += '}';
  std::lock_guard lock(mu_);
  ++points_;
  out_ << line << '\n';
  // Flushing after each line lets a program that reads the output through a pipe see a point as
  // soon as it is written.
  out_.flush();
}

int PrintingApp::points() const {
  std::lock_guard lock(mu_);
  return points_;
}

int PrintingApp::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::optional<sdk::driver::Log> PrintingApp::last_run_log() const {
  std::lock_guard lock(mu_);
  return last_run_log_;
}

base::Status ParseOne(const std::string& instance, const std::string& table, std::string raw_request,
                      std::ostream& out, const internal::service::ServerSettings& settings) {
  ASSIGN_OR_RETURN(std::string doc, OnlyTable(instance, table));
  // Points are collected here and printed after the reply, so the two do not mix on out.
  std::ostringstream points;
  PrintingApp app(points, /*quiet=*/false);
  // Port 0 lets the system choose a free port, so a run does not clash with a server already
  // listening. Being declared after app, the driver is destroyed before it.
  HttpServerDriver driver(nullptr, 0, HttpServerDriver::Options{.start_wait = 50ms, .server = settings});
  const base::Context ctx = base::Context::Background();
  RETURN_IF_ERROR(driver.Start(ctx, app, doc));
  auto stop = [&] { (void)driver.Stop(ctx, app); };
  // Start can succeed although the table has no handler, so the handler is looked up by the
  // table's id before anything is sent.
  if (driver.srv() == nullptr || driver.srv()->handlers().count(table) == 0) {
    stop();
    return base::Errorf("设备表 %s 注册失败, 详见日志", table);
  }
  // The reply is checked only after the stop, so a failed exchange still stops the driver.
  auto reply = Exchange(driver.srv()->port(), WireRequest(std::move(raw_request)));
  stop();
  RETURN_IF_ERROR(reply);
  // Exchange cut the blank line off the head, so it is put back here.
  out << reply->first << "\r\n\r\n" << reply->second;
  if (!reply->second.empty() && reply->second.back() != '\n') out << '\n';
  out << "\npoints: " << app.points() << '\n' << points.str();
  return base::Ok();
}

namespace {

// A header block, one "Name: value" line per value.
void PrintHeaders(std::ostream& out, const sdk::driver::Headers& headers) {
  for (const auto& [name, values] : headers) {
    for (const std::string& v : values) out << name << ": " << v << '\n';
  }
}

// Prints request, response, callback and run log in that order. A stage without data gets a "none"
// or "not called" line, so the report shows how far the command came.
void PrintReport(std::ostream& out, const internal::service::CommandTrace& trace,
                 const std::optional<sdk::driver::Log>& run_log) {
  if (trace.request) {
    // Credentials masked, as in the log.
    const internal::service::CommandSender& req = *trace.request;
    out << "request: " << req.method << ' ' << internal::ingest::UrlForLog(req.url) << " (timeout "
        << req.options.timeout << " ms" << (req.is_form ? ", form" : "") << ")\n";
    PrintHeaders(out, internal::ingest::HeadersForLog(req.headers));
    // A body that cannot be encoded is printed as empty, and the report goes on.
    out << '\n' << req.EncodeBody().value_or("") << "\n\n";
  } else {
    out << "request: none\n\n";
  }
  if (trace.response) {
    out << "response: " << trace.response->status_code << '\n';
    PrintHeaders(out, internal::ingest::HeadersForLog(trace.response->headers));
    out << '\n' << trace.response->body << "\n\n";
  } else {
    out << "response: none\n\n";
  }
  if (trace.callback_value) {
    // A value that has no JSON form is printed in the formatter's own notation instead of failing
    // the report.
    auto text = json::Marshal(*trace.callback_value);
    out << "callback: " << (text.ok() ? *text : base::Sprintf("%v", *trace.callback_value)) << '\n';
  } else {
    out << "callback: not called\n";
  }
  if (run_log) {
    out << "run log: status=" << run_log->status << " desc=" << run_log->desc << '\n';
  } else {
    out << "run log: none\n";
  }
}

}  // namespace

base::Status CommandOne(const std::string& instance, const std::string& table, const std::string& device,
                        const std::string& serial_no, std::string command, std::ostream& out) {
  ASSIGN_OR_RETURN(std::string doc, OnlyTable(instance, table));
  // The app needs a stream for points; what lands here is not part of the command's report.
  std::ostringstream points;
  PrintingApp app(points, /*quiet=*/false);
  // Filled by the observer set below, which holds a reference to it. It is declared before the
  // driver, so it is still there when the driver is destroyed.
  internal::service::CommandTrace trace;
  HttpServerDriver::Options options{.start_wait = 50ms};
  options.command_observer = [&trace](const internal::service::CommandTrace& t) { trace = t; };
  HttpServerDriver driver(nullptr, 0, std::move(options));
  const base::Context ctx = base::Context::Background();
  RETURN_IF_ERROR(driver.Start(ctx, app, doc));
  if (driver.srv() == nullptr || driver.srv()->handlers().count(table) == 0) {
    (void)driver.Stop(ctx, app);
    return base::Errorf("设备表 %s 注册失败, 详见日志", table);
  }
  sdk::driver::Command cmd{.table = table, .id = device, .serial_no = serial_no, .command = {std::move(command)}};
  // The result is held back until the driver is stopped and the report printed, so a failed
  // command still shows its request and response before the error is returned.
  base::Result<base::Value> ran = driver.Run(ctx, app, cmd);
  (void)driver.Stop(ctx, app);
  PrintReport(out, trace, app.last_run_log());
  if (!ran.ok()) return ran.error();
  return base::Ok();
}

namespace {

// Usage prints this text after the problem. A new flag needs an entry here and in kFlags, which is
// what Main checks against.
constexpr std::string_view kUsage =
    "usage:\n"
    "  trelmovan-script serve --instance FILE --port N [--quiet]\n"
    "                         [--mqtt HOST:PORT | --kafka HOST:PORT,... | --rabbit HOST:PORT [--exchange NAME]]\n"
    "                         [--config DIR] [--metrics HOST:PORT]\n"
    "  trelmovan-script parse --instance FILE --table ID --request FILE [--config DIR]\n"
    "  trelmovan-script command --instance FILE --table ID --device ID --command FILE [--serial SN]\n"
    "  trelmovan-script default-script parse|command\n";

// The flags each subcommand takes ("quiet" takes no value).
const std::map<std::string, std::set<std::string>, std::less<>> kFlags = {
    {"serve", {"instance", "port", "quiet", "mqtt", "kafka", "rabbit", "exchange", "config", "metrics"}},
    {"parse", {"instance", "table", "request", "config"}},
    {"command", {"instance", "table", "device", "command", "serial"}},
};

int Usage(std::string_view problem) {
  std::cerr << "trelmovan-script: " << problem << "\n" << kUsage;
  return 2;
}

// "HOST:PORT" split, or nothing when it is not one.
std::optional<std::pair<std::string, int>> HostPort(const std::string& address) {
  // The last colon splits, so a bracketed IPv6 host keeps its own: [::1]:1883 gives host [::1] and
  // port 1883. An empty host is refused.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  try {
    size_t used = 0;
    int port = std::stoi(address.substr(colon + 1), &used);
    // The number must reach the end of the text: in mq:1883x used is 4 but 5 characters follow the
    // colon, so it is refused. Port 0 is refused too.
    if (used != address.size() - colon - 1 || port <= 0 || port > 65535) return std::nullopt;
    return std::make_pair(address.substr(0, colon), port);
  } catch (const std::exception&) {
    // stoi throws when there are no digits or the number does not fit an int.
    return std::nullopt;
  }
}

// Unset and empty look the same to the caller, which the credential rules in Main rely on.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// "HOST:PORT,..." as the list of Kafka brokers.
std::optional<std::vector<std::string>> KafkaBrokers(const std::string& brokers) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets a trailing comma yield one last empty entry, which HostPort refuses: for "a:1,"
  // start becomes 4, the size of the text. An empty list is refused the same way.
  while (start <= brokers.size()) {
    size_t comma = brokers.find(',', start);
    std::string broker = brokers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!HostPort(broker)) return std::nullopt;
    out.push_back(broker);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// What the driver reads of its configuration, as it reads it: the
// environment, and the configuration file in `dir` when one is given.
struct Settings {
  internal::service::ServerSettings server;
  // The "mq" section with the driver's defaults, for serve with --config:
  // the broker flags choose the broker and its address, the section gives
  // the rest (time-out, QoS, credentials...).
  sdk::conn::mq::Config mq;
};

base::Result<Settings> ReadSettings(const std::string* dir) {
  config::Store store;
  // The defaults go in before the file is read, and no file is looked for when dir is null. Both
  // parts of the result then come from this one store.
  sdk::driver::SetConfigDefaults(store);
  if (dir != nullptr) {
    ASSIGN_OR_RETURN(std::string file, config::FindConfigFile(*dir, "config"));
    RETURN_IF_ERROR(store.ReadConfigFile(file));
  }
  Settings s;
  ASSIGN_OR_RETURN(s.server, internal::service::ReadServerSettings(store));
  if (base::Status st = store.Decode("mq", s.mq); !st.ok()) return base::Errorf("读取配置 mq 失败, %s", st.error().message());
  return s;
}

int Serve(const std::string& instance, int port, bool quiet, const std::optional<sdk::conn::mq::Config>& broker,
          const internal::service::ServerSettings& settings, const std::optional<std::string>& operators_address) {
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is inherited by threads created later. If one of them left these signals unblocked,
  // it could take them instead of the sigwait below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::optional<sdk::conn::mq::Queue> queue;
  if (broker) {
    auto q = sdk::conn::mq::NewMQ(*broker);
    if (!q.ok()) {
      std::cerr << "trelmovan-script: " << q.error().message() << "\n";
      return 1;
    }
    queue = std::move(*q);
  }
  internal::service::PrepareOpenFiles(settings);
  // Declared between the queue and the driver, so on return the driver is destroyed first, then
  // the app that publishes to the broker, then the queue.
  PrintingApp app(std::cout, quiet, queue ? queue->mq.get() : nullptr, broker ? broker->timeout : std::chrono::nanoseconds{});
  HttpServerDriver driver(nullptr, port, HttpServerDriver::Options{.start_wait = 200ms, .server = settings});
  // The operators' endpoints: ready once the routes serve and the broker,
  // when there is one, is connected.
  sdk::driver::Readiness readiness;
  readiness.Add("routes", [&driver] { return driver.Serving(); });
  if (queue) readiness.Add("queue", [&queue] { return queue->mq->Connected(); });
  // Its handlers hold references to the queue, driver and readiness above; the declaration order
  // destroys it before them.
  std::unique_ptr<http::DiagnosticsServer> operators;
  if (operators_address) {
    auto render = [&queue, &broker] {
      // Refreshed on each scrape instead of on connection changes, so the gauge cannot show an old
      // state.
      if (queue) metrics::Ingestor().queue_up.With({broker->type}).Set(queue->mq->Connected() ? 1 : 0);
      return metrics::Default().Render();
    };
    auto started = http::DiagnosticsServer::Start(
        *operators_address, nullptr, http::DiagnosticsPolicy(),
        sdk::driver::NewOperatorHandler(sdk::driver::OperatorEndpoints{.metrics = render, .readiness = &readiness}));
    if (!started.ok()) {
      std::cerr << "trelmovan-script: --metrics: " << started.error().message() << "\n";
      return 1;
    }
    operators = std::move(*started);
    std::cerr << "trelmovan-script: operators' endpoints on :" << operators->port() << std::endl;
  }
  const base::Context ctx = base::Context::Background();
  // Must run after the driver's Stop, because the driver may publish until then.
  auto finish = [&] {
    if (queue && queue->clean) queue->clean();
  };
  if (base::Status st = driver.Start(ctx, app, instance); !st.ok()) {
    std::cerr << "trelmovan-script: " << st.error().message() << "\n";
    return 1;
  }
  // A started server without handlers could answer for no table, so it is stopped again and the
  // run fails.
  if (driver.srv() == nullptr || driver.srv()->handlers().empty()) {
    std::cerr << "trelmovan-script: no table was registered (see the log)\n";
    (void)driver.Stop(ctx, app);
    finish();
    return 1;
  }
  std::cerr << "trelmovan-script: listening on :" << driver.srv()->port() << std::endl;
  int sig = 0;
  // The main thread sleeps here while other threads serve requests. A blocked signal that came
  // during start-up is still pending and is taken at once.
  sigwait(&set, &sig);
  (void)driver.Stop(ctx, app);
  finish();
  std::cerr << "trelmovan-script: points written " << app.points() << ", failed " << app.failed() << std::endl;
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) return Usage("missing subcommand");
  std::string cmd = argv[1];
  // Handled before the flags because it needs neither an instance document nor settings nor the
  // script library.
  if (cmd == "default-script") {
    std::string_view which = argc > 2 ? argv[2] : "";
    if (which == "parse") {
      std::cout << internal::service::DefaultParseScript();
    } else if (which == "command") {
      std::cout << internal::service::DefaultCommandScript();
    } else {
      return Usage("default-script takes parse or command");
    }
    return 0;
  }
  auto known = kFlags.find(cmd);
  if (known == kFlags.end()) return Usage("unknown subcommand " + cmd);
  std::map<std::string, std::string> flags;
  bool quiet = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // --quiet stands alone, so it is taken before the code that would use the next argument as its
    // value. For parse and command it falls through and is refused as unknown.
    if (a == "--quiet" && known->second.contains("quiet")) {
      quiet = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) return Usage("unexpected argument " + a);
    std::string name = a.substr(2), value;
    if (!known->second.contains(name.substr(0, name.find('=')))) return Usage("unknown flag " + a);
    // --port=8080 and --port 8080 both store 8080 under port. Only the first = splits, so a value
    // may contain more of them; the second form also steps over the argument it took.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage("flag " + a + " needs a value");
    }
    // A flag given twice keeps its last value.
    flags[name] = value;
  }
  // An empty value counts as a missing flag. The pointer leads into flags, which must not change
  // after this point.
  auto need = [&](const char* name) -> const std::string* {
    auto it = flags.find(name);
    return it == flags.end() || it->second.empty() ? nullptr : &it->second;
  };
  const std::string* instance_path = need("instance");
  if (instance_path == nullptr) return Usage("--instance is required");
  auto instance = ReadFile(*instance_path);
  if (!instance.ok()) return Usage(instance.error().message());
  // The command subcommand takes no --config, so there it passes null.
  auto settings = ReadSettings(need("config"));
  if (!settings.ok()) {
    std::cerr << "trelmovan-script: " << settings.error().message() << "\n";
    return 1;
  }

  // Done once here, before any of the subcommands below starts a driver that runs scripts.
  if (base::Status st = scriptlib::Init(scriptlib::DefaultPackagesDir()); !st.ok()) {
    std::cerr << "trelmovan-script: " << st.error().message() << "\n";
    return 1;
  }
  if (cmd == "serve") {
    const std::string* port = need("port");
    if (port == nullptr) return Usage("--port is required");
    int n = 0;
    try {
      n = std::stoi(*port);
    } catch (const std::exception&) {
      // Text that is no number fails the same range check as a number outside it, with one message
      // for both.
      n = -1;
    }
    if (n < 0 || n > 65535) return Usage("--port must be 0..65535");
    // The broker flags pick the broker and its address; the rest of its
    // settings come from the configuration.
    std::optional<sdk::conn::mq::Config> broker;
    // Assigns a fresh set of settings, from the configuration only when --config is given. The
    // address must be filled in afterwards, or this would overwrite it.
    auto configured = [&](const char* type) -> sdk::conn::mq::Config& {
      broker = need("config") != nullptr ? settings->mq : sdk::conn::mq::Config{};
      broker->type = type;
      return *broker;
    };
    // Adds up how many broker flags are present; more than one is refused, and none leaves broker
    // empty, so points are printed.
    if ((need("mqtt") != nullptr) + (need("kafka") != nullptr) + (need("rabbit") != nullptr) > 1) {
      return Usage("--mqtt, --kafka and --rabbit exclude each other");
    }
    if (const std::string* mqtt = need("mqtt")) {
      auto address = HostPort(*mqtt);
      if (!address) return Usage("--mqtt takes HOST:PORT");
      configured("mqtt");
      broker->mqtt.host = address->first;
      broker->mqtt.port = address->second;
    } else if (const std::string* kafka = need("kafka")) {
      auto brokers = KafkaBrokers(*kafka);
      if (!brokers) return Usage("--kafka takes HOST:PORT,...");
      configured("kafka").kafka.brokers = std::move(*brokers);
    } else if (const std::string* rabbit = need("rabbit")) {
      auto address = HostPort(*rabbit);
      if (!address) return Usage("--rabbit takes HOST:PORT");
      configured("rabbit");
      broker->rabbit.host = address->first;
      broker->rabbit.port = address->second;
      // The environment's credentials win over the configuration's.
      if (std::string user = Env("RABBIT_USER"); !user.empty() || need("config") == nullptr) {
        broker->rabbit.username = user;
      }
      // An empty variable keeps the password from the configuration. Without --config there is
      // none to keep, so the variable is used as it is.
      if (std::string password = Env("RABBIT_PASSWORD"); !password.empty() || need("config") == nullptr) {
        broker->rabbit.password = password;
      }
      // Order of choice: the flag, then the exchange already in the settings, then the fixed name.
      if (const std::string* exchange = need("exchange")) {
        broker->rabbit.exchange = *exchange;
      } else if (broker->rabbit.exchange.empty()) {
        broker->rabbit.exchange = "trelmovan";
      }
    }
    std::optional<std::string> operators_address;
    if (const std::string* address = need("metrics")) {
      // ":PORT" listens on every local address.
      if (!HostPort(address->starts_with(':') ? "0.0.0.0" + *address : *address)) {
        return Usage("--metrics takes HOST:PORT");
      }
      operators_address = *address;
    }
    return Serve(*instance, n, quiet, broker, settings->server, operators_address);
  }
  // May be null here; both remaining subcommands check it together with their other required
  // flags.
  const std::string* table = need("table");
  if (cmd == "command") {
    const std::string* device = need("device");
    const std::string* command_path = need("command");
    if (table == nullptr || device == nullptr || command_path == nullptr) {
      return Usage("--table, --device and --command are required");
    }
    auto command = ReadFile(*command_path);
    if (!command.ok()) return Usage(command.error().message());
    const std::string* serial = need("serial");
    // Without --serial the command runs under the serial number "workbench".
    base::Status st = CommandOne(*instance, *table, *device, serial != nullptr ? *serial : "workbench",
                                 std::move(*command), std::cout);
    if (!st.ok()) {
      std::cerr << "trelmovan-script: " << st.error().message() << "\n";
      return 1;
    }
    return 0;
  }
  // Only parse is left: kFlags let no other name through, and serve and command have returned by
  // now.
  const std::string* request_path = need("request");
  if (table == nullptr || request_path == nullptr) return Usage("--table and --request are required");
  auto request = ReadFile(*request_path);
  if (!request.ok()) return Usage(request.error().message());
  if (base::Status st = ParseOne(*instance, *table, std::move(*request), std::cout, settings->server); !st.ok()) {
    std::cerr << "trelmovan-script: " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace trel::cmd::script
