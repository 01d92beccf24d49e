// Which names of headers, query parameters and form fields carry secrets,
// so that log lines, error texts and run logs show their values as "***"
// (the peers they are meant for still get them whole). A name is secret
// when it contains, in any letter case, token, key, secret, password,
// passwd, pwd, auth, sig or signature, or one of the names the
// configuration adds ("log.redact"), or when it is Cookie or Set-Cookie.
//
//   if (logger::IsSecretName(name)) value = logger::kRedacted;
//   logger::RedactQuery("a=1&access_token=xyz")   // "a=1&access_token=***"
//
// Thread-safe. The added names are set once, by InitLogger, before serving.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trel::logger {

inline constexpr std::string_view kRedacted = "***";

bool IsSecretName(std::string_view name);

// Adds names (any letter case; a name that contains one is secret) to the
// built-in ones, replacing those added before.
void SetSecretNames(std::vector<std::string> names);

// A URL's query ("a=1&token=x", no "?") with the value of every parameter
// whose (decoded) name is secret written as "***"; the rest as it is.
std::string RedactQuery(std::string_view query);

}  // namespace trel::logger
