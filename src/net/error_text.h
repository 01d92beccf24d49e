// How socket errors read in messages: the system's text with a lower-case
// first letter, as in "bind: address already in use".
#pragma once

#include <string>

namespace trel::net {

// The text of errno value `err` ("connection refused").
std::string ErrorText(int err);

}  // namespace trel::net
