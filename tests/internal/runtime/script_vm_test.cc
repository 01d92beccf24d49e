/*
 * Exercises the path of a user script: compiled once into a Program, loaded into a ScriptVM that
 * runs its top level and looks up handler, then called with host values whose answer is converted
 * back. Runtimes are made directly, or by a pool that lends them through Get and Put or through a
 * Borrow lease. Failures are checked by exact text, because the stage that failed shows in the
 * message. A runtime stopped by its time or memory limit stays stopped, and the pool does not take
 * it back. The script library must be initialised before a runtime is made, and its package
 * directory is shared by the whole process.
 */
#include "internal/runtime/script_vm.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <span>
#include <thread>

#include "errors/response_error.h"
#include "internal/runtime/platform_errors.h"
#include "internal/runtime/vm_pool.h"
#include "logger/capture.h"
#include "scriptlib/buffer.h"
#include "scriptlib/vm.h"

namespace trel::internal::runtime {
namespace {

using base::Value;

// Shared helpers for tests that expect compiling and construction to work. Tests that expect
// construction to fail call ScriptVM::New themselves, since MakeVm would record that failure as a
// test error.
class ScriptVmTest : public ::testing::Test {
 protected:
  // Runs once per suite, before its first test; a suite of a derived fixture runs it again for
  // itself.
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }

  // Uses EXPECT because the fatal ASSERT macros work only in functions that return void. A compile
  // error is recorded with its text and the caller gets null.
  static std::shared_ptr<const Program> Compile(std::string_view text, std::string_view name = kParseScriptName) {
    auto p = CompileScript(text, name);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }

  // Returns null after recording the error, so callers assert on the pointer before they use it.
  static std::unique_ptr<ScriptVM> MakeVm(std::string_view text, std::string_view group = {}) {
    auto vm = ScriptVM::New({.group = group, .kind = kParseScriptKind, .table = "t1"}, Compile(text));
    EXPECT_TRUE(vm.ok()) << vm.error().message();
    return vm.ok() ? std::move(vm).value() : nullptr;
  }
};

// A strict-mode function called without a receiver sees undefined as this; a sloppy one would see
// the global object. The test also shows that host bytes arrive as a Buffer and that a whole
// number comes back as int64_t.
TEST_F(ScriptVmTest, HandlerGetsArgumentsInOrderWithThisUndefined) {
  auto vm = MakeVm(
      "function handler(context, request) {"
      "  return {self: this === undefined, ctx: context, body: request.body, buf: Buffer.isBuffer(request.raw),"
      "          n: request.raw.length}"
      "}");
  ASSERT_TRUE(vm);
  auto r = vm->Call({Value("c"), Value(Value::Map{{"body", "hi"}, {"raw", base::Bytes{"abc"}}})});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToHost(), Value(Value::Map{{"body", "hi"}, {"buf", true}, {"ctx", "c"}, {"n", int64_t{3}}, {"self", true}}));
}

// A top-level const is not a property of the global object, so a lookup through that object alone
// would miss this handler.
TEST_F(ScriptVmTest, HandlerMayBeALexicalDeclaration) {
  auto vm = MakeVm("const handler = (ctx, req) => req * 2;");
  ASSERT_TRUE(vm);
  auto r = vm->Call({Value(), Value(21)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToHost(), Value(int64_t{42}));
}

TEST_F(ScriptVmTest, ThrownExceptionIsTheErrorAndTheRuntimeStaysUsable) {
  auto vm = MakeVm("function handler(c, r) {\n  if (r) return 'ok';\n  return undefinedName;\n}");
  ASSERT_TRUE(vm);
  auto r = vm->Call({Value(), Value(false)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ReferenceError: Can't find variable: undefinedName at script:3:23");
  // The same runtime takes the other branch, which shows that a thrown exception does not retire
  // it as a limit does.
  auto again = vm->Call({Value(), Value(true)});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ToString(), "ok");
}

TEST_F(ScriptVmTest, ScriptsRunInStrictMode) {
  // Assigning to an undeclared variable fails when the runtime is made; the
  // column is the user's, without the strict-mode directive in front.
  auto vm = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, Compile("undeclared = 1; function handler() {}"));
  ASSERT_FALSE(vm.ok());
  // The prefix marks code that failed while the runtime was being made. Column 13 lies just past
  // the "=" in "undeclared = 1".
  EXPECT_EQ(vm.error().message(), "解析脚本失败, ReferenceError: Can't find variable: undeclared at script:1:13");
}

TEST_F(ScriptVmTest, CompileErrorsNameTheScriptAndLine) {
  auto p = CompileScript("function handler() {\n  return (;\n}", kCommandScriptName);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "SyntaxError: Unexpected token ';' at command:2");
  // A pool compiles its script when it is made, so a syntax error shows here and not at the first
  // Get. The prefix differs from the one for scripts that compile but fail as they run.
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"}, "function handler( {");
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message().rfind("解析数据处理脚本失败, SyntaxError: ", 0), 0u) << pool.error().message();
}

// Handler and Buffer are looked up after the top level has run, so a script that overwrites Buffer
// is caught. In the last case handler is hoisted and exists before the throw, yet the thrown error
// is the one reported.
TEST_F(ScriptVmTest, RuntimeSetUpFailuresAreReported) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"function handle() {}", "未找到 handler 函数"},
      {"var handler = 1;", "未找到 handler 函数"},
      {"function handler() {}; Buffer = undefined;", "未加载 Buffer 模块"},
      {"function handler() {}; Buffer = {};", "未找到 Buffer.from 方法"},
      {"throw new Error('boom'); function handler() {}", "解析脚本失败, Error: boom at script:1:16"},
  };
  for (const auto& c : cases) {
    auto vm = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, Compile(c.script));
    ASSERT_FALSE(vm.ok()) << c.script;
    EXPECT_EQ(vm.error().message(), c.want) << c.script;
  }
}

// Null and a JsValue that holds nothing both count as no bytes and succeed. A string is refused
// and not converted, so a caller that accepts text must handle it before this call.
TEST_F(ScriptVmTest, BufferConversionsOfTheVm) {
  auto vm = MakeVm("function handler(c, b) { return b }");
  ASSERT_TRUE(vm);
  auto none = vm->BufferToBytes(vm->runtime().Null());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(vm->BufferToBytes(engine::JsValue()).ok());
  engine::JsValue buf = vm->BytesToBuffer("xyz");
  auto bytes = vm->BufferToBytes(buf);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(*bytes, "xyz");
  auto refused = vm->BufferToBytes(vm->runtime().MakeString("xyz"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "参数格式非Object");
}

// The platform's codes of the library's refusals (platform_errors.h).
TEST_F(ScriptVmTest, BufferToBytesRefusesWhatIsNoBuffer) {
  auto vm = MakeVm("function handler() {}");
  ASSERT_TRUE(vm);
  // Runs a snippet in the runtime under test, where Buffer is defined. On failure it records the
  // error and returns a value that holds nothing, which BufferToBytes would accept.
  auto Eval = [&](const char* code) {
    auto r = vm->runtime().Run(code, "test");
    EXPECT_TRUE(r.ok()) << code << ": " << r.error().message();
    return r.ok() ? *r : engine::JsValue();
  };
  auto BufferToBytes = [&](const engine::JsValue& v) { return vm->BufferToBytes(v); };
  using scriptlib::IsBuffer;
  // The cases go one check deeper at a time: an object, with a buffer property, that is an
  // ArrayBuffer, with a usable range. Thus ({buffer: 1}) passes the first two checks and fails the
  // third. A plain Uint8Array has no offset property and is reported with offset -1.
  struct Case {
    const char* code;
    int64_t code_want;
    const char* text;
  } cases[] = {
      {"1", kErrNotObject, "参数格式非Object"},
      {"({})", kErrNoBuffer, "未找到buffer"},
      {"({buffer: 1})", kErrNotArrayBuffer, "参数格式非arrayBuffer"},
      {"Buffer.alloc(0)", kErrOutOfRange, "offset 0 或 length 0 超出 buffer 大小"},
      {"new Uint8Array(3)", kErrOutOfRange, "offset -1 或 length 3 超出 buffer 大小"},
  };
  for (const auto& c : cases) {
    engine::JsValue v = Eval(c.code);
    auto r = BufferToBytes(v);
    ASSERT_FALSE(r.ok()) << c.code;
    EXPECT_EQ(r.error().message(), c.text);
    const auto* rec = errors::AsResponse(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->code, c.code_want);
    EXPECT_EQ(rec->status_code, 400);
  }
  auto r = BufferToBytes(Eval("Buffer.alloc(0)"));
  // A range refusal also carries its numbers as data, so callers need not read them out of the
  // text.
  EXPECT_EQ(errors::AsResponse(r.error())->data, Value(Value::Map{{"length", int64_t{0}}, {"offset", int64_t{0}}}));
  // IsBuffer is looser than BufferToBytes: this object passes here although the conversion refuses
  // it above, so a true answer does not promise that the bytes can be read.
  EXPECT_TRUE(IsBuffer(Eval("({buffer: 1})")));
  EXPECT_FALSE(IsBuffer(Eval("NaN")));
  EXPECT_FALSE(IsBuffer(Eval("'buffer'")));
}

// A library that throws as a runtime is made: the platform's code, the
// engine's text.
TEST(ScriptVmLibraryTest, LibraryThatThrowsFailsNewWithCode100040002) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("script-vm-library-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, so the copy starts from an
  // empty place.
  std::filesystem::remove_all(dir);
  // Without the recursive option this copies the files directly inside the directory and leaves
  // out its subdirectories.
  std::filesystem::copy(TM_PACKAGES_DIR, dir);
  // Cleans up from a destructor because a failing ASSERT returns early and would skip code at the
  // end of the test. It holds its own copy of the path and is declared before the library is
  // switched to the altered directory.
  struct Restore {
    std::filesystem::path dir;
    ~Restore() {
      std::filesystem::remove_all(dir);
      // Later tests use the real libraries again.
      EXPECT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok());
    }
  } restore{dir};
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before Init is given the directory.
  std::ofstream(dir / "moment.js") << "throw new TypeError('boom')";
  ASSERT_TRUE(scriptlib::Init(dir.string()).ok());
  auto program = CompileScript("function handler() {}", kParseScriptName);
  ASSERT_TRUE(program.ok());
  auto r = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, *program);
  ASSERT_FALSE(r.ok());
  // The script name is relative to the packages and does not show the temporary directory. Column
  // 20 is just past TypeError, which starts at column 11.
  EXPECT_EQ(r.error().message(), "TypeError: boom at packages/moment.js:1:20");
  const auto* rec = errors::AsResponse(r.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, kErrRunLibrary);
  EXPECT_EQ(rec->status_code, 400);
  // The record's own message field stays empty; the engine's text is available only through the
  // error's message().
  EXPECT_EQ(rec->message, "");
}

// An entry such as lodash === _ && _.isArray([]) checks two things in one slot: it is false if the
// names refer to different objects, otherwise it is the result of using the library.
// formulajs.MAX([1, 5]) therefore gives 5 only if both names match.
TEST_F(ScriptVmTest, EveryLibraryIsReachableUnderBothNamesFromAParseRuntime) {
  auto vm = MakeVm(
      "function handler() {"
      "  return [typeof bcd.decode, Buffer.from('a').length, lodash === _ && _.isArray([]),"
      "          cryptoJs === CryptoJS && typeof CryptoJS.SHA256, typeof moment(),"
      "          typeof xmlJs.js2xml, formulajsformulajs === formulajs && formulajs.MAX([1, 5]),"
      "          iconvLite === iconv && iconv.encodingExists('gbk')]"
      "}");
  ASSERT_TRUE(vm);
  auto r = vm->Call({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToHost(), Value(Value::List{"function", int64_t{1}, true, "function", "object", "function",
                                           int64_t{5}, true}));
}

// The script's catch does not see this error: the call fails instead of returning 'caught', so a
// script cannot hide a bad checksum argument. The second call shows that the runtime is still
// usable afterwards.
TEST_F(ScriptVmTest, ChecksumErrorInAHandlerReachesTheCaller) {
  auto vm = MakeVm(
      "function handler(c, data) {"
      "  try { return crc.checksum16(data, 0xA001) } catch (e) { return 'caught' }"
      "}");
  ASSERT_TRUE(vm);
  auto r = vm->Call({Value(), Value("not a buffer")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "data 参数不是有效的 Buffer 对象, not a buffer");
  auto ok = vm->Call({Value(), Value(base::Bytes{"123456789"})});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->ToHost(), Value(int64_t{0x4B37}));
}

TEST_F(ScriptVmTest, LoggerOfAVmCarriesGroupModuleAndTable) {
  auto vm = MakeVm("function handler() { logger.Error('bad', 7) }", "g7");
  ASSERT_TRUE(vm);
  // Starts after the runtime is made, so the single expected line can come only from the call.
  logger::LogCapture capture;
  ASSERT_TRUE(vm->Call({}).ok());
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Messages()[0], "bad 7");
  // The search text spans three neighbouring fields, so it fixes their order as well as their
  // values.
  EXPECT_NE(capture.Lines()[0].find(R"("module":"请求处理脚本","table":"t1","group":"g7")"), std::string::npos)
      << capture.Lines()[0];
}

TEST_F(ScriptVmTest, CommandVmWithAndWithoutCallback) {
  // Must exist before New, because the missing callback is logged while the runtime is made.
  logger::LogCapture capture;
  auto without = CommandScriptVM::New({.kind = kCommandScriptKind, .table = "t1"}, Compile("function handler() { return 1 }"));
  ASSERT_TRUE(without.ok()) << without.error().message();
  // A missing callback is no construction error; it is logged, and only a later Callback() fails.
  // A missing handler, tested at the end, does fail construction.
  EXPECT_FALSE((*without)->HasCallback());
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"指令脚本中未定义 callback 函数"});
  auto r = (*without)->Callback({Value(1)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "callback function is not defined");

  auto with = CommandScriptVM::New({.kind = kCommandScriptKind, .table = "t1"},
                                   Compile("function handler() { return 1 }\nfunction callback(res) { return res + 1 }"));
  ASSERT_TRUE(with.ok());
  EXPECT_TRUE((*with)->HasCallback());
  auto cb = (*with)->Callback({Value(41)});
  ASSERT_TRUE(cb.ok());
  EXPECT_EQ(cb->ToHost(), Value(int64_t{42}));

  auto no_handler = CommandScriptVM::New({.kind = kCommandScriptKind, .table = "t1"}, Compile("function callback() {}"));
  ASSERT_FALSE(no_handler.ok());
  EXPECT_EQ(no_handler.error().message(), "未找到 handler 函数");
}

// A reader maker that shows what it was given: the number memory it gets,
// and as the reader the type of `handler` when it runs.
std::span<double> g_reader_numbers;
// typeof gives "undefined" for a name that does not exist instead of throwing, so the reader works
// on either side of the script and its answer tells which side it ran on. It would be "function"
// after the script.
base::Result<engine::JsValue> TypeOfHandlerReader(engine::Runtime& rt, std::span<double> numbers) {
  // A span does not own its numbers, so the saved one is meaningful only while the runtime it came
  // from is alive.
  g_reader_numbers = numbers;
  // Made once, on first use, and shared by the runtimes that run this reader.
  static const std::shared_ptr<const engine::Source> source = engine::Source::Make("typeof handler", "reader");
  return rt.Run(*source);
}
base::Result<engine::JsValue> FailingReader(engine::Runtime&, std::span<double>) {
  return base::Error("no reader");
}

TEST_F(ScriptVmTest, AnAnswerReaderIsMadeOnlyWhenAskedForAndBeforeTheScriptRuns) {
  auto program = Compile("function handler() { return 1 }");
  auto plain = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, program);
  ASSERT_TRUE(plain.ok());
  // Without a maker the reader is a missing value, which callers can test for.
  EXPECT_TRUE((*plain)->answer_reader().missing());

  auto with = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, program, {}, TypeOfHandlerReader);
  ASSERT_TRUE(with.ok()) << with.error().message();
  EXPECT_EQ((*with)->answer_reader().ToString(), "undefined");  // the script's handler did not exist yet
  // Same address and same size: the maker was given the runtime's own number memory and not a
  // copy.
  EXPECT_EQ(g_reader_numbers.data(), (*with)->answer_numbers().data());
  EXPECT_EQ(g_reader_numbers.size(), (*with)->answer_numbers().size());

  auto failing = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, program, {}, FailingReader);
  ASSERT_FALSE(failing.ok());
  // The maker's error comes out of New unchanged, without the prefix for failed scripts.
  EXPECT_EQ(failing.error().message(), "no reader");

  // A pool gives every runtime it makes the reader.
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"}, "function handler() {}", nullptr, {},
                        TypeOfHandlerReader);
  ASSERT_TRUE(pool.ok());
  auto lease = (*pool)->Borrow();
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ((*lease)->answer_reader().ToString(), "undefined");
}

TEST_F(ScriptVmTest, ScriptsThatComputePastTheTimeLimitAreStoppedAndTheRuntimeRetired) {
  using namespace std::chrono_literals;
  // The request picks the behaviour, so one text covers an endless loop, a wait, a getter that
  // loops only when it is read, and a plain return.
  const std::string script =
      "function handler(context, request) {\n"
      "  if (request === 'loop') while (true) {}\n"
      "  if (request === 'sleep') apilib.SleepMill(700);\n"  // waiting does not count
      "  if (request === 'getter') return {get statusCode() { for (;;) {} }};\n"
      "  return request;\n"
      "}\n";
  struct Case {
    std::string request;
    bool stopped;
  };
  // The sleep lasts 700 ms against a limit of 300 ms and still succeeds, because only computing
  // time counts.
  const Case cases[] = {{"loop", true}, {"sleep", false}, {"plain", false}};
  for (const Case& c : cases) {
    // A new runtime for each case, since a stopped one cannot serve the next.
    auto vm = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, Compile(script), {.time = 300ms});
    ASSERT_TRUE(vm.ok()) << vm.error().message();
    EXPECT_EQ((*vm)->time_limit(), 300ms);
    auto r = (*vm)->Call({Value(), c.request});
    EXPECT_EQ(!r.ok(), c.stopped) << c.request;
    EXPECT_EQ((*vm)->stopped(), c.stopped) << c.request;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "脚本执行超时, 已超过 server.scriptTimeout 限定的 300ms, 脚本被终止");
      EXPECT_TRUE(engine::IsTimeLimitExceeded(r.error()));
    }
  }

  // Code that runs while the host reads the answer is held to the limit too.
  auto vm = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, Compile(script), {.time = 300ms});
  ASSERT_TRUE(vm.ok());
  // The call succeeds because it only builds the object; the loop inside the getter starts when
  // the host reads statusCode.
  auto answer = (*vm)->Call({Value(), std::string("getter")});
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE((*vm)->CheckStopped().ok());
  // The read that gets stopped gives a missing value and no error, just like an absent property.
  // CheckStopped() must therefore be asked after reading an answer to tell the two apart.
  EXPECT_TRUE(answer->Get("statusCode").missing());
  base::Status stop = (*vm)->CheckStopped();
  ASSERT_FALSE(stop.ok());
  EXPECT_TRUE(engine::IsTimeLimitExceeded(stop.error()));
  EXPECT_TRUE((*vm)->stopped());

  // Top-level code is limited as well: such a runtime is never made.
  auto endless = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, Compile("for (;;) {}\nfunction handler() {}"), {.time = 300ms});
  ASSERT_FALSE(endless.ok());
  // Both parts appear: the prefix for a failed top level, then the text of the limit.
  EXPECT_EQ(endless.error().message(), "解析脚本失败, 脚本执行超时, 已超过 server.scriptTimeout 限定的 300ms, 脚本被终止");
}

// The memory limit stops a call whose heap passes it, however the script
// grows it (objects, strings, buffers, one huge string at once in a
// runtime whose calls are not all short), the top level included; garbage,
// however much of it, stops nothing.
TEST_F(ScriptVmTest, CallsWhoseHeapPassesTheMemoryLimitAreStopped) {
  using namespace std::chrono_literals;
  // 64 << 20 is 67108864, the byte count that the expected messages print.
  constexpr uint64_t kLimit = 64u << 20;
  // The growing branches have no exit, so only a limit ends them; 1024 buffers of 64 KiB already
  // reach 64 MiB. The garbage branch makes four million objects but keeps at most 1000 alive. The
  // 'one go' string has 96 Mi characters, above the limit even at one byte each.
  const std::string script =
      "function handler(c, what) {\n"
      "  const kept = [];\n"
      "  if (what === 'objects') for (let i = 0; ; i++) kept.push({i: i, s: 'v' + i});\n"
      "  if (what === 'strings') for (let i = 0; ; i++) kept.push('x'.repeat(4096) + i);\n"
      "  if (what === 'buffers') for (;;) kept.push(Buffer.alloc(1 << 16, 1));\n"
      "  if (what === 'garbage') { for (let i = 0; i < 4e6; i++) kept[i % 1000] = {i: i, s: 'v' + i}; return 'done'; }\n"
      "  if (what === 'one go') { const s = 'x'.repeat(96 << 20); return s.charCodeAt(s.length - 1); }\n"
      "  if (what === 'busy') { let n = 0; for (let i = 0; i < 1e7; i++) n += i; return n; }\n"
      "  return what;\n"
      "}\n";
  struct Case {
    std::string what;
    bool stopped;
    bool after_busy = false;  // a call of 1 ms or more comes first
  };
  std::vector<Case> cases = {{"objects", true}, {"strings", true}, {"buffers", true}, {"one go", true, true},
                             {"plain", false}};
#if !defined(__SANITIZE_ADDRESS__)
  // (The sanitizer holds freed memory back from reuse, so there garbage
  // touches fresh memory as kept values do.)
  cases.push_back({"garbage", false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The time limit is set far away so that it cannot be what stops a case.
    auto vm = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, Compile(script), {.time = 60s, .memory = kLimit});
    ASSERT_TRUE(vm.ok()) << vm.error().message();
    // Memory taken in one go, between the watchdog's looks, is counted from
    // the call's start in a runtime whose last call ran 1 ms or more.
    if (c.after_busy) {
      // Ten million additions make this call long enough to count as not short for the call that
      // follows.
      ASSERT_TRUE((*vm)->Call({Value(), std::string("busy")}).ok());
    }
    const auto began = std::chrono::steady_clock::now();
    auto r = (*vm)->Call({Value(), c.what});
    EXPECT_EQ(!r.ok(), c.stopped) << (r.ok() ? "" : r.error().message());
    EXPECT_EQ((*vm)->stopped(), c.stopped);
    if (c.stopped && !r.ok()) {
      EXPECT_EQ(r.error().message(), "脚本内存超限, 已超过 server.scriptMemory 限定的 67108864 字节, 脚本被终止");
      EXPECT_TRUE(engine::IsMemoryLimitExceeded(r.error()));
      EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // long before the time limit
    }
  }
  // Fills the heap from the top level, so New itself must fail and no runtime is returned.
  auto filling = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"},
                               Compile("const kept = []; for (;;) kept.push({s: 'x'.repeat(64)});\nfunction handler() {}"),
                               {.time = 60s, .memory = kLimit});
  ASSERT_FALSE(filling.ok());
  EXPECT_EQ(filling.error().message(),
            "解析脚本失败, 脚本内存超限, 已超过 server.scriptMemory 限定的 67108864 字节, 脚本被终止");
}

// Inherits the helpers and the library set-up, but its tests form a suite of their own.
class VmPoolTest : public ScriptVmTest {};

TEST_F(VmPoolTest, ConcurrentRequestsMakeOneRuntimeEachAndCountThem) {
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"}, "function handler() { return 1 }");
  ASSERT_TRUE(pool.ok());
  // Starts after the pool is made and before the first Get, so it holds the creation messages of
  // this test's requests.
  logger::LogCapture capture;
  // Two requests at once: no runtime is idle for the second.
  auto a = (*pool)->Get();
  auto b = (*pool)->Get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"create a new vm: 1", "create a new vm: 2"}));
  (*pool)->Put(std::move(a).value());
  (*pool)->Put(std::move(b).value());
  // Both runtimes are idle now, so this request reuses one: the created count stays at 2 and
  // nothing more is logged.
  auto c = (*pool)->Get();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*pool)->created(), 2u);
  EXPECT_EQ(capture.Messages().size(), 2u);
}

TEST_F(VmPoolTest, StateSurvivesBetweenCallsOfOneRuntime) {
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"},
                        "function handler() { _state.n = (_state.n || 0) + 1; return _state.n }");
  ASSERT_TRUE(pool.ok());
  for (int64_t want = 1; want <= 3; ++want) {
    // The lease ends with the loop body, so the next round finds the runtime idle. The same _state
    // object is then seen three times and counts 1, 2, 3; a new runtime would start again at 1.
    auto vm = (*pool)->Borrow();
    ASSERT_TRUE(vm.ok());
    auto r = (*vm)->Call({});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ToHost(), Value(want));
  }
  EXPECT_EQ((*pool)->created(), 1u);
}

TEST_F(VmPoolTest, AThreadGetsBackTheRuntimeItUsedLast) {
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"}, "function handler() { return 1 }");
  ASSERT_TRUE(pool.ok());
  auto mine = (*pool)->Get();
  // Taken before the runtime is moved back. The pool then owns the runtime, so the pointer can be
  // compared later.
  ScriptVM* mine_ptr = mine->get();
  // Lives outside the thread so that the runtime outlasts it. The threads are joined at once, so
  // this variable is not used by two threads at the same time.
  std::unique_ptr<ScriptVM> other_vm;
  std::thread([&] {
    auto other = (*pool)->Get();
    ASSERT_TRUE(other.ok());
    other_vm = std::move(other).value();
  }).join();
  ScriptVM* other_ptr = other_vm.get();
  (*pool)->Put(std::move(mine).value());
  // Given back last by another thread, but this thread used the first one.
  std::thread([&] { (*pool)->Put(std::move(other_vm)); }).join();
  auto again = (*pool)->Get();
  ASSERT_TRUE(again.ok());
  // A pool that simply handed out the runtime returned last would give the other one here.
  EXPECT_EQ(again->get(), mine_ptr);
  EXPECT_NE(again->get(), other_ptr);
  (*pool)->Put(std::move(again).value());
  EXPECT_EQ((*pool)->created(), 2u);
}

// A runtime stopped by its memory limit is dropped, and the next call
// runs in a new one; a runtime whose call left a large heap behind is
// collected before it goes back, and dropped when what it keeps is still
// large, so idle runtimes hold little.
TEST_F(VmPoolTest, RuntimesGoBackToThePoolHoldingLittle) {
  // 'fill' ends only by the memory limit. 'large' and 'keep' build the same 800000 objects; the
  // first drops them on return, the second leaves them reachable through globalThis, where a
  // collection cannot free them.
  const std::string script =
      "function handler(c, what) {\n"
      "  const made = [];\n"
      "  if (what === 'fill') for (;;) made.push({s: 'x'.repeat(64)});\n"
      "  if (what === 'large' || what === 'keep') for (let i = 0; i < 8e5; i++) made.push({i: i, s: 'v' + i});\n"
      "  if (what === 'keep') globalThis.kept = made;\n"
      "  return made.length;\n"
      "}\n";
#if defined(__SANITIZE_ADDRESS__)
  // (The sanitizer's shadow memory and quarantine roughly triple what the
  // kept objects cost.)
  constexpr uint64_t kLimit = 512u << 20;
#else
  constexpr uint64_t kLimit = 128u << 20;
#endif
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"}, script, nullptr, {.memory = kLimit});
  ASSERT_TRUE(pool.ok());
  // The status of a call; its script value goes with the lease, before the
  // runtime may be dropped.
  auto call = [&](const char* what) -> base::Status {
    // Failures come back as a status, so the caller decides which are expected. The lease ends
    // when the lambda returns, which is why idle() can be checked right after a call.
    auto vm = (*pool)->Borrow();
    if (!vm.ok()) return vm.error();
    auto r = (*vm)->Call({Value(), std::string(what)});
    if (!r.ok()) return r.error();
    return base::Ok();
  };
  ASSERT_TRUE(call("plain").ok());
  EXPECT_EQ((*pool)->idle(), 1u);

  auto stopped = call("fill");
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(engine::IsMemoryLimitExceeded(stopped.error()));
  // The stopped runtime was dropped, so the plain call below needs a second one. created() counts
  // the runtimes made so far, including dropped ones, and does not go down.
  EXPECT_EQ((*pool)->idle(), 0u);
  ASSERT_TRUE(call("plain").ok());
  EXPECT_EQ((*pool)->created(), 2u);

  // Garbage of a large call is collected; the runtime is kept.
  ASSERT_TRUE(call("large").ok());
  EXPECT_EQ((*pool)->idle(), 1u);
  ASSERT_TRUE(call("plain").ok());
  EXPECT_EQ((*pool)->created(), 2u);

  // A runtime that keeps what its call made is not.
  ASSERT_TRUE(call("keep").ok());
  // The call itself succeeded; the runtime is dropped only because of what it still holds, and the
  // next call makes the third.
  EXPECT_EQ((*pool)->idle(), 0u);
  ASSERT_TRUE(call("plain").ok());
  EXPECT_EQ((*pool)->created(), 3u);
}

TEST_F(VmPoolTest, ARuntimeStoppedByTheTimeLimitIsNotTakenBack) {
  using namespace std::chrono_literals;
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"}, "function handler(c, r) { if (r) for (;;) {} return 1 }", nullptr,
                        {.time = 200ms});
  ASSERT_TRUE(pool.ok());
  {
    // The inner block ends the lease, so the runtime is handed back before idle() is read.
    auto vm = (*pool)->Borrow();
    ASSERT_TRUE(vm.ok());
    EXPECT_FALSE((*vm)->Call({Value(), Value(true)}).ok());
  }
  EXPECT_EQ((*pool)->idle(), 0u);
  {
    auto vm = (*pool)->Borrow();  // a new one
    ASSERT_TRUE(vm.ok());
    // With no arguments r is undefined, so the endless branch is skipped.
    EXPECT_TRUE((*vm)->Call({}).ok());
  }
  EXPECT_EQ((*pool)->idle(), 1u);
  EXPECT_EQ((*pool)->created(), 2u);
}

TEST_F(VmPoolTest, RuntimeThatCannotBeMadeIsNeverHandedOut) {
  // Registers (it compiles) and fails only when a request needs a runtime.
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"}, "function handle() {}");
  ASSERT_TRUE(pool.ok());
  // Asks twice to show that a failure is not remembered: the second Get tries again and fails in
  // the same way.
  for (int i = 0; i < 2; ++i) {
    auto vm = (*pool)->Get();
    ASSERT_FALSE(vm.ok());
    EXPECT_EQ(vm.error().message(), "未找到 handler 函数");
  }
  EXPECT_EQ((*pool)->idle(), 0u);
  // The count includes attempts that failed, so it is 2 although no runtime was ever handed out.
  EXPECT_EQ((*pool)->created(), 2u);
}

TEST_F(VmPoolTest, SetupHookAddsGlobalsBeforeTheRuntimeIsHandedOut) {
  // The hook returns nothing, which is what allows the fatal ASSERT macros inside it; a failure
  // there ends the hook and not the test.
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"}, "function handler() { return client.name }", [](ScriptVM& vm) {
    engine::JsValue client = vm.runtime().MakeObject();
    ASSERT_TRUE(client.Set("name", vm.runtime().MakeString("platform")).ok());
    ASSERT_TRUE(vm.SetGlobal("client", client).ok());
  });
  ASSERT_TRUE(pool.ok());
  auto vm = (*pool)->Borrow();
  ASSERT_TRUE(vm.ok());
  auto r = (*vm)->Call({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToString(), "platform");
}

TEST_F(VmPoolTest, ParallelRequestsUseTheirOwnRuntimesOnManyThreads) {
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"},
                        "function handler(c, n) { let s = 0; for (let i = 0; i < n; i++) s += i; return s }");
  ASSERT_TRUE(pool.ok());
  // Atomic because three threads add to it. Threads only count their successes, and the test
  // judges the total after the join.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto vm = (*pool)->Borrow();
        // A failed loan is skipped here but still noticed, since the total then falls short of 12.
        if (!vm.ok()) continue;
        auto r = (*vm)->Call({Value(), Value(1000)});
        // 0 + 1 + ... + 999 is 1000 * 999 / 2 = 499500.
        if (r.ok() && r->ToHost() == Value(int64_t{499500})) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
  // At most three leases are out at once, so the twelve calls need no more than three runtimes;
  // fewer are enough when the threads happen to take turns.
  EXPECT_LE((*pool)->created(), 3u);
}

}  // namespace
}  // namespace trel::internal::runtime
