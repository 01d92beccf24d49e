// The configuration store: one tree of settings fed by command-line flags,
// environment variables, a YAML configuration file (plus maps merged over
// it later, such as the configuration centre's document) and built-in
// defaults.
//
// Keys are dotted paths whose letter case does not matter ("driverGrpc.host"
// and "DRIVERGRPC.Host" name the same key). One key resolves to the first
// source that has it:
//
//   1. a flag given on the command line;
//   2. a non-empty environment variable named by the key in upper case with
//      the dots kept ("DRIVERGRPC.HOST");
//   3. the configuration file, with merged maps over it;
//   4. the built-in default;
//   5. the flag's default.
//
// When the store decodes a section or the whole tree, the environment is
// consulted only for keys the store knows (a default, a declared key, a flag,
// or a key present in the file or a merged map); reading one key by name
// (Get, GetBool, Decode of a leaf) always consults it. Null values count as
// absent. Map keys are kept in lower case, so maps read from the store have
// lower-case keys.
//
//   Store store;                                   // the process environment
//   store.SetDefault("driverGrpc.port", 9224);
//   RETURN_IF_ERROR(store.ReadConfigFile("./etc/config.yaml"));
//   uint16_t port = 0;
//   RETURN_IF_ERROR(store.Decode("server.port", port));
//   EtcdSettings etcd;
//   RETURN_IF_ERROR(store.Decode("etcd", etcd));
//
// Threads: every member may be called from any thread; writers (declaring,
// reading the file, merging) are serialised with readers by an internal
// reader/writer lock. Sources are meant to be set up on the main thread at
// start-up; reads afterwards are cheap enough for start-up, not for a hot
// path (each read resolves the tree anew).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "config/decode.h"

namespace trel::config {

// Looks an environment variable up by name; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvLookup ProcessEnv();

// The file extensions tried, in order, after the base name; last the bare
// base name itself.
inline constexpr std::string_view kConfigExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini"};

// The first existing file (not a directory) among <dir>/<name>.<ext> for the
// extensions above, then <dir>/<name>. Fails with
// `Config File "config" Not Found in ["./etc/"]`.
base::Result<std::string> FindConfigFile(const std::string& dir, const std::string& name);

class Store {
 public:
  explicit Store(EnvLookup env = ProcessEnv());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sources.

  // A built-in default for `key`.
  void SetDefault(std::string_view key, base::Value value);
  // Makes `key` known without giving it a value, so that its environment
  // variable applies when the store decodes sections.
  void Declare(std::string_view key);
  // A flag bound to `key`: `given` when it was on the command line, else
  // `default_value` as the last resort. Fails for an empty key.
  base::Status BindFlag(std::string_view key, std::string default_value, std::optional<std::string> given);
  // Reads the file at `path` as YAML (whatever its extension) and makes it
  // the file layer. Errors: the open failure ("open <path>: <reason>") or
  // "While parsing config: <YAML problem>".
  base::Status ReadConfigFile(const std::string& path);
  // Same for YAML text.
  base::Status ReadConfig(std::string_view yaml);
  // Merges `values` over the file layer: maps merge member by member, any
  // other value replaces what was there. Dotted keys ("a.b") are paths.
  // Flags and the environment still come first.
  void Merge(const base::Value::Map& values);

  // Reads.

  // The value of `key` by the resolution order above: text from a flag or
  // the environment, else whatever the tree holds there (a map for a
  // section, with the environment applied to its known keys). An empty key
  // gives the whole tree.
  std::optional<base::Value> Get(std::string_view key) const;
  // True only when `key` holds the boolean true or text reading as true
  // ("true", "1", "t", ...): a section or a number is false.
  bool GetBool(std::string_view key) const;
  // All settings as one tree (lower-case keys).
  base::Value::Map AllSettings() const;
  // Every key that has a value (sections excluded), lower case, sorted.
  std::vector<std::string> AllKeys() const;

  // Decodes the value of `key` loosely into `out` (decode.h); an
  // absent key leaves `out` as it is. An empty key decodes the whole tree.
  template <class T>
  base::Status Decode(std::string_view key, T& out) const {
    std::optional<base::Value> v = Get(key);
    if (!v) return base::Ok();
    return DecodeLoose(*v, out, key);
  }

 private:
  struct Flag {
    std::string default_value;
    std::optional<std::string> given;
  };

  base::Value::Map SettingsLocked() const;
  std::optional<std::string> EnvFor(const std::string& key) const;

  mutable std::shared_mutex mu_;
  EnvLookup env_;
  base::Value::Map defaults_;
  std::set<std::string> declared_;
  std::map<std::string, Flag> flags_;
  base::Value::Map config_;
};

// How a key-by-key read words the error of a key that does not decode:
// from the key ("server.maxThreads") and the decoder's problem.
using KeyErrorWording = base::Error (*)(std::string_view key, std::string_view problem);

// Fills the fields of the record `out` (base/record.h) from the keys under
// `section`, key by key ("server" reads "server.maxBodyBytes" for the field
// named maxBodyBytes): unlike decoding the section whole, reading a key by
// name consults its environment variable even when the file does not
// mention the key. An absent key leaves its field as it is. The first key
// that does not decode ends the read with `wording(key, problem)`.
//
//   ServerSettings s;
//   RETURN_IF_ERROR(DecodeKeys(store, "server", s, [](std::string_view key, std::string_view problem) {
//     return base::Errorf("%s: %s", key, problem);
//   }));
template <base::Record T>
base::Status DecodeKeys(const Store& store, std::string_view section, T& out, KeyErrorWording wording) {
  base::Status failed = base::Ok();
  base::ForEachField<T>([&](const auto& field) {
    if (!failed.ok()) return;
    const std::string key = std::string(section) + "." + std::string(field.json);
    if (base::Status st = store.Decode(key, out.*(field.ptr)); !st.ok()) failed = wording(key, st.error().message());
  });
  return failed;
}

// The process's one store: the program entry loads the configuration into
// it, the framework decodes its settings from it and the platform API client
// merges the configuration centre's document into it. Created on first use.
Store& ProcessStore();

}  // namespace trel::config
