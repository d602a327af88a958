// The mount's side of the FSD: drive names of host paths, and what the
// mount does on the host itself through the drive's descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fsd/drive_names.h"
#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/host_calls.h"
#include "platform/fsd/names.h"
#include "platform/thread_safety.h"

namespace vaultix::fsd {

namespace {

// The components of a '/'-separated host path (empty ones dropped).
std::vector<std::string> HostComponents(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool IsDotName(const std::string& c) { return c == "." || c == ".."; }

// The index entry of `host` in `dirFd`, rebuilding an index that does not
// know an entry the host has. Namespace mutex held.
uint32_t EntryOfHostName(const Volume& v, int dirFd, const std::string& host, std::shared_ptr<NameIndex>* index,
                         const IndexedEntry** entry) {
  if (uint32_t r = v.names->Get(v, dirFd, index)) return r;
  *entry = (*index)->ByHost(host);
  struct stat st;
  if (*entry == nullptr && Host().fstatat(dirFd, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (uint32_t r = v.names->Rebuild(v, dirFd, index)) return r;
    *entry = (*index)->ByHost(host);
  }
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t DriveNamesOfHostPath(uint32_t drive, const std::string& hostRelative, std::vector<std::u16string>* names,
                              bool* lastExists) {
  names->clear();
  if (lastExists != nullptr) *lastExists = false;
  std::shared_ptr<Volume> v = FindDriveVolume(drive);
  if (!v) return ERROR_INVALID_DRIVE;
  std::vector<std::string> components = HostComponents(hostRelative);
  MutexLock lock(NamespaceMutex());
  if (components.empty()) return ERROR_SUCCESS;
  const std::string host = std::move(components.back());
  components.pop_back();
  std::string hostDir;
  for (const std::string& c : components) hostDir += (hostDir.empty() ? "" : "/") + c;

  KeptResolution walk;
  UniqueFd dir;
  std::shared_ptr<NameIndex> index;
  const IndexedEntry* e = nullptr;
  if (!IsDotName(host) && TakeKeptResolution(*v, KeptResolutionKey{nullptr, &hostDir, nullptr, false}, &walk)) {
    // The same directory as the other path of this operation, walked
    // moments ago: its index serves without reading the stamps again.
    dir = walk.dir ? UniqueFd::Shared(walk.dir) : UniqueFd::Borrowed(v->root.get());
    index = walk.index;
    e = index->ByHost(host);
    struct stat st;
    if (e == nullptr && Host().fstatat(dir.get(), host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (uint32_t r = v->names->Rebuild(*v, dir.get(), &index)) return r;
      e = index->ByHost(host);
    }
  } else {
    walk = KeptResolution{};
    walk.hostDir = hostDir;
    dir = UniqueFd::Borrowed(v->root.get());
    for (const std::string& component : components) {
      if (IsDotName(component)) return ERROR_INVALID_NAME;
      if (uint32_t r = EntryOfHostName(*v, dir.get(), component, &index, &e)) return r;
      if (e == nullptr) return ERROR_PATH_NOT_FOUND;
      if (!e->member) return ERROR_ACCESS_DENIED;
      walk.dirNames.push_back(e->drive);
      UniqueFd next;
      if (int err = OpenIndexedDirectory(dir.get(), *e, &next)) return Win32FromErrno(err, HostErrorAt::kOnTheWay);
      dir = std::move(next);
    }
    if (IsDotName(host)) return ERROR_INVALID_NAME;
    if (uint32_t r = EntryOfHostName(*v, dir.get(), host, &index, &e)) return r;
  }
  std::u16string lastName;
  if (e != nullptr && e->member) {
    lastName = e->drive;
  } else if (e != nullptr) {
    lastName = DriveNameOf(host);  // not part of the drive: it holds no name
  } else {
    IndexedEntry fresh;
    fresh.host = host;
    NameNewEntry(*index, &fresh);  // the name a create of exactly this host name takes
    lastName = fresh.drive;
  }
  if (lastExists != nullptr) *lastExists = e != nullptr;
  *names = walk.dirNames;
  names->push_back(lastName);
  // Kept for the request that follows: the directory, its index as found
  // current just now, and whether the last name was missing on the host.
  walk.volumeId = v->id;
  walk.generation = NamesMovedGeneration();
  walk.dir = std::move(dir).Share();
  walk.index = std::move(index);
  walk.lastName = std::move(lastName);
  walk.lastAbsentChecked = e == nullptr;
  KeepResolution(std::move(walk));
  return ERROR_SUCCESS;
}

void NoteHostEntryChanged(uint32_t drive, const std::string& hostRelativeDir, const std::string& name) {
  std::shared_ptr<Volume> v = FindDriveVolume(drive);
  if (!v || name.empty() || IsDotName(name) || name.find('/') != std::string::npos) return;
  MutexLock lock(NamespaceMutex());
  UniqueFd dir = UniqueFd::Borrowed(v->root.get());
  for (const std::string& component : HostComponents(hostRelativeDir)) {
    if (!dir.valid() || IsDotName(component)) return;
    UniqueFd next;
    if (OpenSubdirectory(dir.get(), component, &next) != ERROR_SUCCESS) return;
    dir = std::move(next);
  }
  if (!dir.valid()) return;
  // Only an index already made needs to follow; one not made yet is built
  // from the directory as it is when first used.
  std::shared_ptr<NameIndex> index = v->names->Known(dir.get());
  if (!index) return;
  struct stat st;
  if (Host().fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    NoteRemoved(dir.get(), index.get(), name);
    return;
  }
  const bool member = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  const IndexedEntry* known = index->ByHost(name);
  if (known != nullptr && known->member == member) {
    NameIndexCache::Restamp(dir.get(), index.get());
    return;
  }
  index->Remove(name);
  NoteNamesMoved();
  IndexedEntry entry;
  entry.host = name;
  entry.member = member;
  if (member) {
    NameNewEntry(*index, &entry);
    NoteCreated(*v, dir.get(), index.get(), std::move(entry));
    return;
  }
  if (!ShortFormOf(DriveNameOf(name), &entry.shortForm)) entry.shortForm.clear();
  index->Add(std::move(entry));
  NameIndexCache::Restamp(dir.get(), index.get());
}

int DuplicateHostRoot(uint32_t drive) {
  std::shared_ptr<Volume> v = FindDriveVolume(drive);
  if (!v) {
    errno = ENODEV;
    return -1;
  }
  return fcntl(v->root.get(), F_DUPFD_CLOEXEC, 0);
}

namespace {

// The open file of a drive's handle, or nullptr.
std::shared_ptr<OpenFile> OpenFileOfDrive(uint32_t drive, uint32_t fsdHandle) {
  std::shared_ptr<Volume> v = FindDriveVolume(drive);
  return v ? FindOpenFile(fsdHandle, v->id) : nullptr;
}

}  // namespace

uint32_t StatOpenFile(uint32_t drive, uint32_t fsdHandle, struct stat* st) {
  std::shared_ptr<OpenFile> f = OpenFileOfDrive(drive, fsdHandle);
  if (!f) return ERROR_INVALID_HANDLE;
  return Host().fstat(f->fd.get(), st) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
}

uint32_t IdentifyOpenFile(uint32_t drive, uint32_t fsdHandle, dev_t* device, ino_t* inode) {
  std::shared_ptr<OpenFile> f = OpenFileOfDrive(drive, fsdHandle);
  if (!f) return ERROR_INVALID_HANDLE;
  *device = static_cast<dev_t>(f->dev);
  *inode = static_cast<ino_t>(f->ino);
  return ERROR_SUCCESS;
}

uint32_t ChmodOpenFile(uint32_t drive, uint32_t fsdHandle, mode_t mode) {
  std::shared_ptr<OpenFile> f = OpenFileOfDrive(drive, fsdHandle);
  if (!f) return ERROR_INVALID_HANDLE;
  return Host().fchmod(f->fd.get(), mode & 07777) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
}

uint32_t ChownOpenFile(uint32_t drive, uint32_t fsdHandle, uid_t uid, gid_t gid) {
  std::shared_ptr<OpenFile> f = OpenFileOfDrive(drive, fsdHandle);
  if (!f) return ERROR_INVALID_HANDLE;
  return Host().fchown(f->fd.get(), uid, gid) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
}

}  // namespace vaultix::fsd
