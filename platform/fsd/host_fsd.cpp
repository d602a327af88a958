// Host FSD volumes: creating and ending them, mounting them as drives, and
// the entry of every IFS function (resource handle check, the one release
// of the processor around the host work, ir_error).
#include "platform/fsd/host_fsd.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/host_calls.h"
#include "platform/processor.h"
#include "platform/thread_safety.h"

namespace vaultix::fsd {
namespace {

struct VolumeTable {
  Mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<Volume>> byId GUARDED_BY(mutex);
  uint32_t drives[27] GUARDED_BY(mutex) = {};  // drive -> volume id
  uint32_t last GUARDED_BY(mutex) = 0;
};

VolumeTable& Volumes() {
  static VolumeTable* t = new VolumeTable;  // outlives every thread
  return *t;
}

// The entry of one IFS function: the request's host work runs with the
// processor given up, in this one scope.
template <uint32_t (*Op)(Volume&, ifs::ioreq*)>
uint32_t Entry(ifs::ioreq* ir) {
  uint32_t result;
  {
    platform::ProcessorReleased released;
    std::shared_ptr<Volume> v = FindVolume(ir->ir_rh);
    result = v ? Op(*v, ir) : ERROR_INVALID_HANDLE;
    ForgetKeptResolutions();  // a walk kept for this request serves no later one
  }
  ir->ir_error = result;
  return result;
}

void FillFunctions(ifs::FsdVolume* fsd) {
  for (auto& f : fsd->functions) f = nullptr;
  fsd->functions[ifs::IFSFN_READ] = &Entry<DoRead>;
  fsd->functions[ifs::IFSFN_WRITE] = &Entry<DoWrite>;
  fsd->functions[ifs::IFSFN_FINDNEXT] = &Entry<DoFindNext>;
  fsd->functions[ifs::IFSFN_SEEK] = &Entry<DoSeek>;
  fsd->functions[ifs::IFSFN_CLOSE] = &Entry<DoClose>;
  fsd->functions[ifs::IFSFN_COMMIT] = &Entry<DoCommit>;
  fsd->functions[ifs::IFSFN_FILELOCKS] = &Entry<DoFileLocks>;
  fsd->functions[ifs::IFSFN_FILETIMES] = &Entry<DoFileTimes>;
  fsd->functions[ifs::IFSFN_FINDCLOSE] = &Entry<DoFindClose>;
  fsd->functions[ifs::IFSFN_DELETE] = &Entry<DoDelete>;
  fsd->functions[ifs::IFSFN_DIR] = &Entry<DoDir>;
  fsd->functions[ifs::IFSFN_FILEATTRIB] = &Entry<DoFileAttrib>;
  fsd->functions[ifs::IFSFN_GETDISKINFO] = &Entry<DoGetDiskInfo>;
  fsd->functions[ifs::IFSFN_OPEN] = &Entry<DoOpen>;
  fsd->functions[ifs::IFSFN_RENAME] = &Entry<DoRename>;
  fsd->functions[ifs::IFSFN_FINDOPEN] = &Entry<DoFindOpen>;
}

// The live volume whose table `fsd` is; `fsd` itself is not read, so a
// volume that is already gone is simply not found.
std::shared_ptr<Volume> VolumeOf(const ifs::FsdVolume* fsd) {
  VolumeTable& t = Volumes();
  MutexLock lock(t.mutex);
  for (const auto& [id, v] : t.byId) {
    if (&v->fsd == fsd) return v;
  }
  return nullptr;
}

}  // namespace

void NoteEntryChanged(Volume& v, const std::string& hostDir, const std::string& name) {
  if (!v.hasListener.load(std::memory_order_acquire)) return;
  MutexLock lock(v.listenerMutex);
  if (v.listener != nullptr) v.listener(v.listenerContext, hostDir.empty() ? name : hostDir + "/" + name);
}

void SetHostChangeListener(uint32_t drive, HostChangeListener listener, void* context) {
  std::shared_ptr<Volume> v = FindDriveVolume(drive);
  if (!v) return;
  MutexLock lock(v->listenerMutex);
  if (listener == nullptr && v->listenerContext != context) return;  // another's listener stays
  v->listener = listener;
  v->listenerContext = context;
  v->hasListener.store(listener != nullptr, std::memory_order_release);
}

std::shared_ptr<Volume> FindVolume(uint32_t resourceHandle) {
  VolumeTable& t = Volumes();
  MutexLock lock(t.mutex);
  auto it = t.byId.find(resourceHandle);
  return it == t.byId.end() ? nullptr : it->second;
}

std::shared_ptr<Volume> FindDriveVolume(uint32_t drive) {
  if (drive < 1 || drive > 26) return nullptr;
  VolumeTable& t = Volumes();
  MutexLock lock(t.mutex);
  auto it = t.byId.find(t.drives[drive]);
  return it == t.byId.end() ? nullptr : it->second;
}

namespace {

// Creates a volume and, for drive != 0, claims the drive for it. The FSD's
// tables are only touched with the processor given up, like every host
// primitive, in this one scope.
uint32_t NewVolume(const char* hostDirectory, const HostVolumeOptions& options, uint32_t drive,
                   const ifs::FsdVolume** out) {
  *out = nullptr;
  if (hostDirectory == nullptr || *hostDirectory == '\0') return ERROR_INVALID_PARAMETER;
  auto v = std::make_shared<Volume>();
  FillFunctions(&v->fsd);
  platform::ProcessorReleased released;
  int fd = Host().openat(AT_FDCWD, hostDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return Win32FromErrno(errno, HostErrorAt::kOnTheWay);
  v->root = UniqueFd(fd);
  // Entries are reached for their extended attributes through
  // /proc/self/fd; without it, or without user attributes on the host file
  // system, the volume works without them.
  v->xattrs = options.useExtendedAttributes && access("/proc/self/fd", X_OK) == 0;
  if (v->xattrs && Host().fgetxattr(fd, "user.DOSATTRIB", nullptr, 0) < 0 && errno == ENOTSUP) v->xattrs = false;
  VolumeTable& t = Volumes();
  MutexLock lock(t.mutex);
  if (drive != 0 && t.drives[drive] != 0) return ERROR_ALREADY_EXISTS;
  do {
    v->id = ++t.last;
  } while (v->id == 0 || t.byId.count(v->id) != 0);
  v->fsd.resourceHandle = v->id;
  t.byId.emplace(v->id, v);
  if (drive != 0) t.drives[drive] = v->id;
  *out = &v->fsd;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t CreateHostVolume(const char* hostDirectory, const HostVolumeOptions& options, const ifs::FsdVolume** out) {
  return NewVolume(hostDirectory, options, 0, out);
}

uint32_t DestroyHostVolume(const ifs::FsdVolume* volume) {
  platform::ProcessorReleased released;  // the tables, and closing descriptors
  std::shared_ptr<Volume> v = VolumeOf(volume);
  if (!v) return ERROR_INVALID_HANDLE;
  {
    VolumeTable& t = Volumes();
    MutexLock lock(t.mutex);
    t.byId.erase(v->id);
    for (uint32_t& id : t.drives) {
      if (id == v->id) id = 0;
    }
  }
  ReleaseVolumeHandles(v->id);
  return ERROR_SUCCESS;
}

bool HostVolumeUsesExtendedAttributes(const ifs::FsdVolume* volume) {
  platform::ProcessorReleased released;
  std::shared_ptr<Volume> v = VolumeOf(volume);
  return v && v->xattrs;
}

uint32_t MountHostDrive(uint32_t drive, const char* hostDirectory, const HostVolumeOptions& options) {
  if (drive < 1 || drive > 26) return ERROR_INVALID_PARAMETER;
  const ifs::FsdVolume* fsd = nullptr;
  if (uint32_t r = NewVolume(hostDirectory, options, drive, &fsd)) return r;
  if (uint32_t r = ifs::MountDrive(drive, fsd)) {
    DestroyHostVolume(fsd);
    return r;
  }
  return ERROR_SUCCESS;
}

uint32_t UnmountHostDrive(uint32_t drive) {
  if (drive < 1 || drive > 26) return ERROR_INVALID_DRIVE;
  const ifs::FsdVolume* fsd = nullptr;
  {
    platform::ProcessorReleased released;
    VolumeTable& t = Volumes();
    MutexLock lock(t.mutex);
    auto it = t.byId.find(t.drives[drive]);
    if (it == t.byId.end()) return ERROR_INVALID_DRIVE;
    t.drives[drive] = 0;
    fsd = &it->second->fsd;
  }
  ifs::UnmountDrive(drive);
  DestroyHostVolume(fsd);
  return ERROR_SUCCESS;
}

}  // namespace vaultix::fsd
