/*
 * Runs script code through Runtime and JsValue and checks what comes back: converted values, error
 * texts, native functions, interruption, time limits and use from different threads. Each test
 * makes its own Runtime with NewRuntime, so globals and pending stops never carry over between
 * tests. Code that should succeed mostly goes through Eval, while tests of failure call Run or
 * Call and inspect the returned error. Within a test the order of lines matters, because later
 * scripts read globals that earlier ones left and a pending stop stays until it is taken.
 */
#include "scriptlib/engine/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking.h"

namespace trel::scriptlib::engine {
namespace {

using base::Value;

std::unique_ptr<Runtime> NewRuntime() {
  auto rt = Runtime::New();
  EXPECT_TRUE(rt.ok());
  return std::move(rt).value();
}

// A failed run is recorded as a test failure and an empty JsValue is returned, so the caller can
// go on. EXPECT is used because gtest's ASSERT macros return without a value, which a function
// with a result can't do.
JsValue Eval(Runtime& rt, std::string_view code) {
  auto r = rt.Run(code, "test");
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : JsValue();
}

TEST(EngineConvertTest, ScriptValuesBecomeHostForm) {
  auto rt = NewRuntime();
  struct Case {
    const char* code;
    // Whole numbers that fit int64 are wanted as int64_t and the rest as double, so 2**53 is an
    // integer while 2**63, one more than the largest int64, is not. Functions, symbols and a
    // reference back to an enclosing object become null. A Uint8Array becomes Bytes, but an
    // Int16Array becomes a list of numbers. Inherited getters are left out of the map.
    Value want;
  } cases[] = {
      {"undefined", nullptr},
      {"null", nullptr},
      {"true", true},
      {"42", int64_t{42}},
      {"-7", int64_t{-7}},
      {"1.5", 1.5},
      {"2**53", int64_t{9007199254740992}},
      {"-(2**63)", std::numeric_limits<int64_t>::min()},
      {"2**63", 9223372036854775808.0},  // just past int64
      {"1e300", 1e300},
      {"'héllo 世界 😀'", "héllo 世界 😀"},
      {"'a\\u0000b'", std::string("a\0b", 3)},
      {"'x\\ud800y'", "x\xEF\xBF\xBDy"},  // lone surrogate -> U+FFFD
      {"[1, 'a', [true, null]]", Value::List{int64_t{1}, "a", Value::List{true, nullptr}}},
      {"({b: {c: 2.25}, a: undefined})", Value::Map{{"a", nullptr}, {"b", Value::Map{{"c", 2.25}}}}},
      {"new Uint8Array([1, 2, 255])", base::Bytes{"\x01\x02\xff"}},
      {"new Uint8Array([9, 1, 2, 3]).subarray(1, 3)", base::Bytes{"\x01\x02"}},
      {"new Int16Array([-1, 300])", Value::List{int64_t{-1}, int64_t{300}}},
      {"new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 6))", "2024-01-02T03:04:05.006Z"},
      {"(function f() {})", nullptr},
      {"Symbol('s')", nullptr},
      {"(() => { class P { constructor() { this.own = 1 } get inherited() { return 2 } }; return new P })()",
       Value::Map{{"own", int64_t{1}}}},
      {"(() => { const a = {x: 1}; a.self = a; return a })()", Value::Map{{"self", nullptr}, {"x", int64_t{1}}}},
  };
  for (const auto& c : cases) {
    JsValue v = Eval(*rt, c.code);
    EXPECT_EQ(v.ToHost(), c.want) << c.code << " gave " << base::ToString(v.ToHost());
  }
}

TEST(EngineConvertTest, NegativeZeroAndNaNStayDoubles) {
  auto rt = NewRuntime();
  Value z = Eval(*rt, "-0").ToHost();
  // float64() is null unless the value holds a double, so a -0 turned into integer 0, which has no
  // sign, would fail here. The sign needs signbit because -0.0 == 0.0 holds.
  ASSERT_NE(z.float64(), nullptr);
  EXPECT_TRUE(std::signbit(*z.float64()));
  Value n = Eval(*rt, "NaN").ToHost();
  ASSERT_NE(n.float64(), nullptr);
  EXPECT_TRUE(std::isnan(*n.float64()));
}

TEST(EngineConvertTest, HostValuesRoundTrip) {
  auto rt = NewRuntime();
  Value host = Value::Map{{"n", int64_t{-3}},
                          {"d", 0.5},
                          {"s", "文本"},
                          {"b", false},
                          {"z", nullptr},
                          {"l", Value::List{int64_t{1}, Value::Map{{"k", "v"}}}}};
  JsValue v = rt->FromHost(host);
  EXPECT_EQ(v.ToHost(), host);
  // The explicit length 2 keeps the leading zero byte, at which a string built from the bare
  // literal would end.
  JsValue bytes = rt->FromHost(base::Bytes{std::string("\x00\x01", 2)});
  EXPECT_EQ(bytes.ToHost(), Value(base::Bytes{std::string("\x00\x01", 2)}));
}

TEST(EngineConvertTest, InvalidUtf8BecomesReplacementCharacters) {
  auto rt = NewRuntime();
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // The last two bytes begin a three-byte character that is cut off, and together they give one
  // replacement character, not two.
  JsValue v = rt->MakeString("a\xff" "b\xe4\xb8");
  EXPECT_EQ(v.ToString(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(EngineConvertTest, HugeSparseArrayIsCutShortInsteadOfExhaustingMemory) {
  auto rt = NewRuntime();
  // 4294967295 is 2^32 - 1, the largest length a script array can have, yet just one element is
  // set. The host list may hold at most 2^20 = 1048576 entries, and element 5 must keep its index.
  JsValue v = Eval(*rt, "const a = []; a.length = 4294967295; a[5] = 1; a");
  Value host = v.ToHost();
  ASSERT_NE(host.list(), nullptr);
  EXPECT_LE(host.list()->size(), size_t{1} << 20);
  EXPECT_EQ((*host.list())[5], Value(int64_t{1}));
}

TEST(EngineRunTest, ExceptionsCarryMessageAndPosition) {
  auto rt = NewRuntime();
  auto r = rt->Run("var a = 1;\nfunction f() { return missing + 1 }\nf()", "script");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ReferenceError: Can't find variable: missing at script:2:30");
}

TEST(EngineNativeTest, NativeFunctionErrorsBecomeCatchableScriptErrors) {
  auto rt = NewRuntime();
  ASSERT_TRUE(rt->SetGlobal("fails", rt->MakeFunction("fails", [](const CallArgs& args) -> JSValueRef {
                    // Covers both ways a native can fail: with an argument it throws a C++
                    // exception, without one it reports through args.Throw and returns null. The
                    // script can catch either, but the C++ one arrives with a prefix before its
                    // text.
                    if (args.has(0)) throw std::runtime_error("host broke");
                    args.Throw("bad argument");
                    return nullptr;
                  })).ok());
  EXPECT_EQ(Eval(*rt, "try { fails() } catch (e) { e.message }").ToString(), "bad argument");
  EXPECT_EQ(Eval(*rt, "try { fails(1) } catch (e) { e.message }").ToString(), "native function failed: host broke");
  // The native must look like an ordinary function to scripts, with its name and the inherited
  // `call` method.
  EXPECT_EQ(Eval(*rt, "[typeof fails, fails.name, typeof fails.call]").ToHost(),
            Value(Value::List{"function", "fails", "function"}));
}

TEST(EngineNativeTest, InterruptIsUncatchableAndTheRuntimeRecovers) {
  auto rt = NewRuntime();
  ASSERT_TRUE(rt->SetGlobal("stop", rt->MakeFunction("stop", [](const CallArgs& args) -> JSValueRef {
                    args.runtime().Interrupt(base::Error("stopped by host"));
                    return nullptr;
                  })).ok());
  // The endless loop can't finish by itself, so Run returning at all shows that the stop was
  // carried out. A catch would leave n at -1 and a finally at -2, hence the check for n >= 0
  // below.
  auto r = rt->Run("let n = 0; try { stop(); while (true) n++ } catch (e) { n = -1 } finally { n = -2 }", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stopped by host");
  EXPECT_GE(Eval(*rt, "n").ToHost().AsDouble(), 0);  // neither catch nor finally ran
  // A further run that assigns and computes normally shows that the interruption was used up by
  // the run it stopped.
  EXPECT_EQ(Eval(*rt, "n = 5; n + 1").ToHost(), Value(int64_t{6}));
}

TEST(EngineTimeLimitTest, ComputingPastTheLimitStopsTheCallUncatchablyButWaitingDoesNot) {
  using namespace std::chrono_literals;
  auto rt = NewRuntime();
  // Two calls sleep 1200ms in total against a limit of 200ms. The BlockingScope has to live
  // through the whole sleep, since that is what keeps the time from counting as computing.
  ASSERT_TRUE(rt->SetGlobal("wait", rt->MakeFunction("wait", [](const CallArgs&) -> JSValueRef {
                    base::BlockingScope waiting;  // a blocking native says so
                    std::this_thread::sleep_for(600ms);
                    return nullptr;
                  })).ok());
  rt->SetTimeLimit(200ms);
  EXPECT_EQ(rt->time_limit(), 200ms);

  struct Case {
    const char* code;
    bool stopped;
  };
  const Case cases[] = {
      {"while (true) {}", true},
      {"var n = 0; try { while (true) n++ } catch (e) { n = -1 } finally { n = -2 }", true},
      {"wait(); wait(); 'slept'", false},  // longer than the limit, all of it waiting
      {"var m = 0; for (let i = 0; i < 1000; i++) m += i; m", false},
  };
  // The cases share one Runtime and run in order. The two that must succeed follow the two that
  // are stopped, so a leftover stop would fail them, and the `n` read after the loop was set by
  // the second case.
  for (const Case& c : cases) {
    auto r = rt->Run(c.code, "t");
    EXPECT_EQ(!r.ok(), c.stopped) << c.code;
    if (!r.ok()) {
      EXPECT_TRUE(IsTimeLimitExceeded(r.error())) << r.error().message();
      EXPECT_EQ(r.error().message(), "script execution time limit of 200ms exceeded");
    }
  }
  EXPECT_GE(Eval(*rt, "n").ToHost().AsDouble(), 0);  // neither catch nor finally ran

  // A function call is limited like a script, each call on its own.
  JsValue spin = Eval(*rt, "(function () { for (;;) {} })");
  auto r = rt->Call(spin, JsValue(), std::span<const JsValue>());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeLimitExceeded(r.error()));
  EXPECT_EQ(Eval(*rt, "'fine'").ToString(), "fine");

  rt->SetTimeLimit(0ms);
  EXPECT_EQ(rt->time_limit(), 0ms);
}

TEST(EngineTimeLimitTest, AGetterRunOutsideACallLeavesItsStopForTheHost) {
  using namespace std::chrono_literals;
  auto rt = NewRuntime();
  rt->SetTimeLimit(200ms);
  JsValue answer = Eval(*rt, "({get statusCode() { for (;;) {} }, message: 'm'})");
  // Get returns a plain value with no error beside it, so a getter stopped at the limit looks the
  // same as an absent property. TakePendingStop tells the host which it was.
  EXPECT_TRUE(answer.Get("statusCode").missing());
  // The stop stays pending: script code run meanwhile stops at once.
  EXPECT_TRUE(answer.Get("message").IsString());  // no script code
  base::Status stop = rt->TakePendingStop();
  ASSERT_FALSE(stop.ok());
  EXPECT_TRUE(IsTimeLimitExceeded(stop.error()));
  // Taking the stop also clears it, so a second take reports ok.
  EXPECT_TRUE(rt->TakePendingStop().ok());
  EXPECT_EQ(Eval(*rt, "1 + 1").ToHost(), Value(int64_t{2}));  // the next call starts clean

  // Again and again: the loop gets optimised by the engine on the way, and
  // is still stopped each time.
  for (int round = 0; round < 6; ++round) {
    EXPECT_TRUE(answer.Get("statusCode").missing());
    base::Status again = rt->TakePendingStop();
    ASSERT_FALSE(again.ok()) << round;
    EXPECT_TRUE(IsTimeLimitExceeded(again.error()));
  }
}

// Host work inside one entry into the engine (as a device request runs):
// each call in it is limited, stopped and reported on its own, the calls
// after a stop run normally, and the work's own failure reaches the caller.
TEST(EngineTimeLimitTest, CallsInsideOneEntryKeepTheirOwnLimits) {
  using namespace std::chrono_literals;
  auto rt = NewRuntime();
  rt->SetTimeLimit(100ms);
  JsValue spin = Eval(*rt, "(function () { for (;;) {} })");
  JsValue add = Eval(*rt, "(function (a, b) { return a + b })");
  JsValue answer = Eval(*rt, "({get slow() { for (;;) {} }})");
  std::vector<std::string> seen;
  // Notes each call's outcome as text, either its result, "stopped" or another error's message, so
  // that one comparison at the end checks the outcomes and their order.
  auto call = [&](const JsValue& fn, std::vector<JsValue> args) {
    auto r = rt->Call(fn, JsValue(), std::span<const JsValue>(args));
    seen.push_back(r.ok() ? r->ToString() : (IsTimeLimitExceeded(r.error()) ? "stopped" : r.error().message()));
  };
  rt->Enter([&] {
    call(add, {rt->MakeNumber(1), rt->MakeNumber(2)});
    call(spin, {});
    call(add, {rt->MakeNumber(3), rt->MakeNumber(4)});
    rt->Enter([&] { call(spin, {}); });  // nested: the same entry
    EXPECT_TRUE(answer.Get("slow").missing());
    base::Status stop = rt->TakePendingStop();
    seen.push_back(stop.ok() ? "ok" : (IsTimeLimitExceeded(stop.error()) ? "stopped" : stop.error().message()));
    call(add, {rt->MakeNumber(5), rt->MakeNumber(6)});
  });
  // In order: 1 + 2, the spinning call, 3 + 4, the spin in the nested Enter, the getter's stop
  // from TakePendingStop, and 5 + 6.
  EXPECT_EQ(seen, (std::vector<std::string>{"3", "stopped", "7", "stopped", "stopped", "11"}));
  EXPECT_EQ(Eval(*rt, "'after'").ToString(), "after");

  // An exception thrown by the work passes out through Enter, and the Enter after it must still
  // run its work exactly once.
  EXPECT_THROW(rt->Enter([] { throw std::runtime_error("host broke"); }), std::runtime_error);
  int runs = 0;
  rt->Enter([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(EngineNativeTest, RuntimeOutlivesTheThreadThatMadeIt) {
  std::unique_ptr<Runtime> rt;
  // The runtime is made, used and destroyed on three different threads. Each is joined before the
  // next starts, so no two touch the runtime at the same time.
  std::thread([&] {
    rt = NewRuntime();
    Eval(*rt, "var made = 'yes'");
  }).join();
  std::string seen;
  std::thread([&] { seen = Eval(*rt, "made").ToString(); }).join();
  EXPECT_EQ(seen, "yes");
  std::thread([&] { rt.reset(); }).join();
}

TEST(EngineRunTest, GlobalBindingsIncludeTopLevelLexicalDeclarations) {
  auto rt = NewRuntime();
  Eval(*rt, "const answer = 42; var old = 1");
  // A top-level `var` becomes a property of the global object but a `const` does not, so a plain
  // property lookup there would find `old` and miss `answer`.
  EXPECT_EQ(rt->GetGlobal("answer").ToHost(), Value(int64_t{42}));
  EXPECT_EQ(rt->GetGlobal("old").ToHost(), Value(int64_t{1}));
  EXPECT_TRUE(rt->GetGlobal("nothing").missing());
}

TEST(EngineRunTest, ColumnsOnTheFirstLineLeaveOutAHostPrefix) {
  auto rt = NewRuntime();
  auto plain = rt->Run("null.x", "a");
  // 13 is the length of `'use strict';`, the text put before the script. Columns are counted from
  // behind it, so `null.x` must fail at the same column in both runs.
  auto prefixed = rt->Run(*Source::Make("'use strict';null.x", "b", 13));
  ASSERT_FALSE(plain.ok());
  ASSERT_FALSE(prefixed.ok());
  std::string want = plain.error().message();
  want.replace(want.find(" at a:"), 6, " at b:");
  EXPECT_EQ(prefixed.error().message(), want);
}

}  // namespace
}  // namespace trel::scriptlib::engine
