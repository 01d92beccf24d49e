// Exact decimal numbers for tag value conversion.
//
// A Decimal is coefficient × 10^exponent with an integer coefficient of
// unlimited size. Addition, subtraction and multiplication are exact;
// division is cut to a number of decimal places (16 by default) with halves
// rounded away from zero. A double or float enters as the shortest decimal
// that reads back as the same number (0.1 is exactly 0.1, 2.675 exactly
// 2.675) and leaves as the nearest double.
//
//   Decimal v = Decimal::FromDouble(12.34);
//   double d = ((v - Decimal(4)).Div(Decimal(16)) * Decimal(100)).Round(2).ToDouble();
//
// Decimals are plain values, cheap to copy. Coefficients that fit in 128
// bits are held inline and need no heap; an operation whose result would not fit
// moves to GMP transparently, so results never depend on the representation.
// Instances are safe to share between threads (all operations are const).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace trel::sdk::convert {

class Decimal {
 public:
  // Decimal places kept by Div unless told otherwise.
  static constexpr int32_t kDivisionPlaces = 16;

  Decimal() = default;  // zero
  explicit Decimal(int64_t v) : lo_(static_cast<uint64_t>(v)), hi_(v < 0 ? -1 : 0) {}
  Decimal(const Decimal& o) : lo_(o.lo_), hi_(o.hi_), exp_(o.exp_), big_(o.big_) {
    if (big_ != nullptr) Retain(big_);
  }
  Decimal(Decimal&& o) noexcept : lo_(o.lo_), hi_(o.hi_), exp_(o.exp_), big_(o.big_) { o.big_ = nullptr; }
  Decimal& operator=(const Decimal& o) {
    Decimal copy(o);
    return *this = std::move(copy);
  }
  Decimal& operator=(Decimal&& o) noexcept {
    if (this != &o) {
      const Big* old = big_;
      lo_ = o.lo_;
      hi_ = o.hi_;
      exp_ = o.exp_;
      big_ = o.big_;
      o.big_ = nullptr;
      if (old != nullptr) Release(old);
    }
    return *this;
  }
  ~Decimal() {
    if (big_ != nullptr) Release(big_);
  }

  // The shortest decimal that reads back as `v`. `v` must be finite
  // (asserted; a NaN or infinity gives zero in release builds).
  static Decimal FromDouble(double v);
  // The shortest decimal that reads back as the 32-bit `v`; finite as above.
  static Decimal FromFloat(float v);
  // Plain or exponent notation: "-12.5", "1e-7", "3.25E+2". No blanks.
  static base::Result<Decimal> Parse(std::string_view text);

  Decimal operator-() const;
  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  // this ÷ d cut to `places` decimals, halves away from zero. `d` must not be
  // zero (asserted; gives zero in release builds).
  Decimal Div(const Decimal& d, int32_t places = kDivisionPlaces) const;
  // Rounded to `places` decimals, halves away from zero; a negative count
  // rounds to tens (-1), hundreds (-2) and so on.
  Decimal Round(int32_t places) const;

  int Sign() const;  // -1, 0 or 1
  bool IsZero() const { return Sign() == 0; }
  std::strong_ordering operator<=>(const Decimal& o) const;
  bool operator==(const Decimal& o) const { return (*this <=> o) == 0; }

  // The nearest double (halves to even); ±inf or ±0 beyond the double range.
  double ToDouble() const;
  // Plain notation with all digits: "-0.0500", "1200", "0".
  std::string ToString() const;

 private:
  using Int = __int128;
  using UInt = unsigned __int128;
  struct Big;  // a GMP integer with a reference count
  Decimal(Int coef, int64_t exp)
      : lo_(static_cast<uint64_t>(coef)), hi_(static_cast<int64_t>(coef >> 64)), exp_(exp) {}
  Int coef() const { return static_cast<Int>((static_cast<UInt>(static_cast<uint64_t>(hi_)) << 64) | lo_); }
  // Takes over one reference to `big`.
  Decimal(const Big* big, int64_t exp) : exp_(exp), big_(big) {}
  static void Retain(const Big* big);
  static void Release(const Big* big);

  bool is_big() const { return big_ != nullptr; }

  // Slow paths, in decimal.cc.
  static Decimal MakeBig(const Big& coef, int64_t exp);
  Decimal BigAdd(const Decimal& o, bool negate) const;
  Decimal BigMul(const Decimal& o) const;
  Decimal BigDiv(const Decimal& d, int32_t places) const;
  Decimal BigRound(int32_t places) const;
  std::strong_ordering BigCompare(const Decimal& o) const;
  void CoefAsBig(Big& out) const;
  std::string CoefDigits() const;  // decimal digits of |coefficient|

  // The value is coef() × 10^exp_ (or big_'s integer × 10^exp_ when big_ is
  // set). A shared, immutable, reference-counted GMP integer keeps copies
  // cheap and the object small (32 bytes). The inline coefficient is kept
  // as two words: copies then move words as they were written (a 128-bit
  // member is copied with 16-byte loads that stall on 8-byte stores).
  uint64_t lo_ = 0;
  int64_t hi_ = 0;
  int64_t exp_ = 0;
  const Big* big_ = nullptr;
};

// Default text form ("%v"): the plain notation of ToString.
void TmFormat(std::string& out, const Decimal& v, const base::FormatSpec& style);

}  // namespace trel::sdk::convert
