// trelmovan-script: a workbench for parse and command scripts, without the
// platform.
//
//   trelmovan-script serve ...           serve.h
//   trelmovan-script parse ...           parse.h
//   trelmovan-script command ...         command.h
//   trelmovan-script default-script ...  default_script.h
//
// The command line is read by Args (args.h); serve, parse and command start
// from an Invocation (invocation.h) and use PrintingApp (printing_app.h) in
// place of the platform's application object.
#pragma once

namespace trel::cmd::script {

// The program: parses the command line and runs a subcommand. Returns the
// process status (2 for usage errors, unknown flags included; 1 for
// failures).
int Main(int argc, char** argv);

}  // namespace trel::cmd::script
