/*
 * Prints a command in braces with its fields separated by blanks; the same style reaches the
 * nested ops and params.
 */
#include "internal/model/model.h"

namespace trel::internal::model {

void TmFormat(std::string& out, const Command& c, const base::FormatSpec& style) {
  // With plus set a command named n starts {Name:n, otherwise just {n.
  auto name = [&](std::string_view n) {
    if (style.plus) {
      out += n;
      out += ':';
    }
  };
  out += '{';
  name("Name");
  out += c.name;
  out += ' ';
  name("ShowName");
  out += c.show_name;
  out += ' ';
  name("Ops");
  base::FormatValue(out, c.ops.value_or(std::vector<Op>{}), style);
  out += ' ';
  name("Params");
  base::FormatValue(out, c.params.value_or(base::Value::Map{}), style);
  out += '}';
}

}  // namespace trel::internal::model
