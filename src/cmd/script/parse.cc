#include "cmd/script/parse.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cmd/script/instance.h"
#include "cmd/script/printing_app.h"
#include "httpclient/pool.h"
#include "internal/service/http_server.h"

namespace trel::cmd::script {

namespace {

using namespace std::chrono_literals;
using internal::service::HttpServerDriver;

// How long the exchange with the driver may take.
constexpr auto kExchangeTimeout = 60s;

// A request file as it would go on the wire: the request line, header lines
// (CRLF or bare "\n" line ends) and, after a blank line, the body.
struct RequestFile {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

RequestFile ReadRequest(const std::string& raw) {
  std::string head;
  RequestFile req;
  if (size_t end = raw.find("\r\n\r\n"); end != std::string::npos) {
    head = raw.substr(0, end);
    req.body = raw.substr(end + 4);
  } else if (size_t lf = raw.find("\n\n"); lf != std::string::npos) {
    head = raw.substr(0, lf);
    req.body = raw.substr(lf + 2);
  } else {
    head = raw;
  }
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (req.method.empty()) {
      std::istringstream words(line);
      words >> req.method >> req.target;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.headers.emplace_back(line.substr(0, colon), std::string(value));
  }
  return req;
}

// A chunked body decoded; nullopt when it is not well framed.
std::optional<std::string> Unchunk(std::string_view body) {
  std::string out;
  for (;;) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    size_t size = 0;
    try {
      size = std::stoull(std::string(body.substr(0, eol)), nullptr, 16);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (size == 0) return out;
    if (body.size() < eol + 2 + size + 2) return std::nullopt;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size + 2);
  }
}

// Sends the request in `raw` to 127.0.0.1:port with the HTTP client: the
// file's method, target, header fields and body. The client frames the body
// (a chunked one in the file is sent chunked again) and adds Host when the
// file has none; its own Accept, Content-Type and Expect are not sent.
base::Result<httpclient::Response> Exchange(int port, const std::string& raw) {
  RequestFile file = ReadRequest(raw);
  if (file.method.empty() || file.target.empty()) return base::Error("请求文件的首行不是 \"方法 路径 HTTP/1.1\"");
  ASSIGN_OR_RETURN(httpclient::Url url,
                   httpclient::Url::Parse(base::Sprintf("http://127.0.0.1:%d%s", port, file.target)));
  httpclient::Request req{.method = file.method, .url = std::move(url), .timeout = kExchangeTimeout};
  bool accept = false, content_type = false, expect = false, chunked = false;
  for (const auto& [name, value] : file.headers) {
    accept = accept || base::EqualFold(name, "Accept");
    content_type = content_type || base::EqualFold(name, "Content-Type");
    expect = expect || base::EqualFold(name, "Expect");
    chunked = chunked || (base::EqualFold(name, "Transfer-Encoding") && value.find("chunked") != std::string::npos);
    // "Name;" is libcurl's way to send a field with an empty value.
    req.header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!accept) req.header_lines.emplace_back("Accept:");
  if (!content_type) req.header_lines.emplace_back("Content-Type:");
  if (!expect) req.header_lines.emplace_back("Expect:");
  if (chunked) {
    if (auto plain = Unchunk(file.body)) file.body = std::move(*plain);
  }
  if (!file.body.empty()) req.body = file.body;
  httpclient::Pool pool({.max_idle_handles = 0});
  return pool.Do(base::Context::Background(), req);
}

}  // namespace

base::Status ParseOne(const std::string& instance, const std::string& table, std::string raw_request,
                      std::ostream& out, const internal::service::ServerSettings& settings) {
  ASSIGN_OR_RETURN(std::string doc, OnlyTable(instance, table));
  std::ostringstream points;
  PrintingApp app(points, PointOutput::kPrinted);
  HttpServerDriver driver(nullptr, 0, HttpServerDriver::Options{.start_wait = 50ms, .server = settings});
  const base::Context ctx = base::Context::Background();
  RETURN_IF_ERROR(driver.Start(ctx, app, doc));
  auto stop = [&] { (void)driver.Stop(ctx, app); };
  if (driver.srv() == nullptr || driver.srv()->handlers().count(table) == 0) {
    stop();
    return base::Errorf("设备表 %s 注册失败, 详见日志", table);
  }
  auto reply = Exchange(driver.srv()->port(), raw_request);
  stop();
  RETURN_IF_ERROR(reply);
  // The head as received (each line ends in CRLF), the blank line, the body.
  out << reply->head << "\r\n" << reply->body;
  if (!reply->body.empty() && reply->body.back() != '\n') out << '\n';
  out << "\npoints: " << app.points() << '\n' << points.str();
  return base::Ok();
}

int RunParse(const Invocation& inv) {
  const std::string* table = inv.args.Value("table");
  const std::string* request_path = inv.args.Value("request");
  if (table == nullptr || request_path == nullptr) return Usage("--table and --request are required");
  auto request = ReadFile(*request_path);
  if (!request.ok()) return Usage(request.error().message());
  if (base::Status st = ParseOne(inv.instance, *table, std::move(*request), std::cout, inv.settings.server); !st.ok()) {
    return Fail(st.error().message());
  }
  return 0;
}

}  // namespace trel::cmd::script
