// What a broker's confirms settle on a channel in confirm mode, and which
// exchange a channel close names.
#include "sdk/conn/mq/amqp_confirms.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trel::sdk::conn::mq::amqp {
namespace {

TEST(ConfirmLedger, ConfirmsSettleTheirTagOrEveryTagUpToIt) {
  struct Confirm {
    uint64_t tag;
    bool multiple;
    // Publications Settle must return, lowest first. In "multiple after a single one", tag 2 is
    // settled alone, so the later confirm up to 4 returns 1, 3 and 4 and leaves 5. A tag settled
    // before or never given returns nothing.
    std::vector<int> settled;
  };
  struct Case {
    const char* name;
    std::vector<Confirm> confirms;  // in order, on publications 1..5
    std::vector<int> left;
  };
  const std::vector<Case> cases = {
      {"one by one", {{1, false, {1}}, {2, false, {2}}}, {3, 4, 5}},
      {"out of order", {{3, false, {3}}, {1, false, {1}}}, {2, 4, 5}},
      {"multiple", {{3, true, {1, 2, 3}}}, {4, 5}},
      {"multiple after a single one", {{2, false, {2}}, {4, true, {1, 3, 4}}}, {5}},
      {"a tag settled already", {{2, true, {1, 2}}, {2, false, {}}, {1, true, {}}}, {3, 4, 5}},
      {"a tag never given", {{9, false, {}}}, {1, 2, 3, 4, 5}},
      {"multiple past the last", {{9, true, {1, 2, 3, 4, 5}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmLedger<int> ledger;
    // Publication p gets tag p, so the numbers in the cases can be read as either.
    for (int p = 1; p <= 5; ++p) EXPECT_EQ(ledger.Add(p), static_cast<uint64_t>(p));
    for (const Confirm& k : c.confirms) EXPECT_EQ(ledger.Settle(k.tag, k.multiple), k.settled);
    // TakeAll hands over what is still open and also restarts the numbering, which the Add below
    // relies on.
    EXPECT_EQ(ledger.TakeAll(), c.left);
    // A fresh channel numbers from 1 again.
    EXPECT_EQ(ledger.Add(7), 1u);
  }
}

TEST(ExchangeNamedIn, TakesTheQuotedNameAfterExchange) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"NOT_FOUND - no exchange 'tm-nowhere' in vhost '/'", "tm-nowhere"},
      {"NOT_FOUND - no exchange 'a.b:c' in vhost 'plant'", "a.b:c"},
      {"NOT_FOUND - no exchange '' in vhost '/'", ""},
      {"ACCESS_REFUSED - access to exchange 'x' in vhost '/' refused for user 'u'", "x"},
      {"PRECONDITION_FAILED - unknown delivery tag 3", std::nullopt},
      {"NOT_FOUND - no exchange 'cut", std::nullopt},
  };
  // Other quoted words, such as the vhost or the user, must not be taken for the exchange. A name
  // without its closing quote gives nullopt, not a partial name.
  for (const auto& [text, want] : cases) EXPECT_EQ(ExchangeNamedIn(text), want) << text;
}

}  // namespace
}  // namespace trel::sdk::conn::mq::amqp
