#include "platform/machine_config.h"

#include <ini.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>

#include "platform/fsd/errors.h"
#include "platform/processor.h"
#include "platform/thread_safety.h"
#include "platform/win32_errors.h"

namespace vaultix::platform {
namespace {

// inih's line buffer. Debian's build reads lines into a 200-byte stack
// buffer, which would silently cut long host paths and registry values, and
// its growing heap buffer overruns (it reads past the end of a grown line).
// Its limits are process-wide settings, so they are set once, before the
// first parse: a fixed heap buffer of this size. The line reader below never
// hands inih more than the buffer holds.
constexpr int kInihLineBuffer = 8192;
static_assert(kMaxMachineIniLine + 2 <= static_cast<size_t>(kInihLineBuffer),
              "a line, its newline and its zero must fit inih's buffer");

// Run calls this before each parse. Concurrent callers wait for the first one and then skip the
// writes, so these globals do not change under a running parse.
void ConfigureInihOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ini_use_stack = false;
    ini_allow_realloc = false;
    ini_initial_alloc = kInihLineBuffer;
    ini_max_line = kInihLineBuffer;
  });
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// ASCII only and independent of the locale; bytes from 0x80 up come back unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The result points into the caller's text, which must outlive it. Text of blanks alone gives an
// empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters. A tab is allowed because it serves as whitespace.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// True when a whitespace character is followed by ';': inih ends the text
// there as an inline comment.
bool HasInlineComment(std::string_view s) {
  // Starts at 1 because each ';' is judged by the character before it: "a;b" passes, "a ;b" does
  // not. A ';' in first place is tested separately by NameProblem and ValueProblem.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ';' && IsSpace(s[i - 1])) return true;
  }
  return false;
}

// Why a name cannot be written as the left side of an entry, or nullptr.
const char* NameProblem(std::string_view n) {
  // Must come first, since front() and back() below need a non-empty name.
  if (n.empty()) return "an entry needs a name";
  if (HasControl(n)) return "contains a control character";
  if (n.find_first_of("=:") != std::string_view::npos) return "a name cannot contain '=' or ':'";
  if (n.front() == ';' || n.front() == '#' || n.front() == '[') return "a name cannot start with ';', '#' or '['";
  if (IsSpace(n.front()) || IsSpace(n.back())) return "a name cannot begin or end with whitespace";
  if (HasInlineComment(n)) return "a name cannot contain whitespace followed by ';'";
  return nullptr;
}

// Why a value cannot be written as the right side of an entry, or nullptr.
const char* ValueProblem(std::string_view v) {
  if (HasControl(v)) return "contains a control character";
  // An empty value is allowed, and front() and back() below must not see one.
  if (v.empty()) return nullptr;
  if (IsSpace(v.front()) || IsSpace(v.back())) return "a value cannot begin or end with whitespace";
  if (v.front() == ';') return "a value cannot start with ';'";
  if (HasInlineComment(v)) return "a value cannot contain whitespace followed by ';'";
  return nullptr;
}

// Why a section header's argument cannot be written, or nullptr.
const char* HeaderArgProblem(std::string_view a) {
  if (a.empty()) return "the section needs a name";
  if (a.size() > kMaxMachineIniText) return "the section name is too long";
  if (HasControl(a)) return "contains a control character";
  if (a.find(']') != std::string_view::npos) return "a section name cannot contain ']'";
  if (IsSpace(a.front()) || IsSpace(a.back())) return "a section name cannot begin or end with whitespace";
  return nullptr;
}

// Why a key path below HKLM is unusable, or nullptr. "" is HKLM itself.
const char* KeyPathProblem(std::string_view path) {
  if (path.empty()) return nullptr;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    // An empty name shows in two ways. In "A\\B" the second search finds a backslash right at
    // start, and a leading backslash does the same at 0. In "A\B\" start ends up at the path's
    // size, with nothing after the last backslash.
    if (end == start || start == path.size()) return "a registry key path has an empty key name";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (HasControl(path)) return "contains a control character";
  if (path.find(']') != std::string_view::npos) return "a registry key path cannot contain ']'";
  if (IsSpace(path.front()) || IsSpace(path.back())) return "a registry key path cannot begin or end with whitespace";
  // The 5 is the length of "HKLM\", which FormatMachineIni puts before the path, so the limit
  // applies to the whole header argument.
  if (path.size() + 5 > kMaxMachineIniText) return "the registry key path is too long";
  return nullptr;
}

// Why a string is not a full DOS path X:\..., or nullptr.
const char* DosPathProblem(std::string_view p) {
  bool letter = !p.empty() && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  // The size is tested first so that p[1] and p[2] exist.
  if (p.size() < 3 || !letter || p[1] != ':' || p[2] != '\\') return "is not a full DOS path (X:\\...)";
  if (p.size() > kMaxDosPathLength) return "is longer than 259 characters";
  return nullptr;
}

// Takes decimal, or hexadecimal after 0x, and leaves *out alone on failure. "0x40A" gives 1034. A
// bare "0x" is too short for the prefix test, so it is read as decimal and refused at the 'x'.
bool ParseU32(std::string_view s, uint32_t* out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return false;
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first character that does not fit, so "10h" is caught by the pointer
  // test. A value above 32 bits comes back as an error, and signs and leading blanks are not
  // accepted for an unsigned number.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// A host path, made absolute against `folder` when relative, in lexically
// normal form without a trailing separator.
std::string NormalHostPath(const std::filesystem::path& p) {
  // Works on the text alone: nothing is looked up on disk and links are not followed. Callers do
  // the joining to the folder first. "/m/c/../d/" becomes "/m/d/" and then "/m/d", while the size
  // test keeps the root "/" whole.
  std::string s = p.lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q += '\'';
  q.append(s.data(), s.size());
  q += '\'';
  return q;
}

// The code_page setting's canonical spelling, or nullptr for a value that
// names no code page a machine can have.
const char* KnownCodePage(std::string_view value) {
  if (MachineNamesEqual(value, kCodePageUtf8)) return kCodePageUtf8;
  if (value == kCodePage437) return kCodePage437;
  return nullptr;
}

// None holds until the first header; an entry met before that is an error.
enum class SectionKind { None, Machine, Drives, Registry, SystemIni };

// One parse. The line reader hands inih one line at a time and keeps the
// line number and the current section itself: inih's build here reports no
// line numbers to its handler and cuts section names at 49 characters, so
// section headers never reach inih (it gets an empty line in their place)
// and inih parses only entries and comments. inih calls the handler for a
// line before it asks for the next one, so the reader's state is the
// handler's line.
class Parser {
 public:
  // Only a view of the text is kept, so the text must outlive Run. The folder is expected to be
  // absolute already, or empty when there is none.
  Parser(std::string_view text, std::string folder, std::string_view source)
      : text_(text), folder_(std::move(folder)), source_(source) {
    config_.folder = folder_;
  }

  uint32_t Run(MachineConfig* config, MachineConfigFailure* error) {
    ConfigureInihOnce();
    int r = ini_parse_stream(&Parser::ReadLine, this, &Parser::OnEntry, this);
    if (r == -2) Fail(0, ERROR_NOT_ENOUGH_MEMORY, "out of memory");
    // inih's result is the first line it refused (bad syntax, or an entry
    // the handler refused); ours is the first line we refused.
    if (r > 0 && (!failed_ || static_cast<uint32_t>(r) < errorLine_)) {
      failed_ = true;
      errorCode_ = ERROR_INVALID_PARAMETER;
      errorLine_ = static_cast<uint32_t>(r);
      errorWhat_ = "expected 'name = value', a [section] header or a comment";
    }
    if (failed_) {
      if (error != nullptr) {
        error->code = errorCode_;
        error->file = source_;
        error->line = errorLine_;
        error->text =
            source_ + (errorLine_ != 0 ? ":" + std::to_string(errorLine_) : std::string()) + ": " + errorWhat_;
      }
      return errorCode_;
    }
    *config = std::move(config_);
    return ERROR_SUCCESS;
  }

 private:
  void Fail(uint32_t line, uint32_t code, std::string what) {
    // The first error wins; later calls change nothing.
    if (failed_) return;
    failed_ = true;
    errorLine_ = line;
    errorCode_ = code;
    errorWhat_ = std::move(what);
  }

  static char* ReadLine(char* buffer, int size, void* stream) {
    auto* p = static_cast<Parser*>(stream);
    // inih is C code, so an exception must not pass through it. Running out of memory is recorded
    // as an error and ends the parse instead.
    try {
      return p->NextLine(buffer, size);
    } catch (const std::bad_alloc&) {
      p->Fail(p->line_, ERROR_NOT_ENOUGH_MEMORY, "out of memory");
      return nullptr;
    }
  }

  static int OnEntry(void* user, const char* /*section*/, const char* name, const char* value) {
    auto* p = static_cast<Parser*>(user);
    try {
      p->Entry(name, value != nullptr ? value : "");
    } catch (const std::bad_alloc&) {
      p->Fail(p->line_, ERROR_NOT_ENOUGH_MEMORY, "out of memory");
    }
    // Answering 0 makes inih note this line as refused. The parse itself ends at the next
    // NextLine, which sees failed_.
    return p->failed_ ? 0 : 1;
  }

  // The next line for inih, or nullptr to end the parse (end of text, or
  // after our first error: nothing later can change the result).
  char* NextLine(char* buffer, int size) {
    if (failed_ || pos_ >= text_.size()) return nullptr;
    size_t end = text_.find('\n', pos_);
    // A last line without a newline still counts: in "a=1\nb=2" the first line ends at 3 and the
    // next starts at 4, then the search fails and the end becomes the size, 7. A final newline
    // adds no extra empty line.
    size_t next = end == std::string_view::npos ? text_.size() : end + 1;
    if (end == std::string_view::npos) end = text_.size();
    std::string_view raw = text_.substr(pos_, end - pos_);
    pos_ = next;
    ++line_;
    // Must happen before the control character test, which would refuse every line of a file with
    // CRLF endings. A carriage return elsewhere in a line is still refused.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Drops a UTF-8 byte order mark, which would otherwise hide a '[' at the start of the first
    // line.
    if (line_ == 1 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    if (raw.size() > kMaxMachineIniLine) {
      Fail(line_, ERROR_INVALID_PARAMETER, "line is longer than " + std::to_string(kMaxMachineIniLine) + " characters");
      return nullptr;
    }
    // This also refuses zero bytes, at which inih would take the line to end.
    if (HasControl(raw)) {
      Fail(line_, ERROR_INVALID_PARAMETER, "line contains a control character");
      return nullptr;
    }
    // Leading whitespace is dropped so that inih never takes an indented
    // line for the continuation of the previous value.
    while (!raw.empty() && IsSpace(raw.front())) raw.remove_prefix(1);
    if (!raw.empty() && raw.front() == '[') {
      Header(raw);
      if (failed_) return nullptr;
      // Handing over an empty line, rather than skipping on to the next, keeps inih's line count
      // equal to line_; Run compares the two.
      raw = {};
    }
    if (raw.size() + 2 > static_cast<size_t>(size)) {  // only if someone shrank inih's buffer
      Fail(line_, ERROR_INVALID_PARAMETER, "line is too long for the INI parser");
      return nullptr;
    }
    // After a header raw is a view with a null pointer, which memcpy must not be given even for a
    // length of 0.
    if (!raw.empty()) std::memcpy(buffer, raw.data(), raw.size());
    buffer[raw.size()] = '\n';
    buffer[raw.size() + 1] = '\0';
    return buffer;
  }

  // Reports against the current line. It returns void, so the void functions below can report and
  // leave in one statement.
  void Error(std::string what) { Fail(line_, ERROR_INVALID_PARAMETER, std::move(what)); }

  void Header(std::string_view raw) {
    // The first ']' closes the header, so a name cannot hold one. "[registry HKLM\A] ; note" gives
    // the kind "registry" and the argument "HKLM\A".
    size_t close = raw.find(']');
    if (close == std::string_view::npos) return Error("section header has no closing ']'");
    std::string_view after = Trim(raw.substr(close + 1));
    if (!after.empty() && after.front() != ';' && after.front() != '#') {
      return Error("unexpected text after the section header");
    }
    std::string_view inner = Trim(raw.substr(1, close - 1));
    // The kind ends at the first blank and the rest is one argument, so "[system.ini My Section]"
    // names the section "My Section".
    size_t space = 0;
    while (space < inner.size() && !IsSpace(inner[space])) ++space;
    std::string_view kind = inner.substr(0, space);
    std::string_view arg = Trim(inner.substr(space));
    if (kind.empty()) return Error("empty section header");

    if (MachineNamesEqual(kind, "machine") || MachineNamesEqual(kind, "drives")) {
      if (!arg.empty()) return Error("[" + std::string(kind) + "] takes no argument");
      kind_ = MachineNamesEqual(kind, "machine") ? SectionKind::Machine : SectionKind::Drives;
    } else if (MachineNamesEqual(kind, "registry")) {
      RegistryHeader(arg);
    } else if (MachineNamesEqual(kind, "system.ini")) {
      if (const char* problem = HeaderArgProblem(arg)) return Error("[system.ini]: " + std::string(problem));
      // The list's size stands for "not found" and becomes the new element's index after the push.
      // A header that repeats an earlier name selects the existing section, and its entries are
      // appended there.
      index_ = config_.systemIni.size();
      for (size_t i = 0; i < config_.systemIni.size(); ++i) {
        if (MachineNamesEqual(config_.systemIni[i].name, arg)) index_ = i;
      }
      if (index_ == config_.systemIni.size()) config_.systemIni.push_back({std::string(arg), {}});
      kind_ = SectionKind::SystemIni;
    } else {
      Error("unknown section kind " + Quoted(kind) + " (expected machine, drives, registry or system.ini)");
    }
  }

  void RegistryHeader(std::string_view arg) {
    // "HKLM" alone has no backslash, so the whole argument is the root and the path stays empty,
    // which selects HKLM itself.
    size_t slash = arg.find('\\');
    std::string_view root = arg.substr(0, slash);
    if (!MachineNamesEqual(root, "HKLM") && !MachineNamesEqual(root, "HKEY_LOCAL_MACHINE")) {
      return Error("registry key " + Quoted(arg) + " does not start with HKLM");
    }
    std::string_view path = slash == std::string_view::npos ? std::string_view() : arg.substr(slash + 1);
    // Caught here because KeyPathProblem takes an empty path as HKLM and would let "HKLM\"
    // through.
    if (slash != std::string_view::npos && path.empty()) return Error("a registry key path has an empty key name");
    if (const char* problem = KeyPathProblem(path)) return Error(std::string(problem));
    index_ = config_.registry.size();
    for (size_t i = 0; i < config_.registry.size(); ++i) {
      if (MachineNamesEqual(config_.registry[i].path, path)) index_ = i;
    }
    if (index_ == config_.registry.size()) config_.registry.push_back({std::string(path), {}});
    kind_ = SectionKind::Registry;
  }

  void Entry(std::string_view name, std::string_view value) {
    if (name.empty()) return Error("an entry needs a name");
    // Name and value share one limit, the same that ValidateMachineConfig applies.
    if (name.size() + value.size() > kMaxMachineIniText) {
      return Error("entry is longer than " + std::to_string(kMaxMachineIniText) + " characters");
    }
    switch (kind_) {
      case SectionKind::None:
        return Error("entry " + Quoted(name) + " is outside any section");
      case SectionKind::Machine:
        return MachineEntry(name, value);
      case SectionKind::Drives:
        return DriveEntry(name, value);
      case SectionKind::Registry: {
        RegistryKey& key = config_.registry[index_];
        for (const RegistryValue& v : key.values) {
          // The whole key is searched, so a value set under an earlier header of the same key
          // counts as a duplicate too.
          if (MachineNamesEqual(v.name, name)) return Error("registry value " + Quoted(name) + " is set twice");
        }
        key.values.push_back({std::string(name), std::string(value)});
        return;
      }
      case SectionKind::SystemIni:
        // Repeated names are kept, in file order: [386Enh] may hold several "device" entries and
        // each one matters.
        config_.systemIni[index_].entries.push_back({std::string(name), std::string(value)});
        return;
    }
  }

  void MachineEntry(std::string_view name, std::string_view value) {
    if (MachineNamesEqual(name, "vmm_version")) {
      if (config_.vmmVersion) return Error("vmm_version is set twice");
      uint32_t v = 0;
      if (!ParseU32(value, &v)) return Error("vmm_version: " + Quoted(value) + " is not a 32-bit number");
      config_.vmmVersion = v;
    } else if (MachineNamesEqual(name, "exec_path")) {
      if (!config_.execPath.empty()) return Error("exec_path is set twice");
      if (const char* problem = DosPathProblem(value)) return Error("exec_path " + Quoted(value) + " " + problem);
      config_.execPath = value;
    } else if (MachineNamesEqual(name, "load")) {
      if (const char* problem = DosPathProblem(value)) return Error("load " + Quoted(value) + " " + problem);
      config_.startModules.emplace_back(value);
    } else if (MachineNamesEqual(name, "code_page")) {
      if (!config_.codePage.empty()) return Error("code_page is set twice");
      const char* known = KnownCodePage(value);
      if (known == nullptr)
        return Error("code_page " + Quoted(value) + " is not a code page this machine has (UTF-8 or 437)");
      config_.codePage = known;
    } else {
      Error("unknown setting " + Quoted(name) + " in [machine] (expected vmm_version, exec_path, load or code_page)");
    }
  }

  void DriveEntry(std::string_view name, std::string_view value) {
    // 'c' and 'C' both become 'C'. Any other single character lands outside A-Z, '1' becoming 17
    // for example, and a longer name gives 0, so one range test refuses them all.
    char letter = name.size() == 1 ? static_cast<char>(AsciiLower(name[0]) - 'a' + 'A') : 0;
    if (letter < 'A' || letter > 'Z') return Error("drive " + Quoted(name) + " is not a letter A-Z");
    if (FindDrive(config_, letter) != nullptr) return Error(std::string("drive ") + letter + ": is mapped twice");
    if (value.empty()) return Error(std::string("drive ") + letter + ": needs a host directory");
    std::filesystem::path dir(value);
    if (dir.is_relative()) {
      if (folder_.empty()) {
        return Error(std::string("drive ") + letter + ": relative host directory " + Quoted(value) +
                     " needs a machine folder");
      }
      // With the folder "/m", the value "drives/c" becomes "/m/drives/c".
      dir = std::filesystem::path(folder_) / dir;
    }
    std::string hostDir = NormalHostPath(dir);
    // Checked after the joining, because the folder did not come through the parser and may hold
    // text that an entry cannot carry, such as a blank followed by ';'.
    if (const char* problem = ValueProblem(hostDir)) {
      return Error(std::string("drive ") + letter + ": host directory " + Quoted(hostDir) + ": " + problem);
    }
    config_.drives.push_back({letter, std::move(hostDir)});
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t line_ = 0;  // the line last handed to inih
  std::string folder_;
  std::string source_;
  MachineConfig config_;
  SectionKind kind_ = SectionKind::None;
  size_t index_ = 0;  // the current registry key or SYSTEM.INI section
  bool failed_ = false;
  uint32_t errorCode_ = 0;
  uint32_t errorLine_ = 0;
  std::string errorWhat_;
};

uint32_t Report(MachineConfigFailure* error, uint32_t code, std::string_view file, std::string what) {
  if (error != nullptr) {
    error->code = code;
    error->file = file;
    error->line = 0;
    error->text = std::string(file) + ": " + what;
  }
  return code;
}

struct ConfigStore {
  Mutex mutex;  // serialises installs; readers only load `current`
  std::vector<std::unique_ptr<const MachineConfig>> installed GUARDED_BY(mutex);  // never shrinks
  std::atomic<const MachineConfig*> current{nullptr};
};

ConfigStore& Store() {
  static ConfigStore* store = new ConfigStore;  // never destroyed: services may run during exit
  return *store;
}

}  // namespace

// Ignores case for ASCII letters only; other bytes must match exactly.
bool MachineNamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

const DriveMapping* FindDrive(const MachineConfig& config, char letter) {
  // Only the argument is folded; stored letters must be upper case, as the parser and
  // ValidateMachineConfig require.
  char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  for (const DriveMapping& d : config.drives) {
    if (d.letter == upper) return &d;
  }
  return nullptr;
}

bool RegistryKeyExists(const MachineConfig& config, std::string_view path) {
  if (path.empty()) return true;
  for (const RegistryKey& key : config.registry) {
    std::string_view k = key.path;
    if (k.size() < path.size()) continue;
    // The match must end at a whole key name. For the path "A\B", a listed "A\B\C" proves that the
    // key exists, since a deeper key implies its parents, while "A\BC" has 'C' at that place and
    // is passed over.
    if (k.size() > path.size() && k[path.size()] != '\\') continue;
    if (MachineNamesEqual(k.substr(0, path.size()), path)) return true;
  }
  return false;
}

// The answer points into `config` and is good only while that is neither changed nor destroyed.
const RegistryValue* FindRegistryValue(const MachineConfig& config, std::string_view path, std::string_view name) {
  for (const RegistryKey& key : config.registry) {
    if (!MachineNamesEqual(key.path, path)) continue;
    for (const RegistryValue& v : key.values) {
      if (MachineNamesEqual(v.name, name)) return &v;
    }
  }
  return nullptr;
}

const ProfileSection* FindProfileSection(const MachineConfig& config, std::string_view name) {
  for (const ProfileSection& s : config.systemIni) {
    if (MachineNamesEqual(s.name, name)) return &s;
  }
  return nullptr;
}

uint32_t ParseMachineConfig(std::string_view text, std::string_view folder, std::string_view sourceName,
                            MachineConfig* config, MachineConfigFailure* error) {
  try {
    std::string absolute;
    if (!folder.empty()) {
      std::error_code ec;
      std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(folder), ec);
      if (ec) {
        return Report(error, ERROR_PATH_NOT_FOUND, sourceName,
                      "cannot make the machine folder " + Quoted(folder) + " absolute: " + ec.message());
      }
      absolute = NormalHostPath(dir);
    }
    Parser parser(text, std::move(absolute), sourceName);
    return parser.Run(config, error);
  } catch (const std::bad_alloc&) {
    return Report(error, ERROR_NOT_ENOUGH_MEMORY, sourceName, "out of memory");
  }
}

uint32_t LoadMachineConfigFile(const std::string& iniPath, MachineConfig* config, MachineConfigFailure* error) {
  try {
    std::string text;
    {
      ProcessorReleased released;  // host file I/O
      std::FILE* f = std::fopen(iniPath.c_str(), "rb");
      if (f == nullptr) {
        int err = errno;
        return Report(error, fsd::Win32FromErrno(err), iniPath, std::string("cannot open: ") + std::strerror(err));
      }
      char chunk[16384];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
      int err = std::ferror(f) ? errno : 0;
      std::fclose(f);
      if (err != 0)
        return Report(error, fsd::Win32FromErrno(err), iniPath, std::string("cannot read: ") + std::strerror(err));
    }
    std::filesystem::path folder = std::filesystem::path(iniPath).parent_path();
    if (folder.empty()) folder = ".";
    return ParseMachineConfig(text, folder.string(), iniPath, config, error);
  } catch (const std::bad_alloc&) {
    return Report(error, ERROR_NOT_ENOUGH_MEMORY, iniPath, "out of memory");
  }
}

const char* CodePageCharset(const MachineConfig& config) {
  return config.codePage == kCodePageUtf8 ? "UTF-8" : "CP437";
}

uint32_t ValidateMachineConfig(const MachineConfig& config, MachineConfigFailure* error) {
  auto bad = [&](std::string what) {
    return Report(error, ERROR_INVALID_PARAMETER, "machine configuration", std::move(what));
  };
  auto entryTooLong = [](std::string_view name, std::string_view value) {
    return name.size() + value.size() > kMaxMachineIniText;
  };
  if (!config.execPath.empty()) {
    if (const char* problem = DosPathProblem(config.execPath))
      return bad("exec_path " + Quoted(config.execPath) + " " + problem);
    if (const char* problem = ValueProblem(config.execPath)) return bad("exec_path: " + std::string(problem));
  }
  // Only the canonical spellings, which the parser gives back unchanged.
  if (!config.codePage.empty() && config.codePage != kCodePageUtf8 && config.codePage != kCodePage437) {
    return bad("code_page " + Quoted(config.codePage) + " is not UTF-8 or 437");
  }
  for (const std::string& module : config.startModules) {
    if (const char* problem = DosPathProblem(module)) return bad("load " + Quoted(module) + " " + problem);
    if (const char* problem = ValueProblem(module)) return bad("load: " + std::string(problem));
  }
  for (size_t i = 0; i < config.drives.size(); ++i) {
    const DriveMapping& d = config.drives[i];
    if (d.letter < 'A' || d.letter > 'Z') return bad("drive letter " + std::to_string(int(d.letter)) + " is not A-Z");
    for (size_t j = 0; j < i; ++j) {
      if (config.drives[j].letter == d.letter) return bad(std::string("drive ") + d.letter + ": is mapped twice");
    }
    if (d.hostDir.empty() || d.hostDir.front() != '/') {
      return bad(std::string("drive ") + d.letter + ": host directory " + Quoted(d.hostDir) + " is not absolute");
    }
    if (const char* problem = ValueProblem(d.hostDir)) return bad(std::string("drive ") + d.letter + ": " + problem);
    if (entryTooLong("C", d.hostDir)) return bad(std::string("drive ") + d.letter + ": host directory is too long");
  }
  for (size_t i = 0; i < config.registry.size(); ++i) {
    const RegistryKey& key = config.registry[i];
    if (const char* problem = KeyPathProblem(key.path)) return bad("registry key " + Quoted(key.path) + ": " + problem);
    for (size_t j = 0; j < i; ++j) {
      if (MachineNamesEqual(config.registry[j].path, key.path))
        return bad("registry key " + Quoted(key.path) + " appears twice");
    }
    for (size_t v = 0; v < key.values.size(); ++v) {
      const RegistryValue& value = key.values[v];
      std::string where = "registry value " + Quoted(value.name) + " of " + Quoted(key.path) + ": ";
      if (const char* problem = NameProblem(value.name)) return bad(where + problem);
      if (const char* problem = ValueProblem(value.data)) return bad(where + problem);
      if (entryTooLong(value.name, value.data)) return bad(where + "too long");
      for (size_t w = 0; w < v; ++w) {
        if (MachineNamesEqual(key.values[w].name, value.name)) return bad(where + "set twice");
      }
    }
  }
  for (size_t i = 0; i < config.systemIni.size(); ++i) {
    const ProfileSection& section = config.systemIni[i];
    if (const char* problem = HeaderArgProblem(section.name))
      return bad("SYSTEM.INI section " + Quoted(section.name) + ": " + problem);
    for (size_t j = 0; j < i; ++j) {
      if (MachineNamesEqual(config.systemIni[j].name, section.name)) {
        return bad("SYSTEM.INI section " + Quoted(section.name) + " appears twice");
      }
    }
    for (const ProfileEntry& e : section.entries) {
      std::string where = "SYSTEM.INI [" + section.name + "] " + Quoted(e.key) + ": ";
      if (const char* problem = NameProblem(e.key)) return bad(where + problem);
      if (const char* problem = ValueProblem(e.value)) return bad(where + problem);
      if (entryTooLong(e.key, e.value)) return bad(where + "too long");
    }
  }
  return ERROR_SUCCESS;
}

std::string FormatMachineIni(const MachineConfig& config) {
  std::string out = "; Vaultix machine description\n";
  auto entry = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out += " = ";
    out.append(value);
    out += '\n';
  };
  if (config.vmmVersion || !config.execPath.empty() || !config.startModules.empty() || !config.codePage.empty()) {
    out += "\n[machine]\n";
    if (config.vmmVersion) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(*config.vmmVersion));
      entry("vmm_version", hex);
    }
    if (!config.execPath.empty()) entry("exec_path", config.execPath);
    for (const std::string& module : config.startModules) entry("load", module);
    if (!config.codePage.empty()) entry("code_page", config.codePage);
  }
  if (!config.drives.empty()) {
    out += "\n[drives]\n";
    for (const DriveMapping& d : config.drives) entry(std::string_view(&d.letter, 1), d.hostDir);
  }
  for (const RegistryKey& key : config.registry) {
    out += "\n[registry HKLM";
    if (!key.path.empty()) {
      out += '\\';
      out += key.path;
    }
    out += "]\n";
    for (const RegistryValue& v : key.values) entry(v.name, v.data);
  }
  for (const ProfileSection& section : config.systemIni) {
    out += "\n[system.ini " + section.name + "]\n";
    for (const ProfileEntry& e : section.entries) entry(e.key, e.value);
  }
  return out;
}

void InstallMachineConfig(MachineConfig config) {
  ConfigStore& s = Store();
  auto owned = std::make_unique<const MachineConfig>(std::move(config));
  ProcessorReleased released;  // the installers' lock is a host wait
  MutexLock lock(s.mutex);
  s.installed.push_back(std::move(owned));
  s.current.store(s.installed.back().get(), std::memory_order_release);
}

// Only withdraws the pointer. The configuration stays in `installed`, so a reader that already
// holds it can go on.
void ClearMachineConfig() { Store().current.store(nullptr, std::memory_order_release); }

// Answers nullptr before the first install and after a clear. Code that needs several consistent
// answers should call once and keep the pointer, since an install may come in between.
const MachineConfig* CurrentMachineConfig() { return Store().current.load(std::memory_order_acquire); }

}  // namespace vaultix::platform
