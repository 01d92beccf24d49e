/*
 * Drives the script-facing key-value store through real script VMs: each test evaluates JavaScript
 * snippets against a `context` object and compares the host form of the result. The fixture pairs
 * one store with a parse VM and a command VM, so a value put by one and read by the other has to
 * cross runtimes. Globals set by a snippet stay in its VM for later snippets. Log captures pin the
 * warnings a call gives, and the fake app records the run logs that reportCommand sends. The later
 * tests add threads, a failing app, and a small store with a hand-driven clock.
 */
#include "internal/tablestore/model_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/runtime/script_vm.h"
#include "logger/capture.h"
#include "scriptlib/vm.h"
#include "sdk/driver/config.h"
#include "support/fake_app.h"

namespace trel::internal::tablestore {
namespace {

using base::Value;
using runtime::CompileScript;
using runtime::kCommandScriptKind;
using runtime::kParseScriptKind;
using runtime::kParseScriptName;
using runtime::ScriptVM;

class ModelContextTest : public ::testing::Test {
 protected:
  // Runs once before the first SetUp, so scriptlib is initialised before any VM of the suite is
  // made.
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }

  void SetUp() override {
    store_ = NewModelContext(app_, base::Context());
    // A direct eval sees the handler's `context` parameter and returns the value of the last
    // statement, which is why snippets end in a bare expression. Their `const` and `let` names are
    // local to one eval, so a later snippet can declare the same name again.
    parse_ = MakeVm(kParseScriptKind, "function handler(context, code) { return eval(code) }");
    command_ = MakeVm(kCommandScriptKind, "function handler(context, code) { return eval(code) }");
  }

  // Checks with EXPECT because ASSERT only works in functions that return void.
  std::unique_ptr<ScriptVM> MakeVm(std::string_view kind, std::string_view text) {
    auto program = CompileScript(text, kParseScriptName);
    EXPECT_TRUE(program.ok());
    auto vm = ScriptVM::New({.kind = kind, .table = "t1"}, *program);
    EXPECT_TRUE(vm.ok()) << vm.error().message();
    return std::move(vm).value();
  }

  // Runs `code` in `vm` with `context` bound to a new context object.
  Value Run(ScriptVM& vm, std::string_view code) {
    // The context object is built from store_ at each call, so a test that replaces store_ reaches
    // the new store through the VMs it already has.
    auto r = vm.Call({store_->ToObject(vm.runtime()), Value(code)});
    EXPECT_TRUE(r.ok()) << code << ": " << r.error().message();
    // The marker text stands for a failed call. A null here could pass for a script that returned
    // undefined.
    return r.ok() ? r->ToHost() : Value("<error>");
  }

  // Members are destroyed in reverse order: the VMs go first, then the store, and last app_, to
  // which the store reports.
  testsupport::FakeApp app_;
  std::shared_ptr<ModelContext> store_;
  std::unique_ptr<ScriptVM> parse_;
  std::unique_ptr<ScriptVM> command_;
};

TEST_F(ModelContextTest, ContextObjectHasTheSixFunctionsInOrder) {
  // Object.keys lists string keys in the order they were added, so this pins the order as well as
  // the names.
  EXPECT_EQ(Run(*parse_, "Object.keys(context).join(',')"),
            Value("put,containsKey,get,remove,getAndRemove,reportCommand"));
  // `&&` yields its right operand, hence the text "function" and not true. The left side checks
  // that two reads of the property give the same function.
  EXPECT_EQ(Run(*parse_, "context.put === context.put && typeof context.get"), Value("function"));
}

TEST_F(ModelContextTest, KeysAreTheirStringForm) {
  // The number 1 and the text '1' are one key, and a plain object becomes '[object Object]', so
  // two different plain objects would share an entry.
  Run(*parse_, "context.put(1, 'one'); context.put({}, 'obj')");
  EXPECT_EQ(Run(*parse_, "context.get('1')"), Value("one"));
  EXPECT_EQ(Run(*parse_, "context.get('[object Object]')"), Value("obj"));
  // An empty string is a valid key, unlike the null, undefined and NaN keys of the invalid-key
  // test.
  EXPECT_EQ(Run(*parse_, "context.put('', 0); context.containsKey('')"), Value(true));
}

TEST_F(ModelContextTest, UndefinedIsStoredButAMissingValueIsNot) {
  logger::LogCapture capture;
  // put tells an omitted second argument from an explicit undefined: this call warns and stores
  // nothing, while put('u', undefined) below creates an entry.
  EXPECT_EQ(Run(*parse_, "context.put('k'); context.containsKey('k')"), Value(false));
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"保存数据: value 不能为空"});
  EXPECT_NE(capture.Lines()[0].find(R"("level":"WARN")"), std::string::npos);
  EXPECT_NE(capture.Lines()[0].find(R"("module":"数据上下文")"), std::string::npos) << capture.Lines()[0];
  EXPECT_EQ(Run(*parse_, "context.put('u', undefined); [context.containsKey('u'), typeof context.get('u')]"),
            Value(Value::List{true, "undefined"}));
  EXPECT_EQ(Run(*parse_, "context.put('n', null); context.get('n') === null"), Value(true));
}

TEST_F(ModelContextTest, InvalidKeysWarnAndGiveNothing) {
  // A `want` of nullptr is the host's null. The get cases compare with undefined inside the
  // script, because undefined and null look the same once converted to a host value.
  struct Case {
    const char* code;
    Value want;
    const char* warning;
  } cases[] = {
      {"context.put(null, 1)", nullptr, "保存数据: key 无效"},
      {"context.containsKey(undefined)", false, "判断数据是否存在: key 无效"},
      {"context.get(null) === undefined", true, "获取数据: key 无效"},
      {"context.get(NaN) === undefined", true, "获取数据: key 无效"},
      {"context.remove()", nullptr, "删除数据: key 无效"},
      {"context.getAndRemove(NaN) === undefined", true, "获取并删除数据: key 无效"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so Messages() holds the one warning of that call.
    logger::LogCapture capture;
    EXPECT_EQ(Run(*parse_, c.code), c.want) << c.code;
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.warning}) << c.code;
  }
}

TEST_F(ModelContextTest, ObjectsAreCopiedBetweenRuntimes) {
  // `stored` is a global so that the last check can still compare against it. The entry is put
  // while a is 1, and only then does the writer set a to 2.
  Run(*parse_, "globalThis.stored = {a: 1, list: [1, 'x'], nested: {b: true}, raw: Buffer.from('hi')};"
               "context.put('obj', stored); stored.a = 2");
  // The reader changes its own copy to 99. The nested list, the object and the Buffer must arrive
  // intact, the Buffer still as a Buffer and not as text.
  EXPECT_EQ(Run(*command_, "const o = context.get('obj'); o.a = 99;"
                           "[o.a, o.list[1], o.nested.b, Buffer.isBuffer(o.raw) && o.raw.toString()]"),
            Value(Value::List{int64_t{99}, "x", true, "hi"}));
  // Neither the writer's later change nor the reader's change reached the store.
  EXPECT_EQ(Run(*command_, "context.get('obj').a"), Value(int64_t{1}));
  // Even the runtime that wrote the entry gets a different object back.
  EXPECT_EQ(Run(*parse_, "context.get('obj') !== stored"), Value(true));
}

TEST_F(ModelContextTest, RemoveAndGetAndRemove) {
  Run(*parse_, "context.put('k', 5)");
  // Array elements are evaluated left to right: the first call takes the 5 and the second finds
  // nothing.
  EXPECT_EQ(Run(*command_, "[context.getAndRemove('k'), context.getAndRemove('k') === undefined]"),
            Value(Value::List{int64_t{5}, true}));
  // Removing the absent key 'none' neither throws nor disturbs the rest of the snippet.
  EXPECT_EQ(Run(*parse_, "context.put('r', 1); context.remove('r'); context.remove('none'); context.containsKey('r')"),
            Value(false));
}

TEST_F(ModelContextTest, ConcurrentGetAndRemoveGivesTheValueToExactlyOne) {
  for (int round = 0; round < 20; ++round) {
    Run(*parse_, "context.put('once', 1)");
    // Both start as null, which is also what the losing thread's undefined becomes. A failed call
    // gives "<error>" and so matches neither side of the check.
    Value a, b;
    // Each thread runs in its own VM, so the store is the only thing the two contend for. Both
    // must be joined before a and b are read.
    std::thread t1([&] { a = Run(*parse_, "context.getAndRemove('once')"); });
    std::thread t2([&] { b = Run(*command_, "context.getAndRemove('once')"); });
    t1.join();
    t2.join();
    EXPECT_TRUE((a == Value(int64_t{1}) && b.is_null()) || (b == Value(int64_t{1}) && a.is_null()))
        << base::ToString(a) << " " << base::ToString(b);
  }
}

TEST_F(ModelContextTest, StoreIsSharedByRuntimesOnManyThreads) {
  std::vector<std::unique_ptr<ScriptVM>> vms;
  for (int i = 0; i < 3; ++i) vms.push_back(MakeVm(kParseScriptKind, "function handler(context, code) { return eval(code) }"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // `i` is captured by value because the loop changes it while earlier threads are running. vms
    // is captured by reference and is not changed until they are joined.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        // Every thread also reads 't0-0', an entry that thread 0 writes, so reads and writes of
        // one key can overlap.
        Run(*vms[i], "context.put('t" + std::to_string(i) + "-" + std::to_string(j) + "', {j: " + std::to_string(j) +
                         "}); context.get('t0-0')");
      }
    });
  }
  for (auto& t : threads) t.join();
  // 3 threads times 50 keys makes 150. A lost entry would make get return undefined, and reading
  // .j of it would throw, failing the call itself.
  EXPECT_EQ(Run(*parse_, "let n = 0; for (let i = 0; i < 3; i++) for (let j = 0; j < 50; j++)"
                         " if (context.get('t' + i + '-' + j).j === j) n++; n"),
            Value(int64_t{150}));
}

TEST_F(ModelContextTest, ReportCommandSendsARunLog) {
  auto before = std::chrono::system_clock::now();
  // A null result gives an empty description, where its string form would have been "null".
  EXPECT_EQ(Run(*parse_, "context.reportCommand('sn1', 't1', 'done', null)"), Value());
  // The serial number 7 is sent as "7", blanks around the table name are accepted, and an object
  // result is sent in its string form, not as JSON.
  EXPECT_EQ(Run(*parse_, "context.reportCommand(7, ' t1 ', 'failed', {a: 1})"), Value());
  EXPECT_EQ(Run(*parse_, "context.reportCommand('sn3', 't1', 'done', 12.5)"), Value());
  const std::vector<sdk::driver::Log> logs = app_.run_logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].serial_no, "sn1");
  EXPECT_EQ(logs[0].status, "done");
  EXPECT_EQ(logs[0].desc, "");
  // The cast rounds the start time down to whole milliseconds, so a log made within the same
  // millisecond still passes.
  EXPECT_GE(logs[0].unix_time,
            std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  EXPECT_EQ(logs[1].serial_no, "7");
  EXPECT_EQ(logs[1].desc, "[object Object]");
  EXPECT_EQ(logs[2].desc, "12.5");
}

TEST_F(ModelContextTest, ReportCommandReturnsErrorObjects) {
  logger::LogCapture capture;
  // A name of blanks only counts as empty, and so does undefined.
  for (const char* table : {"''", "'  '", "undefined"}) {
    std::string code = std::string("const e = context.reportCommand('sn', ") + table +
                       ", 'done', 1); [e instanceof Error, e.message]";
    // The failure comes back as an Error object and is not thrown, so a script has to inspect the
    // return value.
    EXPECT_EQ(Run(*parse_, code), Value(Value::List{true, "上报指令执行结果函数中的 'table' 参数的值不能空"}));
  }
  EXPECT_TRUE(app_.run_logs().empty());
  EXPECT_EQ(capture.Messages().front(), "上报指令执行结果, 参数 'table' 的值不能空");

  app_.FailRunLogs();
  EXPECT_EQ(Run(*parse_, "context.reportCommand('sn9', 't1', 'done', 'r').message"), Value("driver manager unreachable"));
  // The fake app keeps the log even when it fails the call, which is where the timestamp for the
  // expected text comes from.
  EXPECT_EQ(capture.Messages().back(),
            "上报指令执行结果失败, result = {SerialNo:sn9 Status:done UnixTime:" +
                std::to_string(app_.run_logs().back().unix_time) + " Desc:r}, driver manager unreachable");
}

// The store holds at most its bound: a put past it stores nothing and
// throws, replacing or removing entries makes room again, and the refusals
// are logged once a minute with their count.
TEST_F(ModelContextTest, PutsPastTheBoundAreRefusedVisiblyAndCounted) {
  std::atomic<int64_t> now_s{0};
  const base::Clock::time_point start = base::Clock::now();
  // Replaces the fixture's store with one bounded to 1000 bytes that reads its time from now_s, so
  // the test can move the clock without waiting.
  store_ = std::make_shared<ModelContext>(app_, base::Context(), 1000,
                                          [&] { return start + std::chrono::seconds(now_s.load()); });
  logger::LogCapture capture;
  // Yields 'stored' on success and the exception's message otherwise. The entry needs 1 byte for
  // its key and 600 for its text, 601 in all, which on top of the 600 in use would make 1201.
  const std::string refused =
      "try { context.put('b', 'y'.repeat(600)); 'stored' } catch (e) { e.message }";
  EXPECT_EQ(Run(*parse_, "context.put('a', 'x'.repeat(599)); 'ok'"), Value("ok"));  // 1 + 599 bytes
  EXPECT_EQ(store_->bytes(), 600u);
  EXPECT_EQ(Run(*parse_, refused),
            Value("保存数据失败: 数据上下文将超过 server.tableStoreMaxBytes 限定的 1000 字节 (已用 600 字节, 本条 601 "
                  "字节), 未保存"));
  EXPECT_EQ(Run(*parse_, "context.containsKey('b')"), Value(false));
  EXPECT_EQ(Run(*parse_, refused), Run(*parse_, refused));  // and once more: three refusals
  ASSERT_EQ(capture.Messages().size(), 1u);
  EXPECT_EQ(capture.Messages()[0],
            "保存数据被拒绝: 数据上下文已用 600 字节, 再存 601 字节将超过 server.tableStoreMaxBytes 限定的 1000 字节 "
            "(上次提示以来另有 0 次被拒绝)");
  // 61 seconds is past the one-minute interval, so this fourth refusal is logged. It reports 2
  // others: the second and third, which were kept silent.
  now_s = 61;
  (void)Run(*parse_, refused);
  ASSERT_EQ(capture.Messages().size(), 2u);
  EXPECT_NE(capture.Messages()[1].find("(上次提示以来另有 2 次被拒绝)"), std::string::npos) << capture.Messages()[1];

  // Replacing an entry counts its new size only; removing gives its room back.
  EXPECT_EQ(Run(*parse_, "context.put('a', 'x'.repeat(999)); 'ok'"), Value("ok"));
  // 1 + 999 fills the bound exactly and is accepted. Had the old 600 bytes still counted, the put
  // would have been refused.
  EXPECT_EQ(store_->bytes(), 1000u);
  EXPECT_EQ(Run(*parse_, "context.getAndRemove('a').length"), Value(int64_t{999}));
  EXPECT_EQ(store_->bytes(), 0u);
  EXPECT_EQ(Run(*parse_, refused), Value("stored"));
  EXPECT_EQ(Run(*parse_, "context.remove('b'); context.put('m', {list: [1, 'ab'], n: null}); 'ok'"), Value("ok"));
  // The key 'm' counts 1. The map counts 8, and each member 16 plus its name and its value. The
  // list is 50: 8 for itself, 16 + 8 for the number and 16 + 2 for 'ab'. The null counts 8.
  // Together that is 104.
  EXPECT_EQ(store_->bytes(), 1 + (8 + 16 + 4 + (8 + 16 + 8 + 16 + 2) + 16 + 1 + 8));
}

}  // namespace
}  // namespace trel::internal::tablestore
