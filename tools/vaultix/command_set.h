// The command line's command set, read off the CLI11 application, for
// what must never disagree with it: the bash completion script and the
// list of commands whose --help the manual page carries. The build asks
// the built `vaultix` for both (`vaultix --bash-completion`, `vaultix
// --command-paths`), so a new subcommand or option is completed and
// documented without anyone listing it twice.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vaultix::cli {

// Every subcommand of `app` as the words that name it from the top
// ("store", "store init", ...), depth first in the order they were added.
std::vector<std::string> CommandPaths(const CLI::App& app);

// A bash script that defines the completion function _`program` and
// registers it with `complete -F` for `program`: it completes subcommands,
// each command's options, the choices of options and positionals that
// take one of a fixed set of words, and file names for the other text
// values.
std::string BashCompletionScript(const CLI::App& app, const std::string& program);

// The text asked for by `program --bash-completion` or `program
// --command-paths` (one path a line); nullopt for any other command line,
// which is then parsed as usual.
std::optional<std::string> CommandSetRequest(const CLI::App& app, const std::string& program, int argc,
                                             const char* const* argv);

}  // namespace vaultix::cli
