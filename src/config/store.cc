/*
 * Keeps the sources of settings apart and resolves them into one tree of nested lower-case maps at
 * each read. YAML text is parsed into nodes, turned into typed values, normalised and stored as
 * the file layer; defaults and merged maps pass through the same normalisation. A read lays flag
 * defaults, built-in defaults and the file layer over one another, then applies the environment
 * and the given flags. Setup calls take the lock exclusively, reads share it. Reading a file
 * replaces the file layer whole, so maps meant to lie over it must be merged afterwards.
 */
#include "config/store.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>

#include "base/format.h"

namespace trel::config {

namespace {

using Map = base::Value::Map;
using Path = std::vector<std::string>;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "DriverGrpc.Health.Retry" -> {"drivergrpc", "health", "retry"}; empty parts dropped.
Path SplitKey(std::string_view key) {
  Path path;
  std::string part;
  for (char c : key) {
    if (c == '.') {
      // Dropping empty parts makes "a..b" and ".a.b" the same path as "a.b"; a key of dots alone
      // gives an empty path, which callers must check for.
      if (!part.empty()) path.push_back(std::move(part));
      part.clear();
    } else {
      part += Lower(c);
    }
  }
  if (!part.empty()) path.push_back(std::move(part));
  return path;
}

// Joining the result of SplitKey gives the canonical spelling of a key, which is how flags_ and
// declared_ are indexed.
std::string JoinKey(const Path& path) {
  std::string key;
  for (const std::string& part : path) {
    if (!key.empty()) key += '.';
    key += part;
  }
  return key;
}

// Puts `value` at `path`, turning whatever lies in the way into sections.
void SetPath(Map& root, const Path& path, base::Value value) {
  // An empty path has no last part, so path.back() below would be undefined.
  if (path.empty()) return;
  Map* node = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    base::Value& next = (*node)[path[i]];
    // A scalar or list in the way is lost: setting "a.b" over a = 1 leaves a = {b: ...}.
    if (next.map() == nullptr) next = Map{};
    node = next.map();
  }
  (*node)[path.back()] = std::move(value);
}

// The result points into `root`, so it is valid only while that tree lives unchanged. An empty
// path finds nothing.
const base::Value* Lookup(const Map& root, const Path& path) {
  const Map* node = &root;
  const base::Value* found = nullptr;
  for (const std::string& part : path) {
    if (node == nullptr) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    found = &it->second;
    node = found->map();
  }
  return found;
}

// Higher-priority `src` over `dst`: sections merge, anything else replaces.
void MergeInto(Map& dst, const Map& src) {
  for (const auto& [key, value] : src) {
    if (value.is_null()) continue;
    // A key new to `dst` starts as a null slot, which is no map, so it takes the value whole. A
    // scalar over a section, or a section over a scalar, replaces it too.
    base::Value& slot = dst[key];
    if (value.map() != nullptr && slot.map() != nullptr) {
      MergeInto(*slot.map(), *value.map());
    } else {
      slot = value;
    }
  }
}

base::Value Normalize(const base::Value& v);

// Lower-case keys, dotted keys as paths, null members dropped (a null means
// "not given" and must not hide a lower source).
Map NormalizeMap(const Map& m) {
  Map out;
  for (const auto& [key, value] : m) {
    if (value.is_null()) continue;
    Path path = SplitKey(key);
    if (path.empty()) continue;
    base::Value normal = Normalize(value);
    // A section is merged, not set, because several keys may reach the same one: "a.b: 1" beside
    // "a: {c: 2}" must give a = {b: 1, c: 2}, whichever is visited first.
    if (normal.map() != nullptr) {
      Map wrapped;
      SetPath(wrapped, path, std::move(normal));
      MergeInto(out, wrapped);
    } else {
      SetPath(out, path, std::move(normal));
    }
  }
  return out;
}

base::Value Normalize(const base::Value& v) {
  if (const Map* m = v.map()) return NormalizeMap(*m);
  if (const base::Value::List* l = v.list()) {
    base::Value::List out;
    out.reserve(l->size());
    // Null list items stay, unlike null map members, so the positions of the others do not shift.
    // Maps inside lists get lower-case keys as well.
    for (const base::Value& item : *l) out.push_back(Normalize(item));
    return out;
  }
  return v;
}

// Collects dotted paths of everything that is neither a section nor null. A list counts as one
// leaf; its items get no keys.
void LeafKeys(const Map& m, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& [key, value] : m) {
    std::string full = prefix.empty() ? key : prefix + "." + key;
    if (const Map* sub = value.map()) {
      LeafKeys(*sub, full, out);  // an empty section has no keys
    } else if (!value.is_null()) {
      out.insert(std::move(full));
    }
  }
}

// ---- YAML ----------------------------------------------------------------

bool AllOf(std::string_view s, bool (*pred)(char)) {
  // Refusing empty text keeps a lone "-" or "+" from being read as a number once its sign is
  // removed.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOct(char c) { return c >= '0' && c <= '7'; }

std::optional<base::Value> ResolveInt(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The length test leaves "0x" without digits to the decimal check, which refuses it. A leading
  // zero alone does not mean octal: "010" is 10, "0o10" is 8.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
    if (!AllOf(digits, IsHex)) return std::nullopt;
  } else if (digits.size() > 2 && digits[0] == '0' && digits[1] == 'o') {
    base = 8;
    digits.remove_prefix(2);
    if (!AllOf(digits, IsOct)) return std::nullopt;
  } else if (!AllOf(digits, IsDec)) {
    return std::nullopt;
  }
  // strtoull signals overflow through errno but does not clear it on success, so an old ERANGE
  // would be taken for a new one.
  errno = 0;
  std::string text(digits);
  unsigned long long u = std::strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE) {
    // Too large for 64 bits: keep it as a number all the same.
    return base::Value(std::strtod(std::string(s).c_str(), nullptr));
  }
  if (!neg) {
    // Signed is preferred; the unsigned form is used only above its range, so 9223372036854775807
    // is int64 and 9223372036854775808 is uint64.
    if (u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
      return base::Value(static_cast<int64_t>(u));
    }
    return base::Value(static_cast<uint64_t>(u));
  }
  // The negative range reaches one further than the positive. Negating in unsigned arithmetic
  // wraps without overflow, so -9223372036854775808 comes out exact; anything lower becomes a
  // double.
  if (u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1ull) {
    return base::Value(static_cast<int64_t>(0 - static_cast<uint64_t>(u)));
  }
  return base::Value(-static_cast<double>(u));
}

std::optional<base::Value> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return base::Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Compared with the sign still on, so "-.nan" remains text while "-.inf" is a number.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return base::Value(std::numeric_limits<double>::quiet_NaN());
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit before the exponent.
  size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && IsDec(body[i])) ++i, ++mantissa_digits;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && IsDec(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  bool exp = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exp = true;
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t start = i;
    while (i < body.size() && IsDec(body[i])) ++i;
    if (i == start) return std::nullopt;
  }
  // The whole text must be consumed: "1.2.3" stops after "1.2" and stays text. Digits with neither
  // dot nor exponent are left to ResolveInt.
  if (i != body.size() || (!dot && !exp)) return std::nullopt;
  return base::Value(std::strtod(std::string(s).c_str(), nullptr));
}

// A plain (unquoted, untagged) scalar by the YAML core schema.
base::Value ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return base::Value();
  if (s == "true" || s == "True" || s == "TRUE") return base::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return base::Value(false);
  // Integers are tried first so that they keep their exact 64-bit value; other words, "yes" and
  // "on" included, fall through to text.
  if (auto i = ResolveInt(s)) return *i;
  if (auto f = ResolveFloat(s)) return *f;
  return base::Value(s);
}

base::Error YamlError(const YAML::Mark& mark, std::string_view problem) {
  // The parser counts lines from 0, people from 1.
  return base::Error(base::Sprintf("While parsing config: line %d: %s", mark.line + 1, problem));
}

base::Result<base::Value> FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return base::Value();
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& text = node.Scalar();
      // The parser tags a plain scalar "?". A quoted one has another tag, so "8080" in quotes
      // stays text while bare 8080 becomes a number.
      if (tag == "?") return ResolvePlain(text);
      if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
          tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        // An explicit tag does not convert freely: the text is resolved as if plain and must then
        // fit the tag, so !!int 1.5 is an error.
        base::Value v = ResolvePlain(text);
        bool fits = (tag.ends_with(":int") && (v.int64() || v.uint64())) ||
                    (tag.ends_with(":float") && v.is_number()) ||
                    (tag.ends_with(":bool") && v.boolean()) || (tag.ends_with(":null") && v.is_null());
        if (!fits) return YamlError(node.Mark(), base::Sprintf("cannot read %s as %s", config_internal::Excerpt(text), tag));
        // !!float 3 resolves to an integer first and is turned into 3.0 here.
        if (tag.ends_with(":float") && !v.float64()) return base::Value(v.AsDouble());
        return v;
      }
      return base::Value(text);  // quoted, block, !!str or an application tag: text
    }
    case YAML::NodeType::Sequence: {
      base::Value::List items;
      for (const YAML::Node& item : node) {
        ASSIGN_OR_RETURN(base::Value v, FromYaml(item));
        items.push_back(std::move(v));
      }
      return items;
    }
    case YAML::NodeType::Map: {
      Map explicit_members;
      std::vector<Map> merged;  // "<<" sources, earlier ones first
      for (const auto& member : node) {
        const YAML::Node& key = member.first;
        if (key.Type() != YAML::NodeType::Scalar) {
          return YamlError(key.Mark(), "a key must be a scalar");
        }
        ASSIGN_OR_RETURN(base::Value value, FromYaml(member.second));
        // Only a plain << merges; a quoted "<<" is an ordinary key.
        if (key.Scalar() == "<<" && key.Tag() == "?") {
          std::vector<const base::Value*> sources;
          if (value.map() != nullptr) {
            sources.push_back(&value);
          } else if (const auto* list = value.list()) {
            for (const auto& item : *list) sources.push_back(&item);
          }
          for (const base::Value* source : sources) {
            if (source->map() == nullptr) return YamlError(key.Mark(), "a merge key takes maps only");
            merged.push_back(*source->map());
          }
          continue;
        }
        explicit_members[key.Scalar()] = std::move(value);
      }
      Map out;
      // Walking backwards lets earlier sources overwrite later ones: with <<: [A, B] and x in
      // both, A's x remains. The map's own members go in last and win wherever << stands. A member
      // is replaced whole, not merged deeper.
      for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
        for (auto& [k, v] : *it) out[k] = v;
      }
      for (auto& [k, v] : explicit_members) out[k] = std::move(v);
      return out;
    }
  }
  return base::Value();
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

base::Result<std::string> FindConfigFile(const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  // Follows symbolic links, so a link to a file counts; a path whose status cannot be read is
  // passed over.
  auto usable = [](const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
  };
  for (std::string_view ext : kConfigExtensions) {
    fs::path candidate = fs::path(dir) / (name + "." + std::string(ext));
    if (usable(candidate)) return candidate.string();
  }
  fs::path bare = fs::path(dir) / name;
  if (usable(bare)) return bare.string();
  return base::Error(base::Sprintf("Config File %q Not Found in %q", name, std::vector<std::string>{dir}));
}

Store::Store(EnvLookup env) : env_(std::move(env)) {}

void Store::SetDefault(std::string_view key, base::Value value) {
  Path path = SplitKey(key);
  if (path.empty()) return;
  std::unique_lock lock(mu_);
  // A null default gives no value but still makes the key known, just as Declare does.
  if (value.is_null()) {
    declared_.insert(JoinKey(path));
    return;
  }
  // Replaces what earlier defaults held at this path: a map given for "a" drops a default set
  // before for "a.b", while the reverse order keeps both.
  SetPath(defaults_, path, Normalize(value));
}

void Store::Declare(std::string_view key) {
  Path path = SplitKey(key);
  if (path.empty()) return;
  std::unique_lock lock(mu_);
  declared_.insert(JoinKey(path));
}

base::Status Store::BindFlag(std::string_view key, std::string default_value, std::optional<std::string> given) {
  Path path = SplitKey(key);
  if (path.empty()) return base::Error(base::Sprintf("flag key %q names no setting", key));
  std::unique_lock lock(mu_);
  // Binding the same key again, in any letter case, replaces the earlier flag.
  flags_[JoinKey(path)] = Flag{std::move(default_value), std::move(given)};
  return base::Ok();
}

base::Status Store::ReadConfigFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Error(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string text;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  bool failed = std::ferror(f) != 0;
  // Saved at once because fclose may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) return base::Error(base::Sprintf("read %s: %s", path, std::strerror(err)));
  return ReadConfig(text);
}

base::Status Store::ReadConfig(std::string_view yaml) {
  base::Result<base::Value> parsed = base::Value();
  // The conversion is inside the try as well, since walking the nodes can throw like the parse
  // itself.
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    parsed = FromYaml(root);
    if (parsed.ok() && !parsed->is_null() && parsed->map() == nullptr) {
      return YamlError(root.Mark(), base::Sprintf("the document is %s, not a map of settings",
                                                  parsed->list() ? "a list" : "a scalar"));
    }
  } catch (const YAML::Exception& e) {
    return base::Error(std::string("While parsing config: ") + e.what());
  }
  if (!parsed.ok()) return parsed.error();
  // An empty document is valid and yields an empty layer. The layer is built before locking and
  // swapped in only on success, so a failed read leaves the previous settings in force.
  Map layer = parsed->map() ? NormalizeMap(*parsed->map()) : Map{};
  std::unique_lock lock(mu_);
  config_ = std::move(layer);
  return base::Ok();
}

void Store::Merge(const base::Value::Map& values) {
  Map normal = NormalizeMap(values);
  std::unique_lock lock(mu_);
  MergeInto(config_, normal);
}

std::optional<std::string> Store::EnvFor(const std::string& key) const {
  std::string name;
  name.reserve(key.size());
  for (char c : key) name += Upper(c);
  // Runs while the caller holds mu_, so a lookup function must not call back into the store.
  std::optional<std::string> v = env_(name);
  // A variable set to empty text counts as not set and does not hide lower sources.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The caller must hold mu_; this takes no lock itself because locking a shared mutex twice in one
// thread is undefined. Layers go in from lowest to highest priority, each overwriting the one
// before.
base::Value::Map Store::SettingsLocked() const {
  Map tree;
  for (const auto& [key, flag] : flags_) SetPath(tree, SplitKey(key), flag.default_value);
  MergeInto(tree, defaults_);
  MergeInto(tree, config_);

  std::set<std::string> known;
  LeafKeys(tree, "", known);
  known.insert(declared_.begin(), declared_.end());
  // Flag keys are added apart from the leaves because a higher layer may have replaced their
  // section: with a flag "a.b" and a file saying a: 5, the tree has only the leaf "a".
  for (const auto& [key, flag] : flags_) known.insert(key);
  for (const std::string& key : known) {
    // Keys come in sorted order, so if both "a" and "a.b" have variables, "a" is set first and
    // then turned into a section for "a.b".
    if (auto env = EnvFor(key)) SetPath(tree, SplitKey(key), std::move(*env));
  }

  for (const auto& [key, flag] : flags_) {
    if (flag.given) SetPath(tree, SplitKey(key), *flag.given);
  }
  return tree;
}

std::optional<base::Value> Store::Get(std::string_view key) const {
  Path path = SplitKey(key);
  std::shared_lock lock(mu_);
  if (path.empty()) return base::Value(SettingsLocked());
  std::string joined = JoinKey(path);
  // Tests whether the flag was given, not whether it has text: an empty value on the command line
  // still wins, unlike an empty variable.
  if (auto it = flags_.find(joined); it != flags_.end() && it->second.given) {
    return base::Value(*it->second.given);
  }
  // Asked before the tree and without checking that the key is known. A variable named like a
  // section therefore returns its text in place of the section.
  if (auto env = EnvFor(joined)) return base::Value(std::move(*env));
  Map tree = SettingsLocked();
  const base::Value* v = Lookup(tree, path);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // `v` points into the local tree, so the result is made from it before the tree goes away.
  return *v;
}

bool Store::GetBool(std::string_view key) const {
  std::optional<base::Value> v = Get(key);
  if (!v) return false;
  if (const bool* b = v->boolean()) return *b;
  // Flags and variables arrive as text, so this branch serves them; text that is no boolean
  // spelling reads as false.
  if (const std::string* s = v->string()) return ParseBoolText(*s).value_or(false);
  return false;
}

base::Value::Map Store::AllSettings() const {
  std::shared_lock lock(mu_);
  return SettingsLocked();
}

std::vector<std::string> Store::AllKeys() const {
  std::set<std::string> keys;
  // AllSettings does the locking, so this must not be called with mu_ held. The set gives the
  // sorted order.
  LeafKeys(AllSettings(), "", keys);
  return {keys.begin(), keys.end()};
}

Store& ProcessStore() {
  // The language guarantees that this is constructed once, even when several threads make the
  // first call together.
  static Store store;
  return store;
}

}  // namespace trel::config
