// Levels, the default logger, outputs, context attributes and captures.
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "logger/capture.h"

namespace trel::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::shared_ptr<MemorySink> NewSink() { return std::make_shared<MemorySink>(); }

Logger NewJsonLogger(const std::shared_ptr<MemorySink>& sink, LogLevel level = kDebugLevel) {
  Config cfg;
  cfg.format = "json";
  cfg.level = level;
  return NewLogger(cfg, sink);
}

// The attributes of a JSON record: what follows its "msg".
std::string AttrsOf(const std::string& line) {
  // The pattern starts with the quote that closes the level and is nine characters long, so at + 9
  // is the first character of the message.
  size_t at = line.find(R"(","msg":")");
  if (!line.starts_with(R"({"time":")") || at == std::string::npos) return "<not a record: " + line + ">";
  // Walks to the quote that ends the message, stepping over a backslash together with the
  // character after it, so that an escaped quote does not end the walk. The result starts right
  // after that quote: ,"k":1} with attributes, or just } without.
  size_t i = at + 9;
  while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
  return line.substr(i + 1);
}

// The "level" of a JSON record.
std::string LevelOf(const std::string& line) {
  size_t at = line.find(R"("level":")");
  if (at == std::string::npos) return "";
  // Nine is the length of "level":" with its quotes, so the text up to the next quote is the
  // level.
  at += 9;
  return line.substr(at, line.find('"', at) - at);
}

// Keeps the process-wide default logger as it was before the test.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  DefaultLoggerTest() : saved_(Default()) {}
  // The fixture is destroyed even when an ASSERT leaves a test early, so a replaced default does
  // not leak into the next test.
  ~DefaultLoggerTest() override { internal::ExchangeDefault(saved_); }

  // Makes a JSON logger into `sink` the default, with the given identity.
  void InstallDefault(const std::shared_ptr<MemorySink>& sink, Syslog syslog, LogLevel level = kDebugLevel) {
    // Goes through ExchangeDefault because InitLogger takes only a Config and could not be handed
    // a memory sink.
    Config cfg;
    cfg.format = "json";
    cfg.level = level;
    cfg.syslog = std::move(syslog);
    internal::ExchangeDefault(NewLogger(cfg, sink));
  }

 private:
  Logger saved_;
};

TEST(LevelTest, ConfiguredNumbersMapToRecordLevels) {
  // Which of DEBUG, INFO, WARN, ERROR records each configured level lets through.
  struct Case {
    LogLevel level;
    std::vector<std::string> written;
  };
  // 0 to 2 all mean errors only, and numbers above 5 fall back to INFO rather than open up DEBUG.
  // 4000000000 does not fit a signed 32-bit integer: turned into one it would be negative and look
  // like a low level.
  const Case cases[] = {
      {0, {"ERROR"}}, {1, {"ERROR"}}, {2, {"ERROR"}},
      {3, {"WARN", "ERROR"}}, {4, {"INFO", "WARN", "ERROR"}}, {5, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {6, {"INFO", "WARN", "ERROR"}}, {4000000000u, {"INFO", "WARN", "ERROR"}},
  };
  for (const auto& c : cases) {
    auto sink = NewSink();
    Logger log = NewJsonLogger(sink, c.level);
    log.Debugf("m");
    log.Infof("m");
    log.Warnf("m");
    log.Errorf("m");
    std::vector<std::string> levels;
    for (const auto& line : sink->Lines()) levels.push_back(LevelOf(line));
    EXPECT_EQ(levels, c.written) << "level " << c.level;
    EXPECT_EQ(log.IsLevelEnabled(kDebugLevel), c.level == 5) << "level " << c.level;
    EXPECT_TRUE(log.IsLevelEnabled(kErrorLevel));
  }
}

TEST(LevelTest, SetLevelReachesEveryDerivedLoggerAtOnce) {
  auto sink = NewSink();
  Logger root = NewJsonLogger(sink, kInfoLevel);
  Logger child = root.WithField("a", 1);
  Logger grandchild = child.WithContext(NewTableContext(base::Context(), "t1")).NewData(base::Value(2));

  // Shows that the chain starts at INFO. Without it the lines after SetLevel would not prove that
  // the level changed.
  grandchild.Debugf("hidden");
  root.SetLevel(kDebugLevel);
  grandchild.Debugf("shown by grandchild");
  child.Debugln("shown by child");
  EXPECT_TRUE(grandchild.IsLevelEnabled(kDebugLevel));

  grandchild.SetLevel(kErrorLevel);  // and back up through the shared cell
  root.Warnf("hidden");
  child.Errorf("error passes");

  std::vector<std::string> msgs;
  // Cuts off the time and level, leaving the message and its attributes for the matchers.
  for (const auto& line : sink->Lines()) msgs.push_back(line.substr(line.find("\"msg\"")));
  EXPECT_THAT(msgs, ElementsAre(HasSubstr("shown by grandchild"), HasSubstr("shown by child"),
                                HasSubstr("error passes")));
}

// A value that counts how often it is formatted.
struct Expensive {
  // A pointer, so that copies of the value made on the way still count into the one counter of the
  // test.
  std::atomic<int>* formatted;
};
// The formatter picks this free function by the type of its argument, so it has to stay in the
// same namespace as Expensive.
void TmFormat(std::string& out, const Expensive& e, const base::FormatSpec&) {
  e.formatted->fetch_add(1);
  out += "expensive";
}

TEST(LevelTest, DisabledLevelsDoNotFormatTheMessage) {
  std::atomic<int> formatted{0};
  Expensive arg{&formatted};
  auto sink = NewSink();
  Logger log = NewJsonLogger(sink, kWarnLevel);
  log.Debugf("%v", arg);
  log.Infof("%v", arg);
  log.Debugln(arg);
  // The disabled calls cover the format, Ln and context forms, since each could format its
  // arguments before checking the level.
  log.InfoContext(base::Context(), "%v", arg);
  EXPECT_EQ(formatted.load(), 0);
  log.Warnf("%v", arg);
  // Exactly one: an enabled call formats its argument a single time.
  EXPECT_EQ(formatted.load(), 1);
  EXPECT_THAT(sink->Lines(), ElementsAre(HasSubstr(R"("msg":"expensive")")));
}

TEST(DefaultTest, BeforeInitLoggerTextGoesToStderrAtAFixedInfoThreshold) {
  // A fresh process, so that no other test has replaced the default yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so the whole of stderr must be the one "shown 1" line
  // and either hidden message would fail it. The exit status carries the other check: 3 would mean
  // that SetLevel had changed the early default.
  EXPECT_EXIT(
      {
        Debugf("hidden before");
        SetLevel(kDebugLevel);
        Debugf("hidden after SetLevel");
        Infof("shown %d", 1);
        std::_Exit(IsLevelEnabled(kDebugLevel) ? 3 : 0);
      },
      ::testing::ExitedWithCode(0),
      R"(^time=[0-9T:.+-]+(Z|[+-][0-9:]+) level=INFO msg="shown 1"
$)");
}

TEST(DefaultTest, FatalWritesTheRecordThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The output is stderr because a death test matches only that stream. With the threshold at
  // ERROR the record still appears, since Fatalf writes at that level before it exits.
  EXPECT_EXIT(
      {
        Config cfg;
        cfg.output = "stderr";
        cfg.format = "json";
        cfg.level = kErrorLevel;
        InitLogger(cfg);
        Fatalf("配置错误: %s", "x");
      },
      ::testing::ExitedWithCode(1), R"("level":"ERROR","msg":"配置错误: x")");
  // InitLogger above ran only in the child process, so this line still comes from the initial
  // default, in the text layout.
  EXPECT_EXIT(Default().WithField("k", "v").Fatalln("bye", 2), ::testing::ExitedWithCode(1), "msg=\"bye 2\" k=v");
}

TEST_F(DefaultLoggerTest, OutputAndFormatChoice) {
  struct Case {
    std::string output, output_file, format;
    bool to_stderr;
    bool json;
  };
  // An unknown or empty output name goes to standard output, just as "file" without a file name
  // does. "JSON" in capitals yields text.
  const Case cases[] = {
      {"stdout", "", "json", false, true},
      {"stderr", "", "text", true, false},
      {"file", "", "JSON", false, false},  // no file name: standard output; only "json" selects JSON
      {"", "", "", false, false},
      {"syslog", "", "json", false, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.output = c.output;
    cfg.output_file = c.output_file;
    cfg.format = c.format;
    cfg.level = kInfoLevel;
    // The logger is set up before the capture starts. That works because gtest redirects the
    // descriptors themselves, so output chosen earlier is still caught.
    InitLogger(cfg);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Infof("where %s", "to");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string& got = c.to_stderr ? err : out;
    // The other stream must stay empty, which rules out a record written to both.
    EXPECT_THAT(c.to_stderr ? out : err, IsEmpty()) << c.output;
    EXPECT_THAT(got, HasSubstr(c.json ? R"("msg":"where to"})" : "msg=\"where to\"\n")) << c.output;
  }
}

TEST_F(DefaultLoggerTest, InitLoggerReplacesTheDefaultButEarlierLoggersKeepTheirOutput) {
  auto first = NewSink();
  InstallDefault(first, {});
  // Derived before the swap, so it holds on to the first sink. Only calls that look up the default
  // afterwards reach the second one.
  Logger early = Default().WithField("early", true);
  auto second = NewSink();
  InstallDefault(second, {});
  early.Infof("old");
  Infof("new");
  EXPECT_THAT(first->Lines(), ElementsAre(HasSubstr(R"("msg":"old","early":true)")));
  EXPECT_THAT(second->Lines(), ElementsAre(HasSubstr(R"("msg":"new")")));
}

TEST_F(DefaultLoggerTest, DefaultIsReplacedWholeWhileOtherThreadsLog) {
  auto a = NewSink();
  InstallDefault(a, {"svcA", "projA"});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The context has a table but no service, so the service in each record has to come from the
    // identity of the default logger.
    base::Context ctx = NewTableContext(base::Context(), "t");
    while (!stop.load()) InfoContext(ctx, "m");
  });
  // Odd rounds install `a` again and even rounds a fresh sink that nobody reads. The last round,
  // 199, is odd, so the writer is sure to end up at `a`. An even number of rounds is needed for
  // this.
  for (int i = 0; i < 200; ++i) InstallDefault(i % 2 == 0 ? NewSink() : a, {"svc" + std::to_string(i), "p"});
  // The last one installed writes into `a`: wait until the writer got there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (a->Lines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Stop and join come before the assertions: an ASSERT that returned with the thread still
  // joinable would end the whole process. After the join the lines in `a` no longer change.
  stop = true;
  writer.join();
  // Every record carries the service of some installed default, never a mix.
  std::vector<std::string> lines = a->Lines();
  ASSERT_THAT(lines, Not(IsEmpty()));
  for (const auto& line : lines) EXPECT_THAT(line, HasSubstr("\"service\":\"svc"));
}

TEST_F(DefaultLoggerTest, ContextFieldsComeInTheirFixedOrder) {
  auto sink = NewSink();
  InstallDefault(sink, {"p1-svc-drv", "p1"});
  SpanContext span;
  // Only the outer bytes of the trace id and the last byte of the span id are set, so the expected
  // hex shows the byte order and that zeros are kept: 16 bytes give 32 digits, 8 bytes give 16.
  span.trace_id[0] = 0x4b;
  span.trace_id[15] = 0x36;
  span.span_id[7] = 0xb7;
  base::Context ctx;
  // Set in reverse of the written order: the order comes from the keys.
  ctx = NewDetailContext(ctx, "detail");
  ctx = NewFlowContext(ctx, "flow");
  // Sets three values at once. The second, "device", is written under the key tableData, and the
  // third under module.
  ctx = NewTDMContext(ctx, "table", "device", "module");
  ctx = NewFocusContext(ctx, 2);
  ctx = NewSuggestContext(ctx, "suggest");
  ctx = NewGroupContext(ctx, "group");
  ctx = NewProjectContext(ctx, "project");
  ctx = NewServiceContext(ctx, "service");
  ctx = NewSpanContext(ctx, span);
  ctx = NewStackContext(ctx, base::Error("stack"));
  ctx = NewTagContext(ctx, "tag");
  ctx = NewUserIDContext(ctx, "user");
  ctx = NewTraceIDContext(ctx, "trace");
  Default().InfoContext(ctx, "m");
  // trace_id and traceId are separate attributes: the first comes from NewTraceIDContext, the
  // second from the span. The service and project of the context win over the installed p1-svc-drv
  // and p1.
  EXPECT_EQ(AttrsOf(sink->Lines().at(0)),
            R"(,"trace_id":"trace","user_id":"user","tag":"tag","stack":"stack",)"
            R"("traceId":"4b000000000000000000000000000036","spanId":"00000000000000b7",)"
            R"("logType":"__syslog__","service":"service","module":"module","projectId":"project",)"
            R"("table":"table","group":"group","suggest":"suggest","focus":2,"tableData":"device",)"
            R"("flow":"flow","detail":"detail"})");
}

TEST_F(DefaultLoggerTest, ServiceAndProjectFallBackToTheDefaultIdentity) {
  auto sink = NewSink();
  InstallDefault(sink, {"p1-svc-drv", "p1"});
  struct Case {
    base::Context ctx;
    std::string attrs;
  };
  // logType goes along with a service text: it is present when the service falls back to the
  // identity and gone when the context holds an empty service, even if the project is still filled
  // in as in the last case.
  const Case cases[] = {
      {base::Context(), R"(,"logType":"__syslog__","service":"p1-svc-drv","projectId":"p1"})"},
      {NewPMContext(base::Context(), "p2", "启动"),
       R"(,"logType":"__syslog__","service":"p1-svc-drv","module":"启动","projectId":"p2"})"},
      // A key that holds a string, even an empty one, wins over the fallback.
      {NewProjectContext(NewServiceContext(base::Context(), ""), ""), "}"},
      // Empty texts, zero and negative focus are not written.
      {NewFocusContext(NewModuleContext(NewServiceContext(base::Context(), ""), ""), -1), R"(,"projectId":"p1"})"},
  };
  for (const auto& c : cases) {
    Default().ErrorContext(c.ctx, "m");
    // One sink serves all the cases, so the newest line is the one to check.
    EXPECT_EQ(AttrsOf(sink->Lines().back()), c.attrs);
  }
  // Without a context there is no fallback either: the identity is not added to plain calls.
  Default().Errorf("no context");
  EXPECT_EQ(AttrsOf(sink->Lines().back()), "}");

  // The getters follow the same rule as the records: a missing key yields the identity, a stored
  // empty string is returned as it is.
  EXPECT_EQ(FromServiceContext(base::Context()), "p1-svc-drv");
  EXPECT_EQ(FromProjectContext(base::Context()), "p1");
  EXPECT_EQ(FromServiceContext(NewServiceContext(base::Context(), "")), "");
  EXPECT_EQ(FromProjectContext(NewProjectContext(base::Context(), "p9")), "p9");
}

TEST_F(DefaultLoggerTest, ContextOfTheCallAddsToBoundAttributesKeepingRepeatedKeys) {
  auto sink = NewSink();
  InstallDefault(sink, {});
  base::Context ctx = NewTableContext(base::Context(), "t1");
  Logger log = Default().WithContext(ctx);
  // The context of the call is built on `ctx` and so still holds the table. It is written once
  // from the binding and once from the call, bound attributes first.
  log.ErrorContext(NewFocusContext(ctx, 1), "路由注册失败");
  EXPECT_EQ(AttrsOf(sink->Lines().at(0)), R"(,"table":"t1","table":"t1","focus":1})");
}

TEST_F(DefaultLoggerTest, ContextBuildersLeaveTheParentUnchanged) {
  base::Context parent = NewTDMContext(base::Context(), "t1", "d1", "m1");
  base::Context child = NewTDMContext(parent, "t2", "d2", "m2");
  EXPECT_EQ(FromTableContext(parent), "t1");
  EXPECT_EQ(FromTableDataContext(parent), "d1");
  EXPECT_EQ(FromModuleContext(parent), "m1");
  EXPECT_EQ(FromTableContext(child), "t2");
  EXPECT_EQ(FromTableDataContext(child), "d2");
  EXPECT_EQ(FromModuleContext(child), "m2");
  // Values that were not set read as 0 for the focus and as no value for the stack.
  EXPECT_EQ(FromFocusContext(child), 0);
  EXPECT_FALSE(FromStackContext(child).has_value());
  EXPECT_EQ(FromGroupContext(NewGroupContext(child, "g")), "g");
}

TEST_F(DefaultLoggerTest, NewErrorContextCarriesTheMessageAndAdvice) {
  auto sink = NewSink();
  InstallDefault(sink, {});
  base::Context ctx = NewSuggestContext(base::Context(), "earlier");

  // A null error adds no detail and leaves the earlier advice in place.
  base::Context same = NewErrorContext(ctx, nullptr);
  EXPECT_EQ(FromDetailContext(same), "");
  EXPECT_EQ(FromSuggestContext(same), "earlier");

  // The detail is the message alone, never the stack.
  base::Error plain = base::Error("连接失败: timeout").WithStack();
  base::Context with_plain = NewErrorContext(ctx, &plain);
  EXPECT_EQ(FromDetailContext(with_plain), "连接失败: timeout");
  // An error without advice of its own does not wipe out the advice already in the context.
  EXPECT_EQ(FromSuggestContext(with_plain), "earlier");
  EXPECT_EQ(FromFocusContext(with_plain), 0);

  // The advice sits on the inner error and has to be found through the %w wrapping, while the
  // detail is the full message of the outer one. Here it replaces "earlier".
  base::Error advised = base::Errorf("启动失败, %w", WithLogError(base::Error("端口被占用"), "换一个端口", 1));
  base::Context with_advice = NewErrorContext(ctx, &advised);
  EXPECT_EQ(FromSuggestContext(with_advice), "换一个端口");
  EXPECT_EQ(FromFocusContext(with_advice), 1);
  Default().ErrorContext(with_advice, "m");
  EXPECT_EQ(AttrsOf(sink->Lines().at(0)),
            R"(,"suggest":"换一个端口","focus":1,"detail":"启动失败, 端口被占用"})");
}

TEST_F(DefaultLoggerTest, CaptureRecordsAtDebugAndRestoresThePreviousDefault) {
  auto outer_sink = NewSink();
  InstallDefault(outer_sink, {"svc", "proj"}, kInfoLevel);
  {
    LogCapture capture;
    Debugf("调试 %q", "a\"b");
    WithContext(NewTableContext(base::Context(), "t1")).Warnf("line\nbreak <x>");
    // Messages() gives the text as it was logged, with the JSON escapes of the line break and of <
    // and > undone.
    EXPECT_THAT(capture.Messages(), ElementsAre("调试 \"a\\\"b\"", "line\nbreak <x>"));
    EXPECT_TRUE(capture.Contains(R"("table":"t1")"));
    EXPECT_TRUE(capture.Contains(R"("service":"svc")"));  // identity of the replaced default
    EXPECT_FALSE(capture.Contains("nothing like this"));
    // Text() puts a line break between the lines but none after the last.
    EXPECT_EQ(capture.Text(), capture.Lines()[0] + "\n" + capture.Lines()[1]);
    {
      // Captures nest: the inner one takes over the default and gives it back to `capture` at the
      // end of its block, so "inner" must be missing from the outer list below.
      LogCapture inner;
      Infof("inner");
      EXPECT_THAT(inner.Messages(), ElementsAre("inner"));
    }
    Infof("outer again");
    EXPECT_THAT(capture.Messages(), ElementsAre(HasSubstr("调试"), HasSubstr("line"), "outer again"));
  }
  Debugf("below threshold again");
  Infof("after");
  // Only "after" arrives: the captured lines did not reach the replaced sink, and the INFO
  // threshold came back together with it.
  EXPECT_THAT(outer_sink->Lines(), ElementsAre(HasSubstr(R"("msg":"after")")));
}

TEST(ConcurrencyTest, RecordsOfDifferentThreadsNeverInterleave) {
  // A small pipe: each record needs several partial writes, so writers
  // that did not hold one lock per record would interleave their pieces.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A record here is over 8000 bytes, about twice what the pipe holds, so it cannot go through in
  // one piece.
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string read_back;
  // Has to run beside the writers, which block as soon as the pipe is full. The loop ends when
  // read returns 0, which happens once the write end is closed.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) read_back.append(buf, static_cast<size_t>(n));
  });
  {
    Config cfg;
    cfg.format = "json";
    cfg.level = kDebugLevel;
    Logger log = NewLogger(cfg, NewFdSink(fds[1]));
    constexpr int kThreads = 4;
    constexpr int kRecords = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread derives its own logger, but all of them share one sink, and that is where
        // the records must be kept apart.
        Logger mine = log.WithField("thread", t);
        // Two halves: each value of a line is cut at kLogTextLimit.
        std::string half(4000, static_cast<char>('a' + t));
        // Letter and length both depend on the thread: thread 2 writes 8002 times 'c'. A foreign
        // piece or a lost byte therefore shows in the comparison of the body.
        std::string rest(4000 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) mine.Infof("%d %s%s", i, half, rest);
      });
    }
    for (auto& th : threads) th.join();
  }
  // Comes after the writers are joined and before the reader is: without the close, read would
  // keep waiting and reader.join() would not return.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  // Every line is one whole record: {"time":..,"msg":"<i> <body>","thread":<t>}.
  std::vector<int> next(4, 0);
  size_t lines = 0;
  for (size_t pos = 0; pos < read_back.size();) {
    size_t end = read_back.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(read_back.data() + pos, end - pos);
    pos = end + 1;
    ASSERT_TRUE(line.starts_with("{\"time\":\"")) << line.substr(0, 100);
    size_t msg = line.find(R"("level":"INFO","msg":")");
    ASSERT_NE(msg, std::string_view::npos) << line.substr(0, 100);
    // 22 is the length of the text searched for above, so `rest` starts at the record number.
    std::string_view rest = line.substr(msg + 22);
    // The record ends in the thread digit and a brace, so the digit is the last but one character.
    // This works for one-digit thread numbers only. The next checks confirm the whole ending
    // before the number is relied on.
    int t = rest.size() > 2 ? rest[rest.size() - 2] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < 4) << line.substr(0, 100);
    ASSERT_TRUE(rest.ends_with("\",\"thread\":" + std::to_string(t) + "}"));
    size_t blank = rest.find(' ');
    ASSERT_NE(blank, std::string_view::npos);
    EXPECT_EQ(std::stoi(std::string(rest.substr(0, blank))), next[t]++);  // each thread's records in order
    // 13 is the length of the ending ","thread":0} counted from the quote that closes the message,
    // so the body is just the repeated letters.
    std::string_view body = rest.substr(blank + 1, rest.size() - blank - 1 - 13);
    EXPECT_EQ(body, std::string(8000 + t, static_cast<char>('a' + t)));
    ++lines;
  }
  // Four threads with 300 records each: 1200 lines, so none was lost or split in two.
  EXPECT_EQ(lines, 4u * 300u);
}

}  // namespace
}  // namespace trel::logger
