// Reading parse script answers: the one-call reader of common answers and
// the general property-by-property reading must agree on every answer.
#include "internal/ingest/parse_result.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/runtime/script_vm.h"
#include "scriptlib/vm.h"

namespace trel::internal::ingest {
namespace {

using runtime::CompileScript;
using runtime::kDefaultScriptTimeout;
using runtime::kParseScriptKind;
using runtime::kParseScriptName;
using runtime::ScriptVM;

// The name becomes the end of the test's name, so it must be unique and made of letters and
// digits. The answer is pasted into a script as source text, which is why it can hold getters,
// holes and function calls that JSON could not express.
struct AnswerCase {
  const char* name;
  const char* answer;  // the expression the handler returns
};

class AnswerReadingTest : public ::testing::TestWithParam<AnswerCase> {
 protected:
  // The script library is set up once for the whole suite, before any case compiles a script.
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }
};

// The ASSERT lines here leave only this function, not the test that called it. That is enough,
// because the call is the last step of the test.
void ExpectSame(const Response& a, const Response& b) {
  EXPECT_EQ(a.status_code, b.status_code);
  EXPECT_EQ(a.message.data, b.message.data);
  EXPECT_EQ(a.headers, b.headers);
  // Equal lengths must be certain before the loop, which indexes both results with the same i.
  ASSERT_EQ(a.result.size(), b.result.size());
  for (size_t i = 0; i < a.result.size(); ++i) {
    const ParseResult& x = a.result[i];
    const ParseResult& y = b.result[i];
    EXPECT_EQ(x.id, y.id) << i;
    EXPECT_EQ(x.table, y.table) << i;
    EXPECT_EQ(x.cid, y.cid) << i;
    EXPECT_EQ(x.time, y.time) << i;
    ASSERT_EQ(x.values.size(), y.values.size()) << i;
    // Both iterators advance together but only xi is tested against its end, so the size check
    // above is what keeps yi in range. Walking in step also compares the order in which the two
    // maps give their keys.
    for (auto xi = x.values.begin(), yi = y.values.begin(); xi != x.values.end(); ++xi, ++yi) {
      EXPECT_EQ(xi->first, yi->first) << i;
      EXPECT_EQ(xi->second, yi->second) << i << " " << xi->first;
      // The type has a check of its own, so the comparison does not depend on how == treats, for
      // example, the integer 48 and the floating-point 48.0.
      EXPECT_EQ(xi->second.TypeName(), yi->second.TypeName()) << i << " " << xi->first;
    }
  }
}

TEST_P(AnswerReadingTest, BothWaysAgree) {
  // Each way reads an answer of its own runtime, so an answer that changes
  // built-ins changes them for both.
  auto program = CompileScript(std::string("function handler() {\n  return ") + GetParam().answer + ";\n}\n",
                               kParseScriptName);
  // A case whose expression does not compile ends here with the compiler's message, so it cannot
  // pass as two readings that fail alike.
  ASSERT_TRUE(program.ok()) << program.error().message();
  // Both runtimes are built the same way, reader included. The difference between the two readings
  // comes only from the last argument of ReadResponse below.
  auto fast_vm = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, *program, {}, MakeAnswerReader);
  auto general_vm = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, *program, {}, MakeAnswerReader);
  ASSERT_TRUE(fast_vm.ok() && general_vm.ok());
  // Without its reader a runtime reads every answer the general way, and
  // the comparison would hold trivially.
  ASSERT_FALSE((*fast_vm)->answer_reader().missing());
  auto fast_answer = (*fast_vm)->Call({});
  auto general_answer = (*general_vm)->Call({});
  ASSERT_TRUE(fast_answer.ok() && general_answer.ok());

  auto fast = ReadResponse(**fast_vm, *fast_answer);
  // kGeneral forces the property-by-property reading although this runtime also has a reader.
  auto general = ReadResponse(**general_vm, *general_answer, AnswerReading::kGeneral);
  // Some answers are meant to be refused. Then both ways must refuse, and with the same message;
  // there is no response to compare, so the test returns early.
  ASSERT_EQ(fast.ok(), general.ok());
  if (!fast.ok()) {
    EXPECT_EQ(fast.error().message(), general.error().message());
    return;
  }
  ExpectSame(*fast, *general);
}

// The answers aim at places where two readings could drift apart. Among the numbers,
// 9007199254740993 is 2^53 + 1, which a JavaScript number cannot hold, so the script already sees
// 9007199254740992; likewise 9223372036854775807 becomes 2^63, one above the largest int64. Other
// cases use 300 values in one element, a lone surrogate in text, a hole in the result array, a
// getter that throws, and built-ins replaced by the script while it runs. A new case needs only
// another line here, since the expected outcome is the agreement itself.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerReadingTest,
    ::testing::Values(
        AnswerCase{"Typical",
                   "{statusCode: 200, message: 'ok', headers: {'Content-Type': 'text/plain', 'X-A': ['1', 'b']},"
                   " result: [{id: 'dev1', time: 1700000000000, values: {t: 21.5, h: 48, s: 'run', on: true,"
                   " off: false, n: null, u: undefined, x: NaN}}]}"},
        AnswerCase{"Numbers",
                   "{result: [{id: 42, cid: 7.5, time: 1700000000123.9, values: {big: 1e21, small: 5e-324, neg: -3,"
                   " max: 9223372036854775807, min: -9223372036854775808, frac: 0.1, third: 1 / 3,"
                   " edge: 9007199254740993}}]}"},
        AnswerCase{"MoreNumbersThanTheSharedArray",
                   "{statusCode: 201, result: [{id: 'a', time: 5, values: (function () {"
                   " var v = {}; for (var i = 0; i < 300; i++) v['k' + i] = i + 0.25; return v; })()},"
                   " {id: 'b', values: {last: 1e-7}}]}"},
        AnswerCase{"NumbersTheReaderLeaves",
                   "{statusCode: -0, result: [{id: 'a', time: Infinity, values: {z: -0, inf: -Infinity}}]}"},
        AnswerCase{"StatusCodes", "{statusCode: 404.7, message: 'x'}"},
        AnswerCase{"StatusHuge", "{statusCode: -1e300}"},
        AnswerCase{"StatusText", "{statusCode: '201'}"},
        AnswerCase{"StatusUndefined", "{statusCode: undefined}"},
        AnswerCase{"Text",
                   "{message: '温度 \\ud83d\\ude00 \\ud800 x', headers: {'X-U': '\\udc00é', 'X-V': []},"
                   " result: [{id: '设备\\ud800', table: 'ť', cid: '', values: {'名': '\\udfff值', '': 's:3:'}}]}"},
        AnswerCase{"Inherited", "Object.create({statusCode: 203, message: 'inherited', headers: {'X': 'y'}})"},
        AnswerCase{"Getters",
                   "{get message() { return 'computed'; }, result: [{id: 'a', get values() { return {v: 1}; }}]}"},
        AnswerCase{"ThrowingGetter", "{result: [{id: 'a', values: {get v() { throw new Error('no'); }, w: 2}}]}"},
        AnswerCase{"SparseResult",
                   "(function () { var r = [{id: 'a', values: {v: 1}}, , {id: 'b', values: {v: 2}}];"
                   " r.extra = {id: 'c', values: {v: 3}}; return {result: r}; })()"},
        AnswerCase{"ValuesNotPlain",
                   "{result: [{id: 'a', values: [1, 'two', true]}, {id: 'b', values: 5}, {id: 'c', values: 'abc'},"
                   " {id: 'd', values: true}]}"},
        AnswerCase{"MessageObject", "{message: {b: 1, a: [1, 2], c: '<>'}}"},
        AnswerCase{"MessageNumber", "{message: 12}"},
        AnswerCase{"BufferValue", "{result: [{id: 'a', values: {raw: Buffer.from([1, 2, 3]), t: 1}}]}"},
        AnswerCase{"EmptyParts", "{headers: {}, result: []}"},
        AnswerCase{"ResultNaN", "{result: NaN, message: null}"},
        AnswerCase{"ArrayAnswer", "[1, 2]"},
        AnswerCase{"ElementWithoutId", "{result: [{values: {a: 1}}]}"},
        AnswerCase{"HeadersNull", "{headers: null}"},
        AnswerCase{"HeaderItemNumber", "{headers: {'X': ['a', 2]}}"},
        AnswerCase{"InheritedEnumerable",
                   "(function () { Object.defineProperty(Object.prototype, 'extra',"
                   " {value: 9, enumerable: true, configurable: true});"
                   " return {headers: {'X': 'y'}, result: [{id: 'a', values: {v: 1}}]}; })()"},
        AnswerCase{"ChangedBuiltins",
                   "(function () { Array.isArray = function () { return false; };"
                   " Object.keys = function () { return ['bogus']; };"
                   " return {headers: {'X': ['y']}, result: [{id: 'a', values: {v: 1}}]}; })()"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trel::internal::ingest
