#include "sdk/convert/decimal.h"

#include <gmpxx.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace trel::sdk::convert {

struct Decimal::Big {
  mpz_class z;
  mutable std::atomic<int64_t> refs{1};
};

void Decimal::Retain(const Big* big) { big->refs.fetch_add(1, std::memory_order_relaxed); }

void Decimal::Release(const Big* big) {
  if (big->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete big;
}

namespace {

using Int = __int128;
using UInt = unsigned __int128;

// The inline coefficient never holds the most negative value, so that
// negation and magnitudes are always defined.
constexpr Int kIntMin = static_cast<Int>(static_cast<UInt>(1) << 127);
constexpr int kMaxPow10 = 38;  // 10^38 < 2^127 < 10^39

constexpr std::array<Int, kMaxPow10 + 1> kPow10 = [] {
  std::array<Int, kMaxPow10 + 1> p{};
  p[0] = 1;
  for (int i = 1; i <= kMaxPow10; ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// Powers of ten that a double holds exactly.
constexpr std::array<double, 23> kPow10Double = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr Int kMaxExactInDouble = static_cast<Int>(1) << 53;

bool FitsInt64(Int v) { return v == static_cast<int64_t>(v); }

// c × 10^k for k >= 0; false when it does not fit inline.
bool ScaleUp(Int c, int64_t k, Int* out) {
  // The common case: a 64-bit coefficient times at most 10^18 cannot overflow.
  if (k <= 18 && FitsInt64(c)) {
    *out = static_cast<Int>(static_cast<int64_t>(c)) * static_cast<int64_t>(kPow10[k]);
    return true;
  }
  if (c == 0) {
    *out = 0;
    return true;
  }
  if (k > kMaxPow10) return false;
  return !__builtin_mul_overflow(c, kPow10[k], out) && *out != kIntMin;
}

UInt Magnitude(Int v) { return v < 0 ? -static_cast<UInt>(v) : static_cast<UInt>(v); }

// n ÷ d rounded to an integer, halves away from zero; d != 0.
Int DivHalfAway(Int n, Int d) {
  const bool negative = (n < 0) != (d < 0);
  const UInt un = Magnitude(n), ud = Magnitude(d);
  UInt q, r;
  if ((un >> 64) == 0) {
    // One hardware division instead of the 128-bit routine.
    const auto n64 = static_cast<uint64_t>(un);
    if ((ud >> 64) != 0) {
      q = 0;
      r = un;
    } else {
      const auto d64 = static_cast<uint64_t>(ud);
      q = n64 / d64;
      r = n64 % d64;
    }
  } else {
    q = un / ud;
    r = un % ud;
  }
  if (r >= ud - r) ++q;  // r ≥ d/2 without overflowing 2r
  return negative ? -static_cast<Int>(q) : static_cast<Int>(q);
}

mpz_class ToMpz(Int v) {
  const UInt m = Magnitude(v);
  const uint64_t limbs[2] = {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
  mpz_class z;
  mpz_import(z.get_mpz_t(), 2, -1, sizeof(uint64_t), 0, 0, limbs);
  if (v < 0) z = -z;
  return z;
}

// The value of z when it fits inline (comfortably: below 2^126).
bool FromMpz(const mpz_class& z, Int* out) {
  if (mpz_sizeinbase(z.get_mpz_t(), 2) > 126) return false;
  uint64_t limbs[2] = {0, 0};
  size_t count = 0;
  mpz_export(limbs, &count, -1, sizeof(uint64_t), 0, 0, z.get_mpz_t());
  const Int m = static_cast<Int>((static_cast<UInt>(limbs[1]) << 64) | limbs[0]);
  *out = mpz_sgn(z.get_mpz_t()) < 0 ? -m : m;
  return true;
}

mpz_class Pow10Big(int64_t k) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(k));
  return p;
}

// n ÷ d rounded half away from zero, on GMP integers; d != 0.
mpz_class DivHalfAwayBig(const mpz_class& n, const mpz_class& d) {
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  mpz_class twice_r = abs(r) * 2;
  if (cmp(twice_r, abs(d)) >= 0) {
    if ((sgn(n) < 0) != (sgn(d) < 0)) {
      --q;
    } else {
      ++q;
    }
  }
  return q;
}

// Decimal digits of a magnitude, most significant first, into the end of buf.
char* WriteDigits(UInt m, char* end) {
  char* p = end;
  do {
    // Peel 19 digits at a time so that most of the work is 64-bit.
    constexpr uint64_t kChunk = 10000000000000000000ull;
    uint64_t chunk = static_cast<uint64_t>(m % kChunk);
    m /= kChunk;
    int written = 0;
    do {
      *--p = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
      ++written;
    } while (chunk != 0 && written < 19);
    if (m != 0) {
      while (written < 19) {
        *--p = '0';
        ++written;
      }
    }
  } while (m != 0);
  return p;
}

// Parses the shortest-digit text of std::to_chars(scientific): "-1.2345e-07".
template <class F>
std::pair<int64_t, int64_t> ShortestDecimal(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  assert(res.ec == std::errc());
  const char* p = buf;
  const char* end = res.ptr;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  int64_t coef = 0;
  int fraction_digits = 0;
  bool in_fraction = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    coef = coef * 10 + (*p - '0');
    if (in_fraction) ++fraction_digits;
  }
  int exp10 = 0;
  if (p < end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp10);
  return {negative ? -coef : coef, static_cast<int64_t>(exp10) - fraction_digits};
}

// Coefficient digits and exponent ("-12345e-3") read as the nearest double.
double NearestDouble(std::string_view digits, bool negative, int64_t exp) {
  // On the stack for inline coefficients (at most 39 digits), so that
  // conversion does not allocate.
  char small[96];
  std::string large;
  char* text = small;
  if (digits.size() + 32 > sizeof(small)) {
    large.resize(digits.size() + 32);
    text = large.data();
  }
  char* p = text;
  if (negative) *p++ = '-';
  p = std::copy(digits.begin(), digits.end(), p);
  *p++ = 'e';
  p = std::to_chars(p, p + 24, exp).ptr;
  double out = 0;
  auto [ptr, ec] = std::from_chars(text, p, out, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range in one direction or the other.
    const bool huge = static_cast<int64_t>(digits.size()) + exp > 0;
    out = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -out : out;
  }
  assert(ec == std::errc() && ptr == p);
  return out;
}

}  // namespace

// ---- construction -----------------------------------------------------------

Decimal Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) {
    assert(false && "Decimal::FromDouble needs a finite number");
    return Decimal();
  }
  // Whole numbers below 2^53 are their own shortest decimal.
  if (std::fabs(v) < 9007199254740992.0) {
    const auto whole = static_cast<int64_t>(v);
    if (static_cast<double>(whole) == v) return Decimal(whole);
  }
  // Few decimals, as readings and settings mostly have: the first k for
  // which some m × 10^-k reads back as v gives the shortest decimal. Below
  // 2^50 the step 10^-k is more than four units in the last place of v, so
  // m = round(v × 10^k) is the only candidate at that k and the product's
  // rounding error cannot move it.
  for (int k = 1; k <= 22; ++k) {
    const double scaled = v * kPow10Double[k];
    if (std::fabs(scaled) >= 1125899906842624.0) break;  // 2^50
    // Below 2^50 adding the half is exact, so this rounds to nearest.
    const auto m = static_cast<int64_t>(scaled + std::copysign(0.5, scaled));
    if (static_cast<double>(m) / kPow10Double[k] == v) return Decimal(static_cast<Int>(m), -k);
  }
  auto [coef, exp] = ShortestDecimal(v);
  return Decimal(static_cast<Int>(coef), exp);
}

Decimal Decimal::FromFloat(float v) {
  if (!std::isfinite(v)) {
    assert(false && "Decimal::FromFloat needs a finite number");
    return Decimal();
  }
  if (std::fabs(v) < 16777216.0f) {
    const auto whole = static_cast<int64_t>(v);
    if (static_cast<float>(whole) == v) return Decimal(whole);
  }
  auto [coef, exp] = ShortestDecimal(v);
  return Decimal(static_cast<Int>(coef), exp);
}

base::Result<Decimal> Decimal::Parse(std::string_view text) {
  auto fail = [&] { return base::Errorf("无效的十进制数: %q", text); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  int64_t fraction_digits = 0;
  bool seen_digit = false, seen_point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      seen_digit = true;
      if (!(digits.empty() && c == '0')) digits += c;  // no leading zeros
      if (seen_point) ++fraction_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!seen_digit) return fail();
  int64_t exp = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return fail();
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    // At most nine exponent digits: far beyond any double, far from overflow.
    const size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (i - start >= 9) return fail();
      exp = exp * 10 + (text[i] - '0');
    }
    if (i == start || i != text.size()) return fail();
    if (exp_negative) exp = -exp;
  }
  exp -= fraction_digits;
  if (digits.empty()) return Decimal();
  if (digits.size() <= static_cast<size_t>(kMaxPow10)) {
    Int coef = 0;
    for (char c : digits) coef = coef * 10 + (c - '0');
    return Decimal(negative ? -coef : coef, exp);
  }
  Big big{mpz_class(digits, 10)};
  if (negative) big.z = -big.z;
  return MakeBig(big, exp);
}

Decimal Decimal::MakeBig(const Big& coef, int64_t exp) {
  Int small = 0;
  if (FromMpz(coef.z, &small)) return small == 0 ? Decimal() : Decimal(small, exp);
  return Decimal(new Big{coef.z}, exp);
}

void Decimal::CoefAsBig(Big& out) const {
  if (is_big()) {
    out.z = big_->z;
  } else {
    out.z = ToMpz(coef());
  }
}

// ---- arithmetic -------------------------------------------------------------

Decimal Decimal::operator-() const {
  if (!is_big()) return Decimal(-coef(), exp_);
  return MakeBig(Big{-big_->z}, exp_);
}

Decimal Decimal::operator+(const Decimal& o) const {
  if (!is_big() && !o.is_big()) {
    if (o.coef() == 0) return *this;
    if (coef() == 0) return o;
    Int a = coef(), b = o.coef();
    bool fits = true;
    if (exp_ > o.exp_) fits = ScaleUp(a, exp_ - o.exp_, &a);
    if (o.exp_ > exp_) fits = ScaleUp(b, o.exp_ - exp_, &b);
    Int sum = 0;
    if (fits && !__builtin_add_overflow(a, b, &sum) && sum != kIntMin) {
      return sum == 0 ? Decimal() : Decimal(sum, std::min(exp_, o.exp_));
    }
  }
  return BigAdd(o, false);
}

Decimal Decimal::operator-(const Decimal& o) const {
  if (!is_big() && !o.is_big()) return *this + Decimal(-o.coef(), o.exp_);
  return BigAdd(o, true);
}

Decimal Decimal::BigAdd(const Decimal& o, bool negate) const {
  Big a, b;
  CoefAsBig(a);
  o.CoefAsBig(b);
  if (negate) b.z = -b.z;
  if (exp_ > o.exp_) a.z *= Pow10Big(exp_ - o.exp_);
  if (o.exp_ > exp_) b.z *= Pow10Big(o.exp_ - exp_);
  return MakeBig(Big{a.z + b.z}, std::min(exp_, o.exp_));
}

Decimal Decimal::operator*(const Decimal& o) const {
  if (!is_big() && !o.is_big()) {
    if (coef() == 0 || o.coef() == 0) return Decimal();
    if (FitsInt64(coef()) && FitsInt64(o.coef())) {
      // |product| < 2^126: no overflow possible.
      return Decimal(static_cast<Int>(static_cast<int64_t>(coef())) * static_cast<int64_t>(o.coef()), exp_ + o.exp_);
    }
    Int product = 0;
    if (!__builtin_mul_overflow(coef(), o.coef(), &product) && product != kIntMin) {
      return Decimal(product, exp_ + o.exp_);
    }
  }
  return BigMul(o);
}

Decimal Decimal::BigMul(const Decimal& o) const {
  Big a, b;
  CoefAsBig(a);
  o.CoefAsBig(b);
  return MakeBig(Big{a.z * b.z}, exp_ + o.exp_);
}

Decimal Decimal::Div(const Decimal& d, int32_t places) const {
  if (d.IsZero()) {
    assert(false && "Decimal::Div by zero");
    return Decimal();
  }
  if (IsZero()) return Decimal();
  if (!is_big() && !d.is_big()) {
    // this ÷ d = (coef() ÷ d.coef()) × 10^(exp_ - d.exp_); the result has the
    // exponent -places, so its coefficient is coef() × 10^k ÷ d.coef().
    const int64_t k = exp_ - d.exp_ + places;
    Int n = coef(), den = d.coef();
    const bool fits = k >= 0 ? ScaleUp(n, k, &n) : ScaleUp(den, -k, &den);
    if (fits) {
      const Int q = DivHalfAway(n, den);
      return q == 0 ? Decimal() : Decimal(q, -static_cast<int64_t>(places));
    }
  }
  return BigDiv(d, places);
}

Decimal Decimal::BigDiv(const Decimal& d, int32_t places) const {
  Big n, den;
  CoefAsBig(n);
  d.CoefAsBig(den);
  const int64_t k = exp_ - d.exp_ + places;
  if (k >= 0) {
    n.z *= Pow10Big(k);
  } else {
    // A divisor with more digits than twice the dividend gives zero; saves
    // building a huge power of ten.
    const auto n_digits = static_cast<int64_t>(mpz_sizeinbase(n.z.get_mpz_t(), 10));
    const auto d_digits = static_cast<int64_t>(mpz_sizeinbase(den.z.get_mpz_t(), 10));
    if (d_digits - 1 - k > n_digits + 1) return Decimal();
    den.z *= Pow10Big(-k);
  }
  return MakeBig(Big{DivHalfAwayBig(n.z, den.z)}, -static_cast<int64_t>(places));
}

Decimal Decimal::Round(int32_t places) const {
  const int64_t target = -static_cast<int64_t>(places);
  if (IsZero() || exp_ >= target) return *this;
  if (is_big()) return BigRound(places);
  const int64_t k = target - exp_;
  // |coef()| < 2^127 < 10^39 / 2: everything rounds to zero.
  if (k > kMaxPow10) return Decimal();
  const Int q = DivHalfAway(coef(), kPow10[k]);
  return q == 0 ? Decimal() : Decimal(q, target);
}

Decimal Decimal::BigRound(int32_t places) const {
  const int64_t target = -static_cast<int64_t>(places);
  const int64_t k = target - exp_;
  const auto digits = static_cast<int64_t>(mpz_sizeinbase(big_->z.get_mpz_t(), 10));
  if (k > digits) return Decimal();  // |coef| < 10^digits ≤ 10^k / 10
  return MakeBig(Big{DivHalfAwayBig(big_->z, Pow10Big(k))}, target);
}

// ---- comparison -------------------------------------------------------------

int Decimal::Sign() const {
  if (is_big()) return mpz_sgn(big_->z.get_mpz_t());
  return coef() > 0 ? 1 : (coef() < 0 ? -1 : 0);
}

std::strong_ordering Decimal::operator<=>(const Decimal& o) const {
  const int sa = Sign(), sb = o.Sign();
  if (sa != sb || sa == 0) return sa <=> sb;
  if (is_big() || o.is_big()) return BigCompare(o);
  Int a = coef(), b = o.coef();
  // Both have the same sign. When aligning overflows, the scaled side has
  // the larger magnitude.
  const auto larger = sa > 0 ? std::strong_ordering::greater : std::strong_ordering::less;
  const auto smaller = sa > 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (exp_ > o.exp_ && !ScaleUp(a, exp_ - o.exp_, &a)) return larger;
  if (o.exp_ > exp_ && !ScaleUp(b, o.exp_ - exp_, &b)) return smaller;
  return a <=> b;
}

std::strong_ordering Decimal::BigCompare(const Decimal& o) const {
  Big a, b;
  CoefAsBig(a);
  o.CoefAsBig(b);
  if (exp_ > o.exp_) a.z *= Pow10Big(exp_ - o.exp_);
  if (o.exp_ > exp_) b.z *= Pow10Big(o.exp_ - exp_);
  const int c = cmp(a.z, b.z);
  return c <=> 0;
}

// ---- conversion -------------------------------------------------------------

double Decimal::ToDouble() const {
  if (!is_big()) {
    if (coef() == 0) return 0.0;
    Int c = coef();
    int64_t e = exp_;
    // Trailing zeros (left by divisions) often stand between a coefficient
    // and the exact path below.
    if (Magnitude(c) > static_cast<UInt>(kMaxExactInDouble)) {
      while (c % 10 == 0) {
        c /= 10;
        ++e;
      }
    }
    // Both operands exact: one correctly rounded operation.
    if (Magnitude(c) <= static_cast<UInt>(kMaxExactInDouble)) {
      const auto d = static_cast<double>(c);
      if (e == 0) return d;
      if (e < 0 && e >= -22) return d / kPow10Double[-e];
      if (e > 0 && e <= 22) return d * kPow10Double[e];
    }
    char buf[48];
    char* end = buf + sizeof(buf);
    char* begin = WriteDigits(Magnitude(c), end);
    return NearestDouble(std::string_view(begin, static_cast<size_t>(end - begin)), c < 0, e);
  }
  return NearestDouble(CoefDigits(), Sign() < 0, exp_);
}

std::string Decimal::CoefDigits() const {
  if (is_big()) {
    mpz_class m = abs(big_->z);
    return m.get_str(10);
  }
  char buf[48];
  char* end = buf + sizeof(buf);
  char* begin = WriteDigits(Magnitude(coef()), end);
  return std::string(begin, end);
}

std::string Decimal::ToString() const {
  if (Sign() == 0) return "0";
  const std::string digits = CoefDigits();
  std::string out;
  if (Sign() < 0) out += '-';
  if (exp_ >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exp_), '0');
    return out;
  }
  const auto fraction = static_cast<size_t>(-exp_);
  if (digits.size() > fraction) {
    out.append(digits, 0, digits.size() - fraction);
    out += '.';
    out.append(digits, digits.size() - fraction);
  } else {
    out += "0.";
    out.append(fraction - digits.size(), '0');
    out += digits;
  }
  return out;
}

void TmFormat(std::string& out, const Decimal& v, const base::FormatSpec&) { out += v.ToString(); }

}  // namespace trel::sdk::convert
