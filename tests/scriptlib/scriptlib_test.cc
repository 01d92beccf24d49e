/*
 * Checks the library layer that GetVm adds to a Runtime: checksums, BCD, the JavaScript packages,
 * logging and sleeping, as scripts see them, along with Init, which loads the packages from a
 * directory. ScriptlibTest calls Init once for its suite and gives each test a new runtime, whose
 * results are mostly converted with ToHost and compared. LibraryDirTest calls Init on a damaged
 * copy of the packages and must then restore the real ones, because later tests depend on them.
 * The plain TEST cases call host functions directly, without a script.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "logger/capture.h"
#include "scriptlib/buffer.h"
#include "scriptlib/crc.h"
#include "scriptlib/log/log.h"
#include "scriptlib/vm.h"

namespace trel::scriptlib {
namespace {

using base::Value;
using engine::JsValue;
using engine::Runtime;

class ScriptlibTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Init(TM_PACKAGES_DIR).ok()); }

  // If GetVm fails, the fatal assertion keeps gtest from running the test body, which would
  // otherwise use a null rt_.
  void SetUp() override {
    auto rt = GetVm();
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    rt_ = std::move(rt).value();
  }

  JsValue Eval(std::string_view code) {
    auto r = rt_->Run(code, "test");
    EXPECT_TRUE(r.ok()) << code << ": " << r.error().message();
    return r.ok() ? *r : JsValue();
  }

  std::unique_ptr<Runtime> rt_;
};

TEST_F(ScriptlibTest, ChecksumsMatchTheStandardCheckValues) {
  struct Case {
    // A 64-bit polynomial with its top bit set is passed as a negative number with the same bits:
    // -0x2800000000000000 stands for 0xD800000000000000.
    const char* code;
    // Sums are compared as doubles because script numbers are doubles. The 64-bit sum lies above
    // 2^53, so it is rounded, and the cast in its row rounds the expected value the same way.
    double want;
  } cases[] = {
      {"crc.checksumModbus(Buffer.from('123456789'))", 0x4B37},
      {"crc.checksum16(Buffer.from('123456789'), 0xA001)", 0x4B37},
      {"crc.checksum32(Buffer.from('123456789'), 0xEDB88320)", 0xCBF43926u},
      {"crc.checksum32(Buffer.from('123456789'), 0x82F63B78)", 0xE3069283u},
      {"crc.checksum64(Buffer.from('123456789'), -0x2800000000000000)",
       static_cast<double>(0xB90956C775A41001ull)},
      // An empty Buffer fails BufferToBytes, so the sum runs over no bytes.
      {"crc.checksumModbus(Buffer.alloc(0))", 0xFFFF},
      {"crc.checksum32(Buffer.from('0123456789').subarray(1), 0xEDB88320)", 0xCBF43926u},
  };
  // The last row skips the leading '0' with subarray(1) and must give the same sum as '123456789'
  // itself, which shows that the view's offset is respected.
  for (const auto& c : cases) {
    Value v = Eval(c.code).ToHost();
    EXPECT_EQ(v.AsDouble(), c.want) << c.code;
  }
}

TEST(CrcTest, Crc64WithTheXzPolynomialGivesItsCheckValue) {
  Crc64 crc;
  // Called from C++, the sum keeps all 64 bits, so this comparison is exact where one through a
  // script number would be rounded.
  EXPECT_EQ(crc.Checksum("123456789", 0xC96C5795D7870F42ull), 0x995DC9BBDF1939FAull);
  // Entry 1 follows from polynomial 0xA001 in eight steps, each halving the value and XORing the
  // polynomial in when a 1 bit drops out: 0xA001, 0xF001, 0xD801, 0xCC01, 0xC601, 0xC301, 0xC181,
  // 0xC0C1.
  EXPECT_EQ(kCrcModbusTab[1], 0xC0C1);
  EXPECT_EQ(kCrcModbusTab[7], 0xC241);
}

TEST(CrcTest, TablesAreBuiltOncePerPolynomialUnderConcurrentUse) {
  // One object is shared by four threads that switch polynomial on every round, so they ask for
  // the same tables at about the same time. Two polynomials must leave two tables, however many
  // threads wanted them.
  Crc32 crc;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (crc.Checksum("123456789", i % 2 ? 0xEDB88320u : 0x82F63B78u) != (i % 2 ? 0xCBF43926u : 0xE3069283u)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(crc.tables(), 2u);
}

TEST_F(ScriptlibTest, ChecksumArgumentErrorsStopTheScriptUncatchably) {
  struct Case {
    // The first two rows fail on the data, which the message shows in default form, so {a: 1}
    // reads map[a:1]. The others pass a valid Buffer, so it is the absent, null or NaN polynomial
    // that is refused.
    const char* call;
    const char* want;
  } cases[] = {
      {"crc.checksum32('abc', 0xEDB88320)", "data 参数不是有效的 Buffer 对象, abc"},
      {"crc.checksumModbus({a: 1})", "data 参数不是有效的 Buffer 对象, map[a:1]"},
      {"crc.checksum16(Buffer.from('1'))", "无效的二项式"},
      {"crc.checksum16(Buffer.from('1'), null)", "无效的二项式"},
      {"crc.checksum64(Buffer.from('1'), NaN)", "无效的二项式"},
  };
  for (const auto& c : cases) {
    // The catch block must not see the interruption, and the script must
    // not run on to its end.
    std::string code = std::string("var reached = 'start'; try { ") + c.call +
                       "; for (let i = 0; i < 1e10; i++) reached = 'loop'; reached = 'end' }"
                       " catch (e) { reached = 'caught' } reached";
    auto r = rt_->Run(code, "test");
    ASSERT_FALSE(r.ok()) << c.call << " gave " << r->ToString();
    EXPECT_EQ(r.error().message(), c.want);
    // Either 'start' or 'loop' is right here, since the moment at which the stop lands is not
    // fixed. The long loop keeps the script busy until then.
    EXPECT_NE(Eval("reached").ToString(), "caught");
    EXPECT_NE(Eval("reached").ToString(), "end");
    // The runtime goes on serving.
    EXPECT_EQ(Eval("crc.checksumModbus(Buffer.from('123456789'))").ToHost(), Value(int64_t{0x4B37}));
  }
}

TEST_F(ScriptlibTest, ChecksumErrorInAShortScriptStillReachesTheCaller) {
  // The engine notices the interruption asynchronously; a script that ends
  // first must still report it.
  auto r = rt_->Run("crc.checksumModbus('x'); 1", "test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "data 参数不是有效的 Buffer 对象, x");
}

TEST_F(ScriptlibTest, BcdEncodesAndDecodesPackedDigits) {
  struct Case {
    const char* code;
    // Two digits go into each byte, and an odd count gets a leading zero: 123 becomes 01 23. A
    // size of 3 pads 1234 on the left to 00 12 34, while a size of 2 keeps just the last four
    // digits of 123456. A Buffer given in place of a size is filled from the right, its old 0xff
    // bytes overwritten, and returned as the same object.
    Value want;
  } cases[] = {
      {"bcd.encode(1234)", base::Bytes{"\x12\x34"}},
      {"bcd.encode(1234, 3)", base::Bytes{std::string("\x00\x12\x34", 3)}},
      {"bcd.encode(123456, 2)", base::Bytes{"\x34\x56"}},
      {"bcd.encode(123)", base::Bytes{"\x01\x23"}},
      {"bcd.encode(0)", base::Bytes{""}},
      {"(() => { const b = Buffer.alloc(3, 0xff); return bcd.encode(99, b) === b ? b : null })()",
       base::Bytes{std::string("\x00\x00\x99", 3)}},
      {"bcd.decode(Buffer.from([0x12, 0x34]))", int64_t{1234}},
      {"bcd.decode(Buffer.from([0x00, 0x99]))", int64_t{99}},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.code).ToHost(), c.want) << c.code;
  // The low half of 0x1A is 10, which is not a decimal digit.
  auto r = rt_->Run("bcd.decode(Buffer.from([0x1A]))", "test");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests whether the message starts with this text, leaving open what
  // follows it.
  EXPECT_EQ(r.error().message().rfind("Error: wrong buffer", 0), 0u) << r.error().message();
}

TEST_F(ScriptlibTest, BufferToBytesOfASubRangeIsAViewIntoTheArrayBuffer) {
  // `whole` is a global so that the later script can change it. Index 3 in it is index 1 in the
  // view, which starts at 2.
  JsValue sub = Eval("var whole = Buffer.from([0, 1, 2, 3, 4, 5]); whole.subarray(2, 5)");
  auto bytes = BufferToBytes(sub);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(*bytes, std::string_view("\x02\x03\x04", 3));
  // No copy: a change made by the script shows through the view.
  Eval("whole[3] = 0x33");
  EXPECT_EQ((*bytes)[1], '\x33');
}

TEST_F(ScriptlibTest, EveryLibraryIsReachableUnderBothNames) {
  const char* checks[] = {
      "typeof bcd.encode === 'function'",
      "Buffer.from('ab').toString('hex') === '6162' && Buffer.isBuffer(Buffer.alloc(1))",
      "lodash === _ && _.sum([1, 2, 3]) === 6",
      "cryptoJs === CryptoJS && CryptoJS.MD5('abc').toString() === '900150983cd24fb0d6963f7d28e17f72'",
      "moment.utc(0).format('YYYY-MM-DD') === '1970-01-01'",
      "xmlJs.xml2js('<a>1</a>', {compact: true}).a._text === '1'",
      "formulajsformulajs === formulajs && formulajs.SUM([1, 2]) === 3",
      "iconvLite === iconv && iconv.decode(Buffer.from([0xc4, 0xe3]), 'gbk') === '你'",
      "require('console') === console && typeof require('util').format === 'function'",
      "require('lodash') === lodash && require('buffer').Buffer === Buffer",
      "typeof apilib.SleepMill === 'function' && typeof logger.Info === 'function'",
      "typeof _state === 'object' && Object.keys(_state).length === 0",
  };
  // Each check is a script expression that must give exactly true. Where two names are compared
  // with ===, both must lead to the same object, not to two copies of a library.
  for (const char* check : checks) EXPECT_EQ(Eval(check).ToHost(), Value(true)) << check;
  auto r = rt_->Run("require('fs')", "test");
  ASSERT_FALSE(r.ok());
  // Column 8 is the opening parenthesis of the call.
  EXPECT_EQ(r.error().message(), "Error: Invalid module 'fs' at test:1:8") << r.error().message();
}

TEST_F(ScriptlibTest, UtilFormatFollowsNodeConventions) {
  // The specifiers use up the arguments in order, %% gives a single percent sign, and the argument
  // left over is appended after a space.
  EXPECT_EQ(Eval("require('util').format('%s=%d %j %%', 'a', 42, {b: [1]}, 'extra')").ToString(),
            "a=42 {\"b\":[1]} % extra");
  // With no format string in front, the arguments are joined by spaces and objects are written as
  // JSON.
  EXPECT_EQ(Eval("require('util').format(1, 'x', {a: 1})").ToString(), "1 x {\"a\":1}");
}

TEST_F(ScriptlibTest, RuntimesHaveTheirOwnStateAndLibraryObjects) {
  auto other = GetVm();
  ASSERT_TRUE(other.ok());
  // Changes both the plain state object and a library object, because either could leak if
  // runtimes shared it. In the other runtime both reads give undefined, which converts to null.
  Eval("_state.count = 1; _.custom = 1");
  auto seen = (*other)->Run("[_state.count, _.custom]", "test");
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->ToHost(), Value(Value::List{nullptr, nullptr}));
}

TEST_F(ScriptlibTest, LoggerWritesArgumentsInDefaultFormWithTheRuntimeFields) {
  logger::LogCapture capture;
  Eval("logger.Info('a', 1, {k: 'v'})");
  // The first line is logged before the fields are set and the second after, so the same runtime
  // shows both forms. The value given to SetKey appears under "table".
  ASSERT_TRUE(log::SetVM(*rt_, {log::SetGroup("g1"), log::SetModule("请求处理脚本"), log::SetKey("t1")}).ok());
  Eval("logger.Warn([1, 2], null)");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(capture.Messages()[0], "a 1 map[k:v]");
  EXPECT_EQ(lines[0].find("\"table\""), std::string::npos) << lines[0];
  EXPECT_EQ(capture.Messages()[1], "[1 2] <nil>");
  EXPECT_NE(lines[1].find(R"("level":"WARN")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("module":"请求处理脚本","table":"t1","group":"g1")"), std::string::npos) << lines[1];
}

TEST_F(ScriptlibTest, SleepMillBlocksForTheGivenTime) {
  auto start = std::chrono::steady_clock::now();
  // The negative and the non-numeric argument must not raise a script error, which Eval would
  // report. Just a lower bound is checked, as a sleep may run longer than asked.
  Eval("apilib.SleepMill(30); apilib.SleepMill(-5); apilib.SleepMill('x')");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(ScriptlibTest, GetVmCallbackReturnsTheCallbackError) {
  // The callback's error becomes the result in place of a runtime, with its message unchanged.
  auto r = GetVmCallback([](Runtime&) -> base::Status { return base::Error("setup failed"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "setup failed");
}

TEST_F(ScriptlibTest, RuntimesRunInParallelAndMoveBetweenThreads) {
  std::vector<std::unique_ptr<Runtime>> rts;
  for (int i = 0; i < 3; ++i) {
    auto rt = GetVm();
    ASSERT_TRUE(rt.ok());
    rts.push_back(std::move(rt).value());
  }
  std::atomic<int> ok{0};
  // Each round starts new threads, so a runtime moves to another thread between rounds, and the
  // join keeps two threads from using one runtime at once. Three runtimes over two rounds give the
  // 6 successes expected below.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (auto& rt : rts) {
      threads.emplace_back([&ok, r = rt.get()] {
        auto v = r->Run("_state.n = (_state.n || 0) + 1; var s = 0; for (let i = 0; i < 1e5; i++) s += i;"
                        "crc.checksum32(Buffer.from(String(s)), 0xEDB88320) > 0 && _state.n",
                        "test");
        if (v.ok() && v->ToHost().AsDouble() >= 1) ++ok;
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(ok.load(), 6);
}

TEST(PackagesDirTest, ComesFromTheEnvironmentOrTheBuildTreeAboveTheProgram) {
  const char* old = std::getenv(kPackagesDirEnv);
  // The value is copied because changing the environment may invalidate the pointer from getenv.
  // Later, `old` is just compared with null, to choose between restoring the variable and removing
  // it.
  std::string saved = old != nullptr ? old : "";
  ::unsetenv(kPackagesDirEnv);
  // equivalent asks whether both paths lead to the same directory, so a different spelling of the
  // path still passes.
  EXPECT_TRUE(std::filesystem::equivalent(DefaultPackagesDir(), TM_PACKAGES_DIR)) << DefaultPackagesDir();
  ::setenv(kPackagesDirEnv, "/opt/trelmovan/packages", 1);
  EXPECT_EQ(DefaultPackagesDir(), "/opt/trelmovan/packages");
  if (old != nullptr) {
    ::setenv(kPackagesDirEnv, saved.c_str(), 1);
  } else {
    ::unsetenv(kPackagesDirEnv);
  }
}

class LibraryDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's
    // directory. A leftover of the same name is removed before the copy, which with default
    // options takes the files directly in the directory but not those in subdirectories.
    dir_ = std::filesystem::temp_directory_path() / ("scriptlib-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::copy(TM_PACKAGES_DIR, dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // Later tests use the real libraries again.
    ASSERT_TRUE(Init(TM_PACKAGES_DIR).ok());
  }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text is written before Init reads it.
  void Write(const char* file, const char* text) { std::ofstream(dir_ / file) << text; }

  std::filesystem::path dir_;
};

TEST_F(LibraryDirTest, MissingLibraryEndsStartUpWithReadError) {
  std::filesystem::remove(dir_ / "moment.js");
  base::Status st = Init(dir_);
  ASSERT_FALSE(st.ok());
  std::string path = (dir_ / "moment.js").string();
  // The path appears twice, once from the loader's own text and once from the failed open that it
  // wraps.
  EXPECT_EQ(st.error().message(), "read " + path + " err,open " + path + ": No such file or directory");
}

TEST_F(LibraryDirTest, UncompilableLibraryEndsStartUpWithCompileError) {
  Write("lodash.js", "var lodash = (;");
  base::Status st = Init(dir_);
  ASSERT_FALSE(st.ok());
  // The loader names the file by its path on disk, while the engine's part of the message uses the
  // shorter source name packages/lodash.js.
  EXPECT_EQ(st.error().message(),
            "compile " + (dir_ / "lodash.js").string() + " err,SyntaxError: Unexpected token ';' at packages/lodash.js:1");
}

}  // namespace
}  // namespace trel::scriptlib
