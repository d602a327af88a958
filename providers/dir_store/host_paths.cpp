// The DOS path of an entry. The ring-0 file service takes paths of at
// most 259 characters, the store folder's own path included, while entry
// names may have 259 characters by themselves. Where the plain path (root,
// backslash, name) is too long, the store folder is reached by its short
// path and the name's folders by their 8.3 aliases, from the first on,
// until the rest fits; the last component is always spelt out, so that an
// entry is created under its own name. The file system resolves aliases
// like long names, so either path reaches the same file.
#include <cstring>

#include "platform/ifs/ring0_io.h"
#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

constexpr uint32_t kFolderMask =
    ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM | ifs::FILE_ATTRIBUTE_DIRECTORY;

// The short form of the store folder's path, or the path itself where the
// file system gives none shorter.
void ShortRoot(const char* root, uint32_t rootLength, char* out, uint32_t* length) {
  std::memcpy(out, root, rootLength);
  out[rootLength] = 0;
  *length = rootLength;
  if (rootLength <= 3) return;  // "C:" or "C:\": nothing to shorten
  char shortPath[kPathBuffer];
  std::memset(shortPath, 0, sizeof shortPath);
  ifs::DosRegisters regs{};
  regs.eax = 0x7160;
  regs.ecx = 1;  // the short path
  regs.esi = reinterpret_cast<uintptr_t>(out);
  regs.edi = reinterpret_cast<uintptr_t>(shortPath);
  vmm::Exec_VxD_Int(0x21, &regs);
  if (regs.carry) return;
  uint32_t n = TextLength(shortPath, kPathBuffer);
  while (n > 3 && shortPath[n - 1] == '\\') --n;  // no trailing separator
  if (n == 0 || n >= rootLength || n > kMaxPathLength) return;
  std::memcpy(out, shortPath, n);
  out[n] = 0;
  *length = n;
}

// The 8.3 name of the folder `component` (of `componentLength` bytes) in
// the folder at `folder` (of `folderLength`): its alias, or its own name
// where it is an 8.3 name already. Answers 0, 3 when there is no such
// folder, or a ring-0 error.
uint32_t FolderAlias(const char* folder, uint32_t folderLength, const char* component, uint32_t componentLength,
                     char* alias) {
  char search[kPathBuffer];
  const bool exact = folderLength + 1 + componentLength <= kMaxPathLength;
  if (!exact && folderLength + 2 > kMaxPathLength) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(search, folder, folderLength);
  search[folderLength] = '\\';
  if (exact) {
    std::memcpy(search + folderLength + 1, component, componentLength);
    search[folderLength + 1 + componentLength] = 0;
  } else {
    // The name itself does not fit behind the folder: list the folder.
    std::memcpy(search + folderLength + 1, "*", 2);
  }
  ifs::FindData data;
  uint32_t find = 0;
  uint32_t e = R0FindFirst(search, kFolderMask, &data, &find);
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return ERROR_PATH_NOT_FOUND;
  if (e != ERROR_SUCCESS) return e;
  bool found = false;
  do {
    const uint32_t n = TextLength(data.cFileName, sizeof data.cFileName);
    found = (data.dwFileAttributes & ifs::FILE_ATTRIBUTE_DIRECTORY) != 0 && n == componentLength &&
            SameTextNoCase(data.cFileName, component, n);
  } while (!found && (e = R0FindNext(find, &data)) == ERROR_SUCCESS);
  R0FindClose(find);
  if (!found) return e == ERROR_SUCCESS || e == ERROR_NO_MORE_FILES ? ERROR_PATH_NOT_FOUND : e;
  const char* shortName = data.cAlternateFileName[0] != 0 ? data.cAlternateFileName : data.cFileName;
  const uint32_t n = TextLength(shortName, sizeof data.cAlternateFileName);
  std::memcpy(alias, shortName, n);
  alias[n] = 0;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t HostPath(const VolumeRecord& v, const char* name, char* out) {
  uint32_t length = 0;
  if (uint32_t e = CheckEntryName(name, &length)) return e;
  return ReachPath(v.root, v.rootLength, name, length, out);
}

uint32_t ReachPath(const char* root, uint32_t rootLength, const char* name, uint32_t length, char* out) {
  if (rootLength + 1 + length <= kMaxPathLength) {
    std::memcpy(out, root, rootLength);
    out[rootLength] = '\\';
    std::memcpy(out + rootLength + 1, name, length);
    out[rootLength + 1 + length] = 0;
    return ERROR_SUCCESS;
  }
  char folder[kPathBuffer];
  uint32_t folderLength = 0;
  ShortRoot(root, rootLength, folder, &folderLength);
  const char* rest = name;
  uint32_t restLength = length;
  while (folderLength + 1 + restLength > kMaxPathLength) {
    const char* separator = static_cast<const char*>(std::memchr(rest, '\\', restLength));
    if (separator == nullptr) return ERROR_FILENAME_EXCED_RANGE;  // the last component alone is too long
    const auto componentLength = static_cast<uint32_t>(separator - rest);
    char alias[sizeof(ifs::FindData{}.cAlternateFileName) + 1];
    if (uint32_t e = FolderAlias(folder, folderLength, rest, componentLength, alias)) return e;
    const uint32_t aliasLength = TextLength(alias, sizeof alias);
    if (folderLength + 1 + aliasLength > kMaxPathLength) return ERROR_FILENAME_EXCED_RANGE;
    folder[folderLength] = '\\';
    std::memcpy(folder + folderLength + 1, alias, aliasLength);
    folderLength += 1 + aliasLength;
    folder[folderLength] = 0;
    rest = separator + 1;
    restLength -= componentLength + 1;
  }
  std::memcpy(out, folder, folderLength);
  out[folderLength] = '\\';
  std::memcpy(out + folderLength + 1, rest, restLength);
  out[folderLength + 1 + restLength] = 0;
  return ERROR_SUCCESS;
}

uint32_t CreateFoldersOf(const VolumeRecord& v, const char* name) {
  uint32_t length = 0;
  if (uint32_t e = CheckEntryName(name, &length)) return e;
  char prefix[kPathBuffer];
  std::memcpy(prefix, name, length + 1);
  // Each folder is made through the path of the one before it, so the
  // aliases it needs exist by then.
  for (uint32_t i = 0; i < length; ++i) {
    if (name[i] != '\\') continue;
    prefix[i] = 0;
    char path[kPathBuffer];
    uint32_t e = HostPath(v, prefix, path);
    if (e == ERROR_SUCCESS) e = R0CreateDirectory(path, kFolderMode);
    // The mode is kept where the host allows it: a folder made whose mode
    // the host refuses still takes its copies.
    uint32_t attributes = 0;
    if (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS && R0GetAttributes(path, &attributes) == ERROR_SUCCESS &&
        (attributes & ifs::FILE_ATTRIBUTE_DIRECTORY) != 0) {
      e = ERROR_SUCCESS;
    }
    prefix[i] = '\\';
    if (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS) return e;
  }
  return ERROR_SUCCESS;
}

void RemoveEmptyFoldersOf(const VolumeRecord& v, const char* name, uint32_t keep) {
  uint32_t length = TextLength(name, kPathBuffer);
  char prefix[kPathBuffer];
  std::memcpy(prefix, name, length + 1);
  // From the entry's own folder up; the first one that stays ends it.
  while (length > keep) {
    --length;
    if (prefix[length] != '\\') continue;
    prefix[length] = 0;
    if (length <= keep) break;
    char path[kPathBuffer];
    if (HostPath(v, prefix, path) != ERROR_SUCCESS || R0RemoveDirectory(path) != ERROR_SUCCESS) break;
  }
}

uint32_t StoredSpelling(const VolumeRecord& v, const char* name, char* out) {
  uint32_t length = 0;
  if (uint32_t e = CheckEntryName(name, &length)) return e;
  char prefix[kPathBuffer];
  std::memcpy(prefix, name, length + 1);
  uint32_t written = 0;  // of `out`
  for (uint32_t i = 0; i <= length; ++i) {
    if (i < length && name[i] != '\\') continue;
    prefix[i] = 0;
    char path[kPathBuffer];
    ifs::FindData data;
    uint32_t find = 0;
    uint32_t e = HostPath(v, prefix, path);
    if (e == ERROR_SUCCESS) e = R0FindFirst(path, kFolderMask, &data, &find);
    if (e != ERROR_SUCCESS) return e;
    R0FindClose(find);
    prefix[i] = name[i];
    const uint32_t n = TextLength(data.cFileName, sizeof data.cFileName);
    if (written + n + 1 > kMaxPathLength + 1) return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(out + written, data.cFileName, n);
    written += n;
    out[written++] = i < length ? '\\' : 0;
  }
  return ERROR_SUCCESS;
}

}  // namespace vaultix::dirstore
