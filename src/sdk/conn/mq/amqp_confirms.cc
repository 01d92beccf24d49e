#include "sdk/conn/mq/amqp_confirms.h"

namespace trel::sdk::conn::mq::amqp {

std::optional<std::string> ExchangeNamedIn(std::string_view reply_text) {
  // The broker quotes names with single quotes and escapes nothing: a name
  // that holds a quote is cut at it (the caller then fails every publication
  // of the channel rather than none).
  constexpr std::string_view kMark = "exchange '";
  size_t at = reply_text.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  size_t begin = at + kMark.size();
  size_t end = reply_text.find('\'', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(reply_text.substr(begin, end - begin));
}

}  // namespace trel::sdk::conn::mq::amqp
