#include "tools/vaultix/command_set.h"

#include <cstring>
#include <sstream>

namespace vaultix::cli {
namespace {

// What a value of an option or positional completes to.
struct ValueWords {
  bool files = false;                // a path: file names
  std::vector<std::string> choices;  // one of these words (empty: none)
};

// One command's words: its subcommands, its options and their values.
struct CommandWords {
  std::string path;
  std::vector<std::string> subcommands;
  std::vector<std::string> options;  // every spelling: -h, --help, --machine, ...
  std::vector<std::pair<std::string, ValueWords>> valueOptions;
  std::vector<ValueWords> positionals;  // in order; the last one repeats when it takes several
};

// "TEXT:{dir,vol}" (an IsMember check) gives dir and vol; a TEXT without
// a fixed set is a path, as every free text value of vaultix is; numbers
// complete to nothing.
ValueWords WordsOfValue(const CLI::Option* option) {
  ValueWords words;
  std::string type = option->get_type_name();
  size_t open = type.find(":{");
  size_t close = open == std::string::npos ? std::string::npos : type.find('}', open);
  if (close != std::string::npos) {
    std::stringstream list(type.substr(open + 2, close - open - 2));
    std::string word;
    while (std::getline(list, word, ',')) {
      if (!word.empty()) words.choices.push_back(word);
    }
    return words;
  }
  words.files = type.rfind("TEXT", 0) == 0;
  return words;
}

void Collect(const CLI::App& app, const std::string& path, std::vector<CommandWords>* out) {
  CommandWords words;
  words.path = path;
  auto all = [](const CLI::App*) { return true; };
  for (const CLI::App* sub : app.get_subcommands(all)) words.subcommands.push_back(sub->get_name());
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional()) {
      words.positionals.push_back(WordsOfValue(option));
      continue;
    }
    std::vector<std::string> spellings;
    for (const std::string& s : option->get_snames()) spellings.push_back("-" + s);
    for (const std::string& l : option->get_lnames()) spellings.push_back("--" + l);
    bool takesValue = option->get_expected_max() > 0;  // a flag expects none
    for (const std::string& spelling : spellings) {
      words.options.push_back(spelling);
      if (takesValue) words.valueOptions.push_back({spelling, WordsOfValue(option)});
    }
  }
  out->push_back(words);
  for (const CLI::App* sub : app.get_subcommands(all)) {
    Collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
  }
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The words are names and choices of the command set: quoted for bash
// all the same, so that no character of theirs is taken as shell syntax.
std::string Quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ShellName(const std::string& program) {
  std::string name = "_";
  for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// A shell function `name` answering a `case` on its arguments: one line a
// key, the words after it; nothing for any other key.
std::string CaseFunction(const std::string& name, const std::string& subject,
                         const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string text = name + "() {\n  case \"" + subject + "\" in\n";
  for (const auto& [key, value] : rows) text += "    " + Quoted(key) + ") echo " + Quoted(value) + " ;;\n";
  return text + "  esac\n}\n";
}

}  // namespace

std::vector<std::string> CommandPaths(const CLI::App& app) {
  std::vector<CommandWords> commands;
  Collect(app, "", &commands);
  std::vector<std::string> paths;
  for (const CommandWords& c : commands) {
    if (!c.path.empty()) paths.push_back(c.path);
  }
  return paths;
}

std::string BashCompletionScript(const CLI::App& app, const std::string& program) {
  std::vector<CommandWords> commands;
  Collect(app, "", &commands);
  std::vector<std::pair<std::string, std::string>> subcommands, options, valueOptions, fileOptions, optionChoices,
      positionals;
  for (const CommandWords& c : commands) {
    if (!c.subcommands.empty()) subcommands.push_back({c.path, Joined(c.subcommands)});
    options.push_back({c.path, Joined(c.options)});
    std::vector<std::string> takingValues, takingFiles;
    for (const auto& [spelling, value] : c.valueOptions) {
      takingValues.push_back(spelling);
      if (value.files) takingFiles.push_back(spelling);
      if (!value.choices.empty()) optionChoices.push_back({c.path + "|" + spelling, Joined(value.choices)});
    }
    if (!takingValues.empty()) valueOptions.push_back({c.path, Joined(takingValues)});
    if (!takingFiles.empty()) fileOptions.push_back({c.path, Joined(takingFiles)});
    for (size_t i = 0; i < c.positionals.size(); ++i) {
      const ValueWords& p = c.positionals[i];
      // Past the last positional, the last one's words again (PATH...).
      std::string key = c.path + "|" + (i + 1 == c.positionals.size() ? "last" : std::to_string(i));
      positionals.push_back({key, p.files ? "@files" : Joined(p.choices)});
      if (i + 1 == c.positionals.size())
        positionals.push_back({c.path + "|" + std::to_string(i), positionals.back().second});
    }
  }
  const std::string f = ShellName(program);
  std::string script = "# bash completion for " + program + ", written by `" + program +
                       " --bash-completion` from the command's own command set.\n\n";
  script += CaseFunction(f + "_subcommands", "$1", subcommands);
  script += CaseFunction(f + "_options", "$1", options);
  script += CaseFunction(f + "_value_options", "$1", valueOptions);
  script += CaseFunction(f + "_file_options", "$1", fileOptions);
  script += CaseFunction(f + "_option_choices", "$1|$2", optionChoices);
  script += CaseFunction(f + "_positional", "$1|$2", positionals);
  std::string body = R"BASH(
# Whether the word $2 is one of the words $1.
_F_among() {
  local w
  for w in $1; do [[ $w == "$2" ]] && return 0; done
  return 1
}

_F_files() {
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$1"))
}

_F() {
  local cur="${COMP_WORDS[COMP_CWORD]}" path="" positional=0 word i value_option=""
  COMPREPLY=()
  # The command the words so far name, and how many positionals it has.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    if [[ $word == -* ]]; then
      if [[ $word != *=* ]] && _F_among "$(_F_value_options "$path")" "$word"; then
        if ((i + 1 == COMP_CWORD)); then value_option="$word"; fi
        ((i++))
      fi
      continue
    fi
    if _F_among "$(_F_subcommands "$path")" "$word"; then
      path="${path:+$path }$word"
      positional=0
    else
      ((positional++))
    fi
  done
  if [[ -n $value_option ]]; then
    local choices
    choices="$(_F_option_choices "$path" "$value_option")"
    if [[ -n $choices ]]; then
      COMPREPLY=($(compgen -W "$choices" -- "$cur"))
    elif _F_among "$(_F_file_options "$path")" "$value_option"; then
      _F_files "$cur"
    fi
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_F_options "$path")" -- "$cur"))
    return 0
  fi
  local subcommands
  subcommands="$(_F_subcommands "$path")"
  if [[ -n $subcommands ]]; then
    COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    return 0
  fi
  local words
  words="$(_F_positional "$path" "$positional")"
  [[ -z $words ]] && words="$(_F_positional "$path" last)"
  if [[ $words == @files ]]; then
    _F_files "$cur"
  elif [[ -n $words ]]; then
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  fi
  return 0
}

complete -F _F PROGRAM
)BASH";
  // The functions are named after the program: _F stands for its prefix.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body.compare(i, 2, "_F") == 0 &&
        (i + 2 == body.size() || !std::isalnum(static_cast<unsigned char>(body[i + 2])))) {
      script += f;
      ++i;
    } else if (body.compare(i, 7, "PROGRAM") == 0) {
      script += Quoted(program);
      i += 6;
    } else {
      script += body[i];
    }
  }
  return script;
}

std::optional<std::string> CommandSetRequest(const CLI::App& app, const std::string& program, int argc,
                                             const char* const* argv) {
  if (argc != 2) return std::nullopt;
  if (std::strcmp(argv[1], "--bash-completion") == 0) return BashCompletionScript(app, program);
  if (std::strcmp(argv[1], "--command-paths") == 0) {
    std::string text;
    for (const std::string& path : CommandPaths(app)) text += path + "\n";
    return text;
  }
  return std::nullopt;
}

}  // namespace vaultix::cli
