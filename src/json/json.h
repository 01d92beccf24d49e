// The system's JSON: encoding (json/writer.h), decoding (json/decode.h) and
// CopyByJson, which copies one value into another of a different type
// through its JSON form.
//
//   CommandResult result;
//   RETURN_IF_ERROR(json::CopyByJson(&result, &script_value));
#pragma once

#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "json/decode.h"
#include "json/writer.h"

namespace trel::json {

// Encodes *src as JSON and decodes the text into *dst (members matched to
// fields ignoring case, unknown members ignored, members merged into what
// *dst holds). Errors: "dst cannot be nil", "src cannot be nil",
// "unable to marshal src: %s", "unable to unmarshal into dst: %s" with the
// encoder's or decoder's message. On failure *dst is left unchanged.
template <class D, class S>
base::Status CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return base::Error("dst cannot be nil");
  if (src == nullptr) return base::Error("src cannot be nil");
  base::Result<std::string> text = Marshal(*src);
  if (!text.ok()) return base::Error(base::Sprintf("unable to marshal src: %s", text.error().message()));
  base::Result<nlohmann::json> doc = Parse(*text);
  if (!doc.ok()) return base::Error(base::Sprintf("unable to unmarshal into dst: %s", doc.error().message()));
  if constexpr (std::is_copy_constructible_v<D> && std::is_move_assignable_v<D>) {
    D copy = *dst;
    base::Status st = Decode(*doc, copy);
    if (!st.ok()) return base::Error(base::Sprintf("unable to unmarshal into dst: %s", st.error().message()));
    *dst = std::move(copy);
  } else {
    base::Status st = Decode(*doc, *dst);
    if (!st.ok()) return base::Error(base::Sprintf("unable to unmarshal into dst: %s", st.error().message()));
  }
  return base::Ok();
}

}  // namespace trel::json
