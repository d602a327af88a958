// The path-based IFS functions: DELETE, RENAME, DIR, FILEATTRIB, and
// GETDISKINFO.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fsd/drive_names.h"
#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/host_calls.h"
#include "platform/fsd/names.h"
#include "platform/ifs/parsed_path.h"
#include "platform/thread_safety.h"

namespace vaultix::fsd {
namespace {

constexpr const char* kAliasKey = "user.DOSALIAS";
constexpr uint32_t kSpecialBits =
    ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM | ifs::FILE_ATTRIBUTE_DIRECTORY;

// Sockets, pipes and devices fail this test; the callers answer ERROR_ACCESS_DENIED for them.
bool IsMember(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// Whether two resolved paths lead into one directory: their indexes were
// made of the same directory (the stamps name it), so no host call is
// needed.
bool SameDirectory(const Resolved& a, const Resolved& b) {
  const DirStamp& sa = a.target.index->stamp;
  const DirStamp& sb = b.target.index->stamp;
  return sa.dev == sb.dev && sa.ino == sb.ino;
}

// DELETE with FILE_FLAG_WILDCARDS: every regular file matching the pattern
// (drive name or alias) whose hidden and system bits are in the mask;
// read-only ones stay. A last element without wildcards names one entry.
uint32_t DeleteMatches(Volume& v, const Resolved& r, uint32_t mask) {
  if (r.isRoot) return ERROR_FILE_NOT_FOUND;
  NameIndex* index = r.target.index.get();
  std::vector<std::string> candidates;
  if (r.pattern) {
    index->ForEachMember([&](const IndexedEntry& e) {
      if (MatchesPattern(r.name, e.drive) ||
          (!e.alias.empty() && MatchesPattern(r.name, HostNameToUtf16(ifs::OemToUtf8(e.alias))))) {
        candidates.push_back(e.host);
      }
    });
  } else if (r.exists && r.target.member) {
    candidates.push_back(r.host);
  }
  uint32_t matched = 0, refused = 0, failure = 0;
  bool removed = false;
  for (const std::string& host : candidates) {
    EntryStatus s;
    if (ReadStatus(v, HostRef{r.dir.get(), host.c_str()}, &s) != 0 || !S_ISREG(s.mode)) continue;
    if ((s.attributes & kSpecialBits & ~mask) != 0) continue;
    ++matched;
    if (s.attributes & ifs::FILE_ATTRIBUTE_READONLY) {
      ++refused;
      continue;
    }
    if (Host().unlinkat(r.dir.get(), host.c_str(), 0) != 0) {
      if (failure == 0) failure = Win32FromErrno(errno);
      continue;
    }
    NoteNamesMoved();
    index->Remove(host);
    NoteEntryChanged(v, r.hostDir, host);
    removed = true;
  }
  if (removed) NameIndexCache::Restamp(r.dir.get(), index);
  if (matched == 0) return ERROR_FILE_NOT_FOUND;
  if (failure != 0) return failure;
  return refused ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// QUERY83_DIR / QUERYLONG_DIR: the whole path, component by component.
uint32_t QueryPath(const Volume& v, const ifs::ParsedPath* path, bool shortForm, char* out) {
  std::vector<std::u16string> elements;
  bool trailing = false;
  if (uint32_t r = ReadElements(path, &elements, &trailing)) return r;
  UniqueFd dir = UniqueFd::Borrowed(v.root.get());
  std::string result;
  for (size_t i = 0; i < elements.size(); ++i) {
    const bool last = i + 1 == elements.size();
    NameLookup found;
    if (uint32_t r = LookupName(v, dir.get(), elements[i], &found)) return r;
    if (!found.exists) return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (!found.member || !IsMember(found.st)) return ERROR_ACCESS_DENIED;
    if (!last && !S_ISDIR(found.st.st_mode)) return ERROR_PATH_NOT_FOUND;
    const std::string component = shortForm ? found.shortForm
                                            : ifs::Utf16ToOem(reinterpret_cast<const uint16_t*>(found.drive.data()),
                                                              static_cast<uint32_t>(found.drive.size()));
    result += "\\" + component;
    if (!last) {
      // Through the descriptor the directory's index entry keeps, as a
      // path request does: the look-up has just found the index current.
      UniqueFd next;
      const IndexedEntry* e = found.index->ByHost(found.host);
      if (e == nullptr) return ERROR_PATH_NOT_FOUND;
      if (int err = OpenIndexedDirectory(dir.get(), *e, &next)) return Win32FromErrno(err, HostErrorAt::kOnTheWay);
      dir = std::move(next);
    }
  }
  if (result.empty() || trailing) result.push_back('\\');  // the root, or a trailing backslash given back
  if (result.size() + 1 > 260) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return ERROR_SUCCESS;
}

// RENAME over an existing entry (RENAME_REPLACE_EXISTING): one host rename
// that replaces it; the moved entry takes the replaced one's host and
// drive names.
uint32_t RenameReplacing(Volume& v, Resolved& src, Resolved& dst, bool sameDir) {
  if (!dst.target.member || !IsMember(dst.st)) return ERROR_ACCESS_DENIED;
  if (S_ISDIR(src.st.st_mode) != S_ISDIR(dst.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (Host().renameat2(src.dir.get(), src.host.c_str(), dst.dir.get(), dst.host.c_str(), 0) != 0) {
    return Win32FromErrno(errno, HostErrorAt::kRename);
  }
  NoteNamesMoved();
  NameIndex* srcIndex = sameDir ? dst.target.index.get() : src.target.index.get();
  struct stat st;
  // Two links of one file: the host leaves both as they are.
  if (Host().fstatat(src.dir.get(), src.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) srcIndex->Remove(src.host);
  if (!sameDir) NameIndexCache::Restamp(src.dir.get(), srcIndex);
  IndexedEntry entry;
  entry.host = dst.host;
  entry.member = true;
  entry.drive = dst.target.drive;
  entry.distinct = dst.target.drive != DriveNameOf(dst.host);
  dst.target.index->Remove(dst.host);
  NoteCreated(v, dst.dir.get(), dst.target.index.get(), std::move(entry));
  NoteEntryChanged(v, src.hostDir, src.host);
  NoteEntryChanged(v, dst.hostDir, dst.host);
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t DoDelete(Volume& v, ifs::ioreq* ir) {
  const bool wildcards = (ir->ir_attr & ifs::FILE_FLAG_WILDCARDS) != 0;
  MutexLock names(NamespaceMutex());
  Resolved r;
  if (uint32_t e = ResolvePath(v, ir->ir_ppath, wildcards ? LastElement::kPattern : LastElement::kName, &r)) return e;
  if (wildcards) return DeleteMatches(v, r, ir->ir_attr & 0xFF);
  if (r.isRoot) return ERROR_ACCESS_DENIED;
  if (!r.exists) return ERROR_FILE_NOT_FOUND;
  if (!S_ISREG(r.st.st_mode) || !r.target.member) return ERROR_ACCESS_DENIED;  // directories go through DELETE_DIR
  uint32_t attributes = 0;
  if (uint32_t e = ReadAttributes(v, HostRef{r.dir.get(), r.host.c_str()}, r.st, &attributes)) return e;
  if (attributes & ifs::FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  if (Host().unlinkat(r.dir.get(), r.host.c_str(), 0) != 0) return Win32FromErrno(errno);
  NoteRemoved(r.dir.get(), r.target.index.get(), r.host);
  NoteEntryChanged(v, r.hostDir, r.host);
  return ERROR_SUCCESS;
}

uint32_t DoRename(Volume& v, ifs::ioreq* ir) {
  if (ir->ir_attr & ifs::FILE_FLAG_WILDCARDS) return ERROR_INVALID_NAME;
  MutexLock names(NamespaceMutex());
  Resolved src;
  if (uint32_t e = ResolvePath(v, ir->ir_ppath, LastElement::kName, &src)) return e;
  if (src.isRoot) return ERROR_ACCESS_DENIED;
  if (!src.exists) return ERROR_FILE_NOT_FOUND;
  if (!IsMember(src.st) || !src.target.member) return ERROR_ACCESS_DENIED;
  Resolved dst;
  // The host rename below refuses a destination that exists (or is checked
  // for one where it cannot).
  if (uint32_t e = ResolvePath(v, ir->ir_aux1, LastElement::kName, &dst, /*refusesExisting=*/true)) return e;
  if (dst.isRoot) return ERROR_ACCESS_DENIED;
  if (dst.trailingSeparator && !S_ISDIR(src.st.st_mode)) return ERROR_PATH_NOT_FOUND;
  const bool sameDir = SameDirectory(src, dst);
  // The destination may only be the source itself (a change of case, or
  // its own alias), unless the request replaces it.
  if (dst.exists && !(sameDir && dst.host == src.host)) {
    if ((ir->ir_flags & ifs::RENAME_REPLACE_EXISTING) == 0) return ERROR_ALREADY_EXISTS;
    return RenameReplacing(v, src, dst, sameDir);
  }
  const bool caseOnly = sameDir && Fold(DriveNameOf(src.host)) == Fold(dst.name);
  // Renaming an entry to its own alias leaves it as it is.
  if (dst.exists && !caseOnly) return ERROR_SUCCESS;
  IndexedEntry entry;
  if (uint32_t e = NameForNew(*dst.target.index, dst.name, sameDir ? src.host : std::string(), &entry)) return e;
  const std::string& newHost = entry.host;
  if (sameDir && newHost == src.host) return ERROR_SUCCESS;
  const bool caseChange = sameDir && Fold(entry.drive) == Fold(DriveNameOf(src.host));
  if (Host().renameat2(src.dir.get(), src.host.c_str(), dst.dir.get(), newHost.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL) {
      // The host file system may not know RENAME_NOREPLACE; the look-up
      // above found no destination, and the namespace mutex keeps the FSD's
      // own requests out. EINVAL again means a directory into itself.
      struct stat st;
      if (Host().fstatat(dst.dir.get(), newHost.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ERROR_ALREADY_EXISTS;
      if (Host().renameat2(src.dir.get(), src.host.c_str(), dst.dir.get(), newHost.c_str(), 0) != 0) {
        return Win32FromErrno(errno, HostErrorAt::kRename);
      }
    } else {
      return Win32FromErrno(err, HostErrorAt::kRename);
    }
  }
  // The alias follows the entry through a change of case in its directory;
  // anything else gets the alias that its new name and place call for.
  HostRef moved{dst.dir.get(), newHost.c_str()};
  std::string value;
  if (caseChange && v.xattrs && GetXattr(moved, kAliasKey, &value) == 0) {
    size_t slash = value.find('/');
    if (slash != std::string::npos && AliasRecordNames(value.substr(slash + 1), src.host)) {
      bool lossy = false;
      SetXattr(moved, kAliasKey, AliasRecord(ifs::Utf8ToOem(value.substr(0, slash), &lossy), newHost));
    }
  }
  NoteNamesMoved();
  NameIndex* srcIndex = sameDir ? dst.target.index.get() : src.target.index.get();
  srcIndex->Remove(src.host);
  if (!sameDir) NameIndexCache::Restamp(src.dir.get(), srcIndex);
  NoteEntryChanged(v, src.hostDir, src.host);
  NoteEntryChanged(v, dst.hostDir, newHost);
  // An alias stored for the old name cannot serve the new one: unless the
  // old name needed none (its record, if any, is not the FSD's), it is not
  // read.
  const NewEntryOrigin origin =
      !caseChange && !src.target.alias.empty() ? NewEntryOrigin::kRenamed : NewEntryOrigin::kFound;
  NoteCreated(v, dst.dir.get(), dst.target.index.get(), std::move(entry), origin);
  return ERROR_SUCCESS;
}

uint32_t DoDir(Volume& v, ifs::ioreq* ir) {
  MutexLock names(NamespaceMutex());
  if (ir->ir_flags == ifs::QUERY83_DIR || ir->ir_flags == ifs::QUERYLONG_DIR) {
    if (ir->ir_data == nullptr) return ERROR_INVALID_PARAMETER;
    return QueryPath(v, ir->ir_ppath, ir->ir_flags == ifs::QUERY83_DIR, static_cast<char*>(ir->ir_data));
  }
  Resolved r;
  if (uint32_t e = ResolvePath(v, ir->ir_ppath, LastElement::kName, &r)) return e;
  switch (ir->ir_flags) {
    case ifs::CREATE_DIR: {
      if (r.exists) return ERROR_ALREADY_EXISTS;
      IndexedEntry entry;
      if (uint32_t e = NameForNew(*r.target.index, r.name, std::string(), &entry)) return e;
      if (Host().mkdirat(r.dir.get(), entry.host.c_str(), 0777) != 0) return Win32FromErrno(errno);
      NoteEntryChanged(v, r.hostDir, entry.host);
      NoteCreated(v, r.dir.get(), r.target.index.get(), std::move(entry), NewEntryOrigin::kMade);
      return ERROR_SUCCESS;
    }
    case ifs::DELETE_DIR: {
      if (r.isRoot) return ERROR_ACCESS_DENIED;
      if (!r.exists || S_ISREG(r.st.st_mode)) return ERROR_PATH_NOT_FOUND;
      if (!S_ISDIR(r.st.st_mode) || !r.target.member) return ERROR_ACCESS_DENIED;
      uint32_t attributes = 0;
      if (uint32_t e = ReadAttributes(v, HostRef{r.dir.get(), r.host.c_str()}, r.st, &attributes)) return e;
      if (attributes & ifs::FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
      if (Host().unlinkat(r.dir.get(), r.host.c_str(), AT_REMOVEDIR) != 0)
        return Win32FromErrno(errno, HostErrorAt::kRemoveDir);
      NoteRemoved(r.dir.get(), r.target.index.get(), r.host);
      NoteEntryChanged(v, r.hostDir, r.host);
      return ERROR_SUCCESS;
    }
    case ifs::CHECK_DIR:
      return r.exists && S_ISDIR(r.st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

uint32_t DoFileAttrib(Volume& v, ifs::ioreq* ir) {
  if (ir->ir_flags != ifs::GET_ATTRIBUTES && ir->ir_flags != ifs::SET_ATTRIBUTES) return ERROR_INVALID_FUNCTION;
  MutexLock names(NamespaceMutex());
  Resolved r;
  if (uint32_t e = ResolvePath(v, ir->ir_ppath, LastElement::kName, &r)) return e;
  if (r.isRoot) {
    if (ir->ir_flags == ifs::SET_ATTRIBUTES) return ERROR_ACCESS_DENIED;
    ir->ir_attr = ifs::FILE_ATTRIBUTE_DIRECTORY;
    return ERROR_SUCCESS;
  }
  if (!r.exists) return ERROR_FILE_NOT_FOUND;
  if (!IsMember(r.st) || !r.target.member) return ERROR_ACCESS_DENIED;
  HostRef ref{r.dir.get(), r.host.c_str()};
  if (ir->ir_flags == ifs::SET_ATTRIBUTES) {
    // A directory's attributes change its own status: its name index, if
    // current, takes the new stamp rather than being rebuilt.
    UniqueFd self;
    std::shared_ptr<NameIndex> own;
    if (S_ISDIR(r.st.st_mode) && OpenSubdirectory(r.dir.get(), r.host, &self) == ERROR_SUCCESS)
      own = v.names->Cached(self.get());
    uint32_t result = WriteAttributes(v, ref, ir->ir_attr);
    if (own) NameIndexCache::Restamp(self.get(), own.get());
    if (result == ERROR_SUCCESS) NoteEntryChanged(v, r.hostDir, r.host);
    return result;
  }
  return ReadAttributes(v, ref, r.st, &ir->ir_attr);
}

uint32_t DoGetDiskInfo(Volume& v, ifs::ioreq* ir) {
  auto* info = static_cast<ifs::DiskInfo*>(ir->ir_data);
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  struct statvfs sv;
  if (Host().fstatvfs(v.root.get(), &sv) != 0) return Win32FromErrno(errno);
  const uint64_t fragment = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  const uint64_t totalBytes = static_cast<uint64_t>(sv.f_blocks) * fragment;
  const uint64_t freeBytes = static_cast<uint64_t>(sv.f_bavail) * fragment;
  constexpr uint64_t kSector = 512;
  uint64_t sectorsPerCluster = 1;
  while (sectorsPerCluster * kSector < fragment) sectorsPerCluster <<= 1;
  while (totalBytes / (sectorsPerCluster * kSector) > 0xFFFFFFFFull) sectorsPerCluster <<= 1;
  const uint64_t cluster = sectorsPerCluster * kSector;
  info->sectorsPerCluster = static_cast<uint32_t>(sectorsPerCluster);
  info->bytesPerSector = static_cast<uint32_t>(kSector);
  info->totalClusters = static_cast<uint32_t>(totalBytes / cluster);
  info->freeClusters = static_cast<uint32_t>(freeBytes / cluster);
  return ERROR_SUCCESS;
}

}  // namespace vaultix::fsd
