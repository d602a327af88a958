// Paths between the host and the machine: a machine drive is a host
// directory, so a host path below it has a DOS path ("C:\DIR\F.TXT"), and
// a mount shows one drive at another host directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vaultix::control {

struct HostDrive {
  char letter = 0;      // 'A'..'Z'
  std::string hostDir;  // absolute, without a trailing '/'
};

// "X:" followed by anything, X a letter.
bool IsDosPath(const std::string& path);

// Lexically normalised absolute host path ("." and ".." resolved, no
// trailing '/'), relative paths taken against the current directory.
std::string AbsoluteHostPath(const std::string& path);

// True when `path` is `dir` or lies below it (component-wise; both
// normalised absolute paths).
bool HostPathWithin(const std::string& path, const std::string& dir);

// The DOS path of a host path that lies on one of `drives` (the drive with
// the deepest host directory wins); nothing when it lies on none.
std::optional<std::string> HostToDos(const std::vector<HostDrive>& drives, const std::string& hostPath);

// The host path of a DOS path on one of `drives`, each drive name as the
// host name it stands for (see ReadableDrivePath); nothing for a drive that
// is not there.
std::optional<std::string> DosToHost(const std::vector<HostDrive>& drives, const std::string& dosPath);

// A '\'-separated path of drive names (UTF-8) as Linux spells it: each
// component that carries the drive's private-use escapes (a case twin, a
// name with characters DOS forbids or ending in a dot or space) becomes the
// host name it stands for; every other component is left as it is. For
// showing paths to people, never for sending them back to the machine.
std::string ReadableDrivePath(const std::string& drivePath);

// The live DOS path of a store name: C\DOCS\A.DOC is C:\DOCS\A.DOC.
std::string StoreNameToDos(const std::string& storeName);

// a to z folded to upper case.
std::string UpperAscii(std::string text);

}  // namespace vaultix::control
