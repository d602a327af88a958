// Random file work for protection tests: one thread's series of opens,
// writes (zero-length writes, which set the size, among them), closes,
// renames and deletes on a small pool of names, all of it decided by a
// seed, with the answers that colliding threads cause taken as normal and
// anything else recorded as unexpected.
//
//   FileWorkRecord record;
//   RunFileWork(FileWorkOptions{}, seed, threadIndex, &record);
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/win32_api.h"
#include "tests/support/protection_fixture.h"

namespace vaultix::testing {

// Names that both stores of ProtectionMachine protect, one of them,
// neither, one store's excluded directory, and a directory outside
// protection.
inline const std::vector<std::string>& ProtectionNamePool() {
  static const std::vector<std::string> names = {
      "C:\\DOCS\\A.DOC",      "C:\\DOCS\\B.DOC",      "C:\\DOCS\\A.TXT",  "C:\\DOCS\\B.TXT",
      "C:\\DOCS\\A.XLS",      "C:\\DOCS\\B.XLS",      "C:\\DOCS\\A.BAK",  "C:\\DOCS\\SUB\\A.DOC",
      "C:\\DOCS\\SUB\\C.TXT", "C:\\DOCS\\TMP\\A.DOC", "C:\\OTHER\\A.DOC",
  };
  return names;
}

struct FileWorkOptions {
  int operations = 120;
  int maxOpen = 3;
  uint32_t maxPosition = 70000;
  const std::vector<std::string>* pool = &ProtectionNamePool();
  // Called between operations with a pause length in ms drawn from the
  // seed (0 most of the time); a scheduled run sleeps in virtual time.
  std::function<void(uint32_t ms)> pause;
  uint32_t maxPauseMs = 0;
  // Stamps each log line ("#<n> ..."), so that the logs of several threads
  // can be merged in the order their operations ended; none when empty.
  std::function<uint64_t()> stamp;
};

// What one thread did: a line per operation with its answer, the names it
// deleted, the answers nobody expects, and a hash of each operation and its
// answer (no handle values: they come from process-wide counters).
struct FileWorkRecord {
  std::vector<std::string> log;
  std::vector<std::string> deleted;
  std::vector<std::string> unexpected;
  uint64_t outcomeHash = 0;
};

inline void MixOutcome(FileWorkRecord* record, uint64_t value) {
  record->outcomeHash ^= value + 0x9E3779B97F4A7C15ull + (record->outcomeHash << 6) + (record->outcomeHash >> 2);
}

inline uint64_t HashText(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

// One thread's work; which operations it tries follows from `seed` and
// `index` alone, their answers from what the other threads did meanwhile.
inline void RunFileWork(const FileWorkOptions& options, uint32_t seed, int index, FileWorkRecord* record) {
  using namespace vaultix::win32;
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(index));
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  struct Open {
    HANDLE handle;
    std::string path;
  };
  std::vector<Open> open;
  const std::vector<std::string>& pool = *options.pool;
  auto note = [&](const std::string& text, DWORD answer) {
    std::string line = "t" + std::to_string(index) + " " + text + " -> " + std::to_string(answer);
    if (options.stamp) line = "#" + std::to_string(options.stamp()) + " " + line;
    record->log.push_back(line);
    MixOutcome(record, HashText(text) ^ (uint64_t{answer} << 1));
  };
  auto unexpected = [&](const std::string& what, DWORD error) {
    record->unexpected.push_back(what + " answered " + std::to_string(error));
  };

  for (int op = 0; op < options.operations; ++op) {
    if (options.maxPauseMs != 0 && options.pause) {
      uint32_t p = pick(4) == 0 ? 1 + pick(options.maxPauseMs) : 0;
      if (p != 0) options.pause(p);
    }
    uint32_t choice = pick(100);
    if (open.empty() && choice >= 20 && choice < 75) choice = pick(20);  // nothing to write or close: open
    if (choice < 20) {
      if (static_cast<int>(open.size()) >= options.maxOpen) {
        choice = 60;  // close one instead
      } else {
        const std::string& path = pool[pick(static_cast<uint32_t>(pool.size()))];
        static const DWORD dispositions[] = {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING};
        DWORD disposition = dispositions[pick(5)];
        uint32_t a = pick(10);
        DWORD access = a < 6 ? GENERIC_READ | GENERIC_WRITE : a < 9 ? GENERIC_WRITE : GENERIC_READ;
        // Opens for reading are not watched; they only open existing files.
        if (access == GENERIC_READ) disposition = OPEN_EXISTING;
        uint32_t s = pick(10);
        DWORD share = s < 7 ? FILE_SHARE_READ | FILE_SHARE_WRITE : s < 9 ? FILE_SHARE_READ : 0;
        std::ostringstream text;
        text << "open " << path << " disposition " << disposition << " access 0x" << std::hex << access << " share "
             << share;
        HANDLE h = CreateFile(path.c_str(), access, share, disposition);
        if (h == INVALID_HANDLE_VALUE) {
          DWORD e = GetLastError();
          note(text.str(), e);
          // Missing, existing, or refused by a sharing rule (the engine's 5,
          // the file system's 32).
          if (e != ERROR_FILE_NOT_FOUND && e != ERROR_FILE_EXISTS && e != ERROR_ACCESS_DENIED &&
              e != ERROR_SHARING_VIOLATION) {
            unexpected(text.str(), e);
          }
        } else if (access == GENERIC_READ) {
          note(text.str(), 0);
          CloseHandle(h);  // a read-only open is never tracked
        } else {
          note(text.str(), 0);
          open.push_back({h, path});
        }
        continue;
      }
    }
    if (choice < 60) {
      size_t i = pick(static_cast<uint32_t>(open.size()));
      const Open& o = open[i];
      uint32_t position = pick(options.maxPosition);
      uint32_t kind = pick(100);
      uint32_t length = kind < 15 ? 0 : kind < 85 ? 1 + pick(4096) : 1 + pick(20000);
      std::string text = "write #" + std::to_string(i) + " " + o.path + " at " + std::to_string(position) + " length " +
                         std::to_string(length);
      if (SetFilePointer(o.handle, static_cast<LONG>(position), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        note(text, GetLastError());
        unexpected("seek on " + o.path, GetLastError());
        continue;
      }
      if (length == 0) {
        BOOL ok = SetEndOfFile(o.handle);
        note(text, ok ? 0 : GetLastError());
        if (!ok) unexpected("set end of " + o.path, GetLastError());
      } else {
        std::string bytes = Pattern(length, static_cast<uint32_t>(rng()));
        DWORD written = 0;
        BOOL ok = WriteFile(o.handle, bytes.data(), length, &written);
        note(text, ok ? 0 : GetLastError());
        if (!ok || written != length) {
          unexpected("write to " + o.path + " (" + std::to_string(written) + " written)", GetLastError());
        }
      }
      continue;
    }
    if (choice < 75) {
      size_t i = pick(static_cast<uint32_t>(open.size()));
      BOOL ok = CloseHandle(open[i].handle);
      note("close #" + std::to_string(i) + " " + open[i].path, ok ? 0 : GetLastError());
      if (!ok) unexpected("close of " + open[i].path, GetLastError());
      open.erase(open.begin() + static_cast<long>(i));
      continue;
    }
    if (choice < 88) {
      const std::string& from = pool[pick(static_cast<uint32_t>(pool.size()))];
      const std::string& to = pool[pick(static_cast<uint32_t>(pool.size()))];
      std::string text = "rename " + from + " to " + to;
      if (MoveFile(from.c_str(), to.c_str())) {
        note(text, 0);
      } else {
        DWORD e = GetLastError();
        note(text, e);
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_ALREADY_EXISTS && e != ERROR_SHARING_VIOLATION) unexpected(text, e);
      }
      continue;
    }
    const std::string& path = pool[pick(static_cast<uint32_t>(pool.size()))];
    if (DeleteFile(path.c_str())) {
      note("delete " + path, 0);
      record->deleted.push_back(path);
    } else {
      DWORD e = GetLastError();
      note("delete " + path, e);
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_SHARING_VIOLATION) unexpected("delete " + path, e);
    }
  }
  for (const Open& o : open) {
    BOOL ok = CloseHandle(o.handle);
    note("close " + o.path, ok ? 0 : GetLastError());
    if (!ok) unexpected("close of " + o.path, GetLastError());
  }
}

}  // namespace vaultix::testing
