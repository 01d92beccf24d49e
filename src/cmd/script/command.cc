/*
 * Runs one platform command through a real HttpServerDriver and prints how it went. RunCommand
 * takes the flags and the command file; CommandOne cuts the instance down to one table, starts the
 * driver with a PrintingApp as its application, runs the command and stops the driver again. An
 * observer keeps the command's trace on the way, and PrintReport writes it out together with the
 * run log the application received.
 */
#include "cmd/script/command.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

#include "base/format.h"
#include "cmd/script/instance.h"
#include "cmd/script/printing_app.h"
#include "internal/ingest/redact.h"
#include "internal/service/http_server.h"
#include "json/writer.h"

namespace trel::cmd::script {

namespace {

using namespace std::chrono_literals;
using internal::service::HttpServerDriver;

// A header block, one "Name: value" line per value.
void PrintHeaders(std::ostream& out, const sdk::driver::Headers& headers) {
  for (const auto& [name, values] : headers) {
    for (const std::string& v : values) out << name << ": " << v << '\n';
  }
}

// Each part of the trace is optional and has its own "none" line, so a command that stopped early
// still gives a complete report showing how far it came.
void PrintReport(std::ostream& out, const internal::service::CommandTrace& trace,
                 const std::optional<sdk::driver::Log>& run_log) {
  if (trace.request) {
    // Credentials masked, as in the log.
    const internal::service::CommandSender& req = *trace.request;
    out << "request: " << req.method << ' ' << internal::ingest::UrlForLog(req.url) << " (timeout "
        << req.options.timeout << " ms" << (req.is_form ? ", form" : "") << ")\n";
    PrintHeaders(out, internal::ingest::HeadersForLog(req.headers));
    // A body that cannot be encoded is printed as empty, so the rest of the report still appears.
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
    auto text = json::Marshal(*trace.callback_value);
    // A callback value that cannot be written as JSON is shown in its default text form instead.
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
  // Collects whatever the application prints for points. The stream is not read again, which keeps
  // that output out of the report.
  std::ostringstream points;
  PrintingApp app(points, PointOutput::kPrinted);
  internal::service::CommandTrace trace;
  HttpServerDriver::Options options{.start_wait = 50ms};
  // The observer writes into a local, so trace must be declared before driver: locals are
  // destroyed in reverse order, and the driver is gone before the trace.
  options.command_observer = [&trace](const internal::service::CommandTrace& t) { trace = t; };
  HttpServerDriver driver(nullptr, 0, std::move(options));
  const base::Context ctx = base::Context::Background();
  RETURN_IF_ERROR(driver.Start(ctx, app, doc));
  // Start can succeed although the table was not registered, so its handler is looked up before
  // the command runs. The driver is stopped on this path as well.
  if (driver.srv() == nullptr || driver.srv()->handlers().count(table) == 0) {
    (void)driver.Stop(ctx, app);
    return base::Errorf("设备表 %s 注册失败, 详见日志", table);
  }
  sdk::driver::Command cmd{.table = table, .id = device, .serial_no = serial_no, .command = {std::move(command)}};
  base::Result<base::Value> ran = driver.Run(ctx, app, cmd);
  (void)driver.Stop(ctx, app);
  // The report comes before the result is checked, so a failed command still shows its request and
  // response. The driver has already been stopped by then.
  PrintReport(out, trace, app.last_run_log());
  if (!ran.ok()) return ran.error();
  return base::Ok();
}

// Missing flags and an unreadable command file go through Usage and give status 2; a command that
// fails gives status 1.
int RunCommand(const Invocation& inv) {
  const std::string* table = inv.args.Value("table");
  const std::string* device = inv.args.Value("device");
  const std::string* command_path = inv.args.Value("command");
  if (table == nullptr || device == nullptr || command_path == nullptr) {
    return Usage("--table, --device and --command are required");
  }
  auto command = ReadFile(*command_path);
  if (!command.ok()) return Usage(command.error().message());
  const std::string* serial = inv.args.Value("serial");
  base::Status st = CommandOne(inv.instance, *table, *device, serial != nullptr ? *serial : "workbench",
                               std::move(*command), std::cout);
  if (!st.ok()) return Fail(st.error().message());
  return 0;
}

}  // namespace trel::cmd::script
