// Content-Type of a reply body derived from its first bytes.
//
// Follows the WHATWG MIME Sniffing Standard the way common HTTP servers apply
// it to replies that set no type: HTML and XML markers, PDF, PostScript, text
// byte-order marks, images, audio and video containers, fonts, archives and
// WebAssembly; anything else is "text/plain; charset=utf-8" when it holds no
// binary control bytes (JSON therefore counts as text), else
// "application/octet-stream". Only the first 512 bytes are looked at.
//
//   DetectContentType(R"({"a":1})")  -> "text/plain; charset=utf-8"
//   DetectContentType("<html>...")   -> "text/html; charset=utf-8"
#pragma once

#include <string_view>

namespace trel::http {

// Never empty; the returned text is static.
std::string_view DetectContentType(std::string_view data);

}  // namespace trel::http
