#include "cmd/script/workbench.h"

#include <string_view>
#include <utility>

#include "cmd/script/args.h"
#include "cmd/script/command.h"
#include "cmd/script/default_script.h"
#include "cmd/script/invocation.h"
#include "cmd/script/parse.h"
#include "cmd/script/serve.h"
#include "scriptlib/vm.h"

namespace trel::cmd::script {

int Main(int argc, char** argv) {
  if (argc < 2) return Usage("missing subcommand");
  if (std::string_view(argv[1]) == "default-script") return RunDefaultScript(argc > 2 ? argv[2] : "");
  auto args = Args::Parse(argc, argv);
  if (!args.ok()) return Usage(args.error().message());
  const std::string* instance_path = args->Value("instance");
  if (instance_path == nullptr) return Usage("--instance is required");
  auto instance = ReadFile(*instance_path);
  if (!instance.ok()) return Usage(instance.error().message());
  auto settings = ReadSettings(args->Value("config"));
  if (!settings.ok()) return Fail(settings.error().message());
  if (base::Status st = scriptlib::Init(scriptlib::DefaultPackagesDir()); !st.ok()) return Fail(st.error().message());

  const Invocation inv{.args = std::move(*args), .instance = std::move(*instance), .settings = std::move(*settings)};
  if (inv.args.command() == "serve") return RunServe(inv);
  if (inv.args.command() == "command") return RunCommand(inv);
  return RunParse(inv);
}

}  // namespace trel::cmd::script
