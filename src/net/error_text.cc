/*
 * Copies strerror's text and lowers its first byte, leaving an empty text alone.
 */
#include "net/error_text.h"

#include <cctype>
#include <cstring>

namespace trel::net {

std::string ErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace trel::net
