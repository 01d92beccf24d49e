/*
 * Decides by name whether a value must be hidden in logs, and masks such values in query strings.
 * RedactQuery passes decoded parameter names to IsSecretName, which checks the cookie headers,
 * then the built-in words, then the configured ones. The configured list is an immutable vector
 * behind a mutex-guarded pointer, so a lookup holds the lock just long enough to copy that
 * pointer.
 */
#include "logger/redact.h"

#include <memory>
#include <mutex>

#include "base/text.h"

namespace trel::logger {

namespace {

// Matched anywhere in a name, so short words reach far: "key" also makes "monkey" secret.
constexpr std::string_view kSecretWords[] = {"token", "key",  "secret", "password", "passwd",
                                             "pwd",   "auth", "sig",    "signature"};

// The names the configuration adds; replaced whole, read under the lock.
struct AddedNames {
  std::mutex mu;
  std::shared_ptr<const std::vector<std::string>> names = std::make_shared<const std::vector<std::string>>();

  static AddedNames& Get() {
    static AddedNames added;
    return added;
  }
  // Hands out a snapshot: a later Store swaps the pointer, and the old list lives on until its
  // last reader lets go of it.
  std::shared_ptr<const std::vector<std::string>> Load() {
    std::lock_guard lock(mu);
    return names;
  }
  void Store(std::vector<std::string> n) {
    auto made = std::make_shared<const std::vector<std::string>>(std::move(n));
    std::lock_guard lock(mu);
    names = std::move(made);
  }
};

bool ContainsFold(std::string_view text, std::string_view word) {
  // An empty word would otherwise match at position 0 of any name.
  if (word.empty() || word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (base::EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  if (base::EqualFold(name, "Cookie") || base::EqualFold(name, "Set-Cookie")) return true;
  for (std::string_view word : kSecretWords) {
    if (ContainsFold(name, word)) return true;
  }
  const std::shared_ptr<const std::vector<std::string>> added = AddedNames::Get().Load();
  for (const std::string& word : *added) {
    if (ContainsFold(name, word)) return true;
  }
  return false;
}

void SetSecretNames(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  AddedNames::Get().Store(std::move(names));
}

// Splits at '&', then at the first '=' of each pair: "a=1&token=x=y&b" gives "a=1&token=***&b". A
// pair without '=' has no value to hide and is copied, and names are written in their raw,
// undecoded form.
std::string RedactQuery(std::string_view query) {
  // A name is judged decoded, so that "access%5Ftoken" is seen for what it
  // is (a malformed escape stays as it is).
  auto secret = [](std::string_view raw) {
    std::string name;
    (void)base::PercentDecode(raw, true, name);
    return IsSecretName(name);
  };
  std::string out;
  out.reserve(query.size());
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && secret(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace trel::logger
