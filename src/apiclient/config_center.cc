// The configuration centre: a document kept in etcd, read once at start-up.
#include <yaml-cpp/yaml.h>

#include <cctype>

#include "apiclient/client.h"
#include "base/format.h"
#include "base/text.h"
#include "json/decode.h"

namespace trel::apiclient {
namespace {

// Converts the tree recursively. An empty or missing node becomes a null value, not an error.
base::Result<base::Value> FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return base::Value();
    case YAML::NodeType::Sequence: {
      base::Value::List out;
      for (const auto& item : n) {
        ASSIGN_OR_RETURN(base::Value v, FromYaml(item));
        out.push_back(std::move(v));
      }
      return base::Value(std::move(out));
    }
    case YAML::NodeType::Map: {
      base::Value::Map out;
      for (const auto& kv : n) {
        ASSIGN_OR_RETURN(base::Value v, FromYaml(kv.second));
        // A key that is itself a list or map makes as() throw, which Decode turns into an error.
        out[kv.first.as<std::string>()] = std::move(v);
      }
      return base::Value(std::move(out));
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp tags quoted scalars "!", so "8080" in quotes stays text while a bare 8080 becomes
      // a number.
      if (n.Tag() == "!") return base::Value(s);  // quoted: always text
      // Only these spellings are booleans; yes and on stay text.
      if (s == "true" || s == "True" || s == "TRUE") return base::Value(true);
      if (s == "false" || s == "False" || s == "FALSE") return base::Value(false);
      if (s == "~" || s == "null") return base::Value();
      int64_t i = 0;
      // Tried before double, which would also accept 8080 and lose its integer type. 1.5 fails
      // here and becomes a double; 1.2.3 fails both and stays text.
      if (YAML::convert<int64_t>::decode(n, i)) return base::Value(i);
      double d = 0;
      if (YAML::convert<double>::decode(n, d)) return base::Value(d);
      return base::Value(s);
    }
  }
  return base::Value();
}

std::string Extension(std::string_view key) {
  // Directories are cut off first so that their dots do not count: "/a.b/conf" has no extension,
  // "/x/Pro.JSON" gives "json".
  size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerAscii(name.substr(dot + 1));
}

base::Result<base::Value> Decode(const EtcdKeyValue& kv) {
  std::string ext = Extension(kv.key);
  if (ext == "json") return json::ParseValue(kv.value);
  if (ext == "yaml" || ext == "yml") {
    // yaml-cpp reports errors by throwing, while callers here expect a Result.
    try {
      return FromYaml(YAML::Load(kv.value));
    } catch (const std::exception& e) {
      return base::Error(e.what());
    }
  }
  // One key of another format under the prefix makes the whole load fail, because LoadConfigCenter
  // stops at the first error.
  return base::Errorf("unsupported key: %s format: %s", kv.key, ext);
}

// Maps merge member by member; anything else replaces.
void MergeInto(base::Value::Map& dst, const base::Value::Map& src) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    const auto* sm = v.map();
    // Both sides must be maps to merge: {a:{x:1,y:2}} with {a:{y:3}} gives {a:{x:1,y:3}}, but with
    // {a:5} gives {a:5}. Lists are replaced whole.
    if (it != dst.end() && sm != nullptr && it->second.map() != nullptr) {
      MergeInto(*it->second.map(), *sm);
    } else {
      dst[k] = v;
    }
  }
}

// Walks the dotted name and creates maps on the way: "App.API.type" sets type inside API inside
// App.
void SetPath(base::Value::Map& root, std::string_view dotted, std::string value) {
  base::Value::Map* cur = &root;
  while (true) {
    size_t dot = dotted.find('.');
    std::string part(dotted.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*cur)[part] = base::Value(std::move(value));
      return;
    }
    base::Value& next = (*cur)[part];
    // A plain value in the middle of the path is dropped for an empty map, so the longer path
    // wins.
    if (next.map() == nullptr) next = base::Value(base::Value::Map{});
    cur = next.map();
    dotted.remove_prefix(dot + 1);
  }
}

// Returns a pointer into root, valid only while root is unchanged, or nullptr when a part is
// missing or the path runs through a value that is not a map.
const base::Value* Lookup(const base::Value::Map& root, std::string_view dotted) {
  const base::Value::Map* cur = &root;
  while (true) {
    size_t dot = dotted.find('.');
    std::string_view part = dotted.substr(0, dot);
    const base::Value* found = nullptr;
    // An exact spelling wins; only without one does the first match that ignores case count.
    if (auto it = cur->find(part); it != cur->end()) {
      found = &it->second;
    } else {
      for (const auto& [k, v] : *cur) {
        if (base::EqualFold(k, part)) {
          found = &v;
          break;
        }
      }
    }
    if (found == nullptr) return nullptr;
    if (dot == std::string_view::npos) return found;
    cur = found->map();
    if (cur == nullptr) return nullptr;
    dotted.remove_prefix(dot + 1);
  }
}

std::string TextOf(const base::Value& v) {
  if (const auto* s = v.string()) return *s;
  return base::ToString(v);
}

// Replaces ${name} and ${name:default} in the text values of `v`; a value
// that is one whole reference takes the referenced value as it is.
base::Status Resolve(const base::Value::Map& root, base::Value& v, int depth) {
  // Depth grows with nesting and with each reference followed, so a cycle such as a = ${a} ends in
  // this error instead of endless recursion.
  if (depth > 64) return base::Error("config: references nested too deep");
  if (auto* m = v.map()) {
    for (auto& [k, item] : *m) RETURN_IF_ERROR(Resolve(root, item, depth + 1));
    return base::Ok();
  }
  if (auto* l = v.list()) {
    for (auto& item : *l) RETURN_IF_ERROR(Resolve(root, item, depth + 1));
    return base::Ok();
  }
  const std::string* s = v.string();
  if (s == nullptr || s->find("${") == std::string::npos) return base::Ok();
  std::string text = *s;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("${", pos);
    if (open == std::string::npos) {
      out += text.substr(pos);
      break;
    }
    // The first '}' closes the reference, so a default cannot contain another reference.
    size_t close = text.find('}', open + 2);
    if (close == std::string::npos) return base::Errorf("config: unclosed reference in %q", text);
    out += text.substr(pos, open - pos);
    // In "p=${port:80}" open is 2 and close is 11, so ref is the 7 characters "port:80", split
    // into name "port" and default "80".
    std::string_view ref(text.data() + open + 2, close - open - 2);
    size_t colon = ref.find(':');
    std::string_view name = ref.substr(0, colon);
    std::string def = colon == std::string_view::npos ? "" : std::string(ref.substr(colon + 1));
    const base::Value* target = Lookup(root, name);
    // With neither a target nor a default the reference becomes empty text. A default is text even
    // when it looks like a number.
    base::Value resolved = target != nullptr ? *target : base::Value(def);
    // A referenced value may itself hold references.
    RETURN_IF_ERROR(Resolve(root, resolved, depth + 1));
    // A value that is one whole reference keeps the target's type: "${port}" stays the number
    // 8080, while "x${port}" becomes the text "x8080".
    if (open == 0 && close + 1 == text.size()) {
      v = std::move(resolved);
      return base::Ok();
    }
    out += TextOf(resolved);
    pos = close + 1;
  }
  v = base::Value(std::move(out));
  return base::Ok();
}

}  // namespace

base::Result<base::Value::Map> LoadConfigCenter(EtcdClient& etcd, const std::string& key,
                                                const std::vector<std::pair<std::string, std::string>>& environ) {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
  // Reads each key that starts with `key`; where documents overlap, the later one in the answer
  // wins.
  auto range = etcd.Get(ctx, key, /*prefix=*/true);
  if (!range.ok()) return base::Errorf("加载配置中心错误, %w", range.error());

  base::Value::Map merged;
  for (const auto& kv : range->kvs) {
    auto doc = Decode(kv);
    if (!doc.ok()) return base::Errorf("加载配置中心错误, %w", doc.error());
    // An empty document adds nothing and is no error.
    if (doc->is_null()) continue;
    const auto* m = doc->map();
    if (m == nullptr) {
      return base::Errorf("配置解析错误, %w", base::Errorf("config: %s is not an object", kv.key));
    }
    MergeInto(merged, *m);
  }
  // Applied after the documents, so the environment overrides them, with values that are text.
  for (const auto& [name, value] : environ) {
    std::string_view n = name;
    // Drops one leading underscore: "_App.API.type" sets App.API.type, and a lone "_" is skipped.
    if (n.starts_with('_')) n.remove_prefix(1);
    if (n.empty()) continue;
    SetPath(merged, n, value);
  }
  // References are looked up in merged while the results go into this copy, so the outcome does
  // not depend on the order of keys and no value changes while it is being read.
  base::Value root(merged);
  for (auto& [k, v] : *root.map()) {
    base::Status s = Resolve(merged, v, 0);
    if (!s.ok()) return base::Errorf("加载配置中心错误, %w", s.error());
  }
  return std::move(*root.map());
}

}  // namespace trel::apiclient
