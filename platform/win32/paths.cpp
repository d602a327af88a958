// Path resolution for the ring-3 file API: a Win32 name becomes a drive
// and the parsed path that the IFS manager hands the file system, resolved
// against the process's current directory.

#include <cstring>
#include <mutex>

#include "platform/ifs/parsed_path.h"
#include "platform/machine_config.h"
#include "platform/thread_safety.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32_errors.h"

namespace vaultix::win32 {
namespace {

struct CurrentDirectoryState {
  Mutex mutex;
  std::string full GUARDED_BY(mutex) = "C:\\";
};

CurrentDirectoryState& Cwd() {
  static CurrentDirectoryState* state = new CurrentDirectoryState;
  return *state;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }
bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Splits `text` at backslashes into components, resolving "." and "..";
// empty components are dropped. ".." at the root stays at the root.
void AppendComponents(const std::string& text, std::vector<std::string>& components) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\\', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (part == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!part.empty() && part != ".") {
      components.push_back(std::move(part));
    }
    start = end + 1;
  }
}

}  // namespace

uint32_t ResolvePath(const char* path, NameRules rules, ResolvedPath& out) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  size_t length = strnlen(path, platform::kMaxDosPathLength + 1);
  if (length > platform::kMaxDosPathLength) return ERROR_FILENAME_EXCED_RANGE;
  std::string text(path, length);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  if (text.empty()) return ERROR_PATH_NOT_FOUND;
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return ERROR_PATH_NOT_FOUND;

  std::string base = CurrentDirectory();  // "X:\..."
  std::string rest;
  char letter;
  if (text.size() >= 2 && text[1] == ':') {
    if (!IsLetter(text[0])) return ERROR_INVALID_NAME;
    letter = Upper(text[0]);
    rest = text.substr(2);
    // "X:name" is relative to the current directory on its own drive, to
    // the root elsewhere (one current directory per process, not per drive).
    if (Upper(base[0]) != letter) base = std::string(1, letter) + ":\\";
  } else {
    letter = Upper(base[0]);
    rest = text;
  }
  bool trailing = !rest.empty() && rest.back() == '\\';

  std::vector<std::string> components;
  if (rest.empty() || rest[0] != '\\') AppendComponents(base.substr(2), components);
  AppendComponents(rest, components);
  trailing = trailing && !components.empty();
  if (trailing && !rules.trailingSeparator) return ERROR_INVALID_NAME;

  for (size_t i = 0; i + 1 < components.size(); ++i) {
    if (HasWildcard(components[i])) return ERROR_INVALID_NAME;
  }
  out.wildcards = !components.empty() && HasWildcard(components.back());
  if (out.wildcards && !rules.wildcards) return ERROR_INVALID_NAME;

  std::string full(1, letter);
  full += ':';
  for (const std::string& c : components) {
    full += '\\';
    full += c;
  }
  if (components.empty()) full += '\\';
  if (full.size() > platform::kMaxDosPathLength) return ERROR_FILENAME_EXCED_RANGE;

  out.drive = static_cast<uint32_t>(letter - 'A' + 1);
  out.full = full;
  out.storage.assign(ifs::kMaxParsedPathBytes, 0);
  uint32_t r = ifs::BuildParsedPath(full.c_str() + 2, out.parsed(), ifs::kMaxParsedPathBytes);
  if (r == ERROR_INVALID_PARAMETER) return ERROR_INVALID_NAME;
  if (r != ERROR_SUCCESS) return ERROR_FILENAME_EXCED_RANGE;
  return ERROR_SUCCESS;
}

std::string CurrentDirectory() {
  CurrentDirectoryState& s = Cwd();
  MutexLock lock(s.mutex);
  return s.full;
}

void SetCurrentDirectoryText(const std::string& full) {
  CurrentDirectoryState& s = Cwd();
  MutexLock lock(s.mutex);
  s.full = full;
}

}  // namespace vaultix::win32
