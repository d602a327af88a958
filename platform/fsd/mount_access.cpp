// The mount's side of the FSD: drive names of host paths, and what the
// mount does on the host itself through the drive's descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/names.h"

namespace vaultix::fsd {

uint32_t DriveNamesOfHostPath(uint32_t drive, const std::string& hostRelative, std::vector<std::u16string>* names) {
  names->clear();
  if (!FindDriveVolume(drive)) return ERROR_INVALID_DRIVE;
  size_t start = 0;
  while (start <= hostRelative.size()) {
    size_t end = hostRelative.find('/', start);
    if (end == std::string::npos) end = hostRelative.size();
    if (end > start) names->push_back(HostNameToUtf16(hostRelative.substr(start, end - start)));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

void NoteHostEntryChanged(uint32_t, const std::string&, const std::string&) {}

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
  return fstat(f->fd.get(), st) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
}

uint32_t ChmodOpenFile(uint32_t drive, uint32_t fsdHandle, mode_t mode) {
  std::shared_ptr<OpenFile> f = OpenFileOfDrive(drive, fsdHandle);
  if (!f) return ERROR_INVALID_HANDLE;
  return fchmod(f->fd.get(), mode & 07777) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
}

uint32_t ChownOpenFile(uint32_t drive, uint32_t fsdHandle, uid_t uid, gid_t gid) {
  std::shared_ptr<OpenFile> f = OpenFileOfDrive(drive, fsdHandle);
  if (!f) return ERROR_INVALID_HANDLE;
  return fchown(f->fd.get(), uid, gid) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
}

}  // namespace vaultix::fsd
