// What the end-to-end tests use to look at a folder as Linux sees it:
// a snapshot of every entry's kind, mode and bytes (to see that an
// operation on one name touched no other), the store-copy checks through
// mount paths (names that no DOS path can spell), the inverse of the
// drive's name encoding (to read store names back as host names), and
// where the file-system stress tools (fsx) are.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {

// One entry of a tree: its kind and mode bits, and its bytes (a regular
// file's content, a symbolic link's target).
struct TreeEntry {
  char kind = '?';  // 'f' file, 'd' directory, 'l' symbolic link, '?' other
  uint32_t mode = 0;
  std::string bytes;
  bool operator==(const TreeEntry& o) const { return kind == o.kind && mode == o.mode && bytes == o.bytes; }
};
using Tree = std::map<std::string, TreeEntry>;  // relative path ('/') -> entry

// Every entry below `root`, without following links; *error says what
// could not be read.
inline Tree Snapshot(const std::string& root, std::string* error = nullptr) {
  Tree tree;
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, e);
       !e && it != fs::recursive_directory_iterator(); it.increment(e)) {
    struct stat st {};
    std::string path = it->path().string();
    if (lstat(path.c_str(), &st) != 0) {
      if (error) *error += "cannot lstat " + path + "\n";
      continue;
    }
    TreeEntry entry;
    entry.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      entry.kind = 'f';
      entry.bytes = ReadHostFile(path);
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      entry.bytes = fs::read_symlink(it->path(), e).string();
      e.clear();
    }
    tree[fs::relative(it->path(), root).string()] = entry;
  }
  if (e && error) *error += "cannot walk " + root + ": " + e.message() + "\n";
  return tree;
}

// What differs between two trees, one line per path ("" when equal);
// modes are compared only when `modes` is set.
inline std::string TreeDifference(const Tree& expected, const Tree& actual, bool modes = true) {
  std::string out;
  auto show = [](const std::string& p) { return "'" + p.substr(0, 120) + (p.size() > 120 ? "...'" : "'"); };
  for (const auto& [path, e] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) {
      out += "missing " + show(path) + "\n";
    } else if (it->second.kind != e.kind) {
      out += "kind of " + show(path) + ": " + it->second.kind + " not " + e.kind + "\n";
    } else if (it->second.bytes != e.bytes) {
      out += "content of " + show(path) + " differs (" + std::to_string(it->second.bytes.size()) + " bytes, expected " +
             std::to_string(e.bytes.size()) + ")\n";
    } else if (modes && it->second.mode != e.mode) {
      char text[64];
      std::snprintf(text, sizeof text, ": %04o not %04o\n", it->second.mode, e.mode);
      out += "mode of " + show(path) + text;
    }
  }
  for (const auto& [path, e] : actual) {
    if (expected.find(path) == expected.end()) out += "unexpected " + show(path) + "\n";
  }
  return out;
}

// Whether the store rules of MountedMachine protect a host name (TXT, DOC
// and DB files).
inline bool ProtectedName(const std::string& name) {
  std::string ext = fs::path(name).extension().string();
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext == ".TXT" || ext == ".DOC" || ext == ".DB";
}

// ---- the drive's names, read back ------------------------------------------------------

// The code points of UTF-8 text; a byte that starts no valid sequence is
// taken as U+DC00+byte so that it cannot match a real character.
inline std::vector<uint32_t> CodePoints(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    uint32_t cp = n == 0 ? c : n == 1 ? c & 0x1F : n == 2 ? c & 0x0F : c & 0x07;
    bool ok = n >= 0 && i + static_cast<size_t>(n < 0 ? 0 : n) < s.size();
    for (int k = 1; ok && k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      out.push_back(0xDC00 + c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(n) + 1;
  }
  return out;
}

inline void AppendUtf8(std::string* s, uint32_t cp) {
  if (cp < 0x80) {
    s->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The host name that a drive name (as UTF-8) stands for: the drive's
// private-use characters turned back into the characters they replace
// (U+F001..U+F01F controls, U+F020..U+F027 the characters DOS forbids,
// U+F028/U+F029 a trailing space/dot, U+F780.. bytes that are not UTF-8,
// U+F100+c a cased character of a case twin's distinct name, whose cased
// extension is repeated at its end, U+F8FF an escaped literal private-use
// character).
inline std::string HostNameOfDriveName(const std::string& driveName) {
  static const char kForbidden[] = {'"', '*', ':', '<', '>', '?', '\\', '|'};
  std::vector<uint32_t> cps = CodePoints(driveName);
  // A distinct form repeats a cased extension at its end (".TXT" after
  // U+F154 U+F158 U+F154), so that rules by type see it: dropped here.
  auto distinct = [](uint32_t c) { return c >= 0xF100 && c < 0xF100 + 0x600; };
  bool hasDistinct = false;
  for (uint32_t c : cps) hasDistinct |= distinct(c);
  if (hasDistinct) {
    auto last = std::find(cps.rbegin(), cps.rend(), uint32_t{'.'});
    if (last != cps.rend()) {
      size_t dot = static_cast<size_t>(cps.rend() - last) - 1;
      std::vector<uint32_t> before(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(dot));
      std::vector<uint32_t> ext(cps.begin() + static_cast<std::ptrdiff_t>(dot) + 1, cps.end());
      auto prior = std::find(before.rbegin(), before.rend(), uint32_t{'.'});
      if (prior != before.rend() && !ext.empty()) {
        std::vector<uint32_t> priorExt(prior.base(), before.end());
        for (uint32_t& c : priorExt) c = distinct(c) ? c - 0xF100 : c;
        if (priorExt == ext) cps = before;
      }
    }
  }
  std::string host;
  for (size_t i = 0; i < cps.size(); ++i) {
    uint32_t c = cps[i];
    if (c == 0xF8FF && i + 1 < cps.size()) {
      AppendUtf8(&host, cps[++i]);
    } else if (c >= 0xF001 && c <= 0xF01F) {
      host.push_back(static_cast<char>(c - 0xF000));
    } else if (c >= 0xF020 && c <= 0xF027) {
      host.push_back(kForbidden[c - 0xF020]);
    } else if (c == 0xF028) {
      host.push_back(' ');
    } else if (c == 0xF029) {
      host.push_back('.');
    } else if (c >= 0xF780 && c <= 0xF7FF) {
      host.push_back(static_cast<char>(0x80 + (c - 0xF780)));
    } else if (c >= 0xF100 && c < 0xF100 + 0x600) {
      AppendUtf8(&host, c - 0xF100);
    } else {
      AppendUtf8(&host, c);
    }
  }
  return host;
}

// The host path (relative, '/') that a store entry's name stands for:
// "C\DIR\NAME" for a live copy, "DELETED\C\DIR\NAME" or with a ";N"
// generation for a deleted one; the drive letter and DELETED\ dropped and
// each component read back with HostNameOfDriveName.
inline std::string HostPathOfStoreName(std::string name) {
  if (name.size() >= 8 && (name.compare(0, 8, "DELETED\\") == 0 || name.compare(0, 8, "deleted\\") == 0)) {
    name = name.substr(8);
    size_t semicolon = name.rfind(';');
    if (semicolon != std::string::npos && name.find('\\', semicolon) == std::string::npos) name.resize(semicolon);
  }
  size_t first = name.find('\\');
  name = first == std::string::npos ? std::string() : name.substr(first + 1);
  std::string out;
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find('\\', at);
    if (end == std::string::npos) end = name.size();
    out += (out.empty() ? "" : "/") + HostNameOfDriveName(name.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The store copies of a file named by its path through the mount, as
// `vaultix where` lists them; *error says why they could not be listed.
inline Json CopiesOf(const MountedMachine& m, const std::string& relative, std::string* error) {
  Ran where = m.Vaultix("--json where " + Quote(m.Mountpoint() + "/" + relative));
  Json answer = where.json();
  if (where.exit != 0 || !answer.is_object() || !answer["copies"].is_array()) {
    *error = "where " + relative.substr(0, 120) + ": " + where.Text();
    return Json::array();
  }
  error->clear();
  return answer["copies"];
}

// Checks one protected file's store copies: exactly one live copy (or, with
// `deleted`, at least one deleted copy), whose store name stands for this
// very host path, and whose bytes (restored with `vaultix restore` through
// the mount path) are `expected`. Answers "" or what is wrong.
inline std::string CheckCopy(MountedMachine& m, const std::string& relative, const std::string& expected, bool deleted,
                             int* counter) {
  std::string error;
  std::string shown = relative.substr(0, 120);
  Json copies = CopiesOf(m, relative, &error);
  if (!error.empty()) return error;
  int matching = 0;
  for (const Json& c : copies) {
    if (c.value("deleted", false) != deleted) continue;
    ++matching;
    std::string name = c.value("name", std::string());
    if (HostPathOfStoreName(name) != relative) {
      return shown + ": its " + (deleted ? "deleted" : "live") + " store copy is named " + name.substr(0, 160) +
             ", which stands for " + HostPathOfStoreName(name).substr(0, 120);
    }
  }
  if (matching == 0 || (!deleted && matching != 1)) {
    return shown + ": " + std::to_string(matching) + (deleted ? " deleted" : " live") + " copies: " + copies.dump();
  }
  std::string to = m.Folder() + "/out/copy" + std::to_string(++*counter);
  Ran r = m.Vaultix("restore " + std::string(deleted ? "--deleted " : "") + Quote(m.Mountpoint() + "/" + relative) +
                    " --to " + Quote(to));
  if (r.exit != 0) return shown + ": the restore failed: " + r.Text();
  std::string got = ReadHostFile(to);
  fs::remove(to);
  if (got != expected) {
    return shown + ": the " + std::string(deleted ? "deleted" : "live") + " store copy holds " +
           std::to_string(got.size()) + " bytes that differ from the " + std::to_string(expected.size()) + " expected";
  }
  return "";
}

// MountedMachine::WaitIdle with a shorter patience: with no work delay a
// copy that has not caught up within `seconds` is stuck, and the test goes
// on to report what it finds instead of waiting two minutes per step.
inline std::string WaitIdleWithin(const MountedMachine& m, int seconds) {
  Json s;
  for (int i = 0; i < seconds * 10; ++i) {
    s = m.Status();
    if (s.is_null()) return "status failed";
    if (MountedMachine::Pending(s) == 0 && MountedMachine::OpenBrackets(s) == 0) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "the work did not drain within " + std::to_string(seconds) + " s: " + s.dump();
}

// ---- the stress tools ------------------------------------------------------------------

// One of xfstests' tools ("fsx", "fsstress"), built from the suites kept
// beside the repository ($VAULTIX_FS_SUITES, else ../shared/fs-suites from
// the source tree) into $VAULTIX_FS_SUITES_OUT (else $TMPDIR/fs-suites) the
// first time; "" with the reason in *why when they are not there or do not
// build.
inline std::string FsSuitesProgram(const std::string& name, std::string* why) {
  const char* tmp = std::getenv("TMPDIR");
  const char* outEnv = std::getenv("VAULTIX_FS_SUITES_OUT");
  std::string out = outEnv && *outEnv ? outEnv : std::string(tmp && *tmp ? tmp : "/tmp") + "/fs-suites";
  std::string program = out + "/bin/" + name;
  if (access(program.c_str(), X_OK) == 0) return program;
  const char* suitesEnv = std::getenv("VAULTIX_FS_SUITES");
  std::string suites = suitesEnv && *suitesEnv ? suitesEnv : std::string(VAULTIX_SOURCE_DIR) + "/../shared/fs-suites";
  if (access((suites + "/build").c_str(), X_OK) != 0) {
    *why =
        "no " + name + " at " + program + " and no suites to build it from at " + suites + " (set VAULTIX_FS_SUITES)";
    return "";
  }
  Ran built = Shell(Quote(suites + "/build") + " " + Quote(out));
  if (built.exit != 0 || access(program.c_str(), X_OK) != 0) {
    *why = name + " does not build: " + built.Text();
    return "";
  }
  return program;
}

inline std::string FsxProgram(std::string* why) { return FsSuitesProgram("fsx", why); }

}  // namespace vaultix::e2e
