// What the benchmarks do on the host side: their temporary folders, the mount
// table, running a host program, and reading and writing host files for
// the benchmarks' checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaultix::bench {

// Creates a new folder "<$TMPDIR, else /tmp>/<prefix>-XXXXXX"; answers its
// path, or "" with `*error` set to what failed.
std::string MakeTempFolder(const std::string& prefix, std::string* error);
// Removes `folder` and everything in it, read-only files included (the
// machine makes some); errors are ignored.
void RemoveFolderTree(const std::string& folder);

// The host path of a DOS path of a drive whose host directory is `root`:
// "C:\DOCS\A.DOC" under "/x/c" is "/x/c/DOCS/A.DOC".
std::string HostPathOf(const std::string& root, const std::string& dosPath);

// The mount points of this process's mount table.
std::vector<std::string> MountPoints();
// Whether `path` is a mount point.
bool IsMountpoint(const std::string& path);
// Whether anything is mounted at or below `folder`.
bool MountedUnder(const std::string& folder);

// Runs a program (looked up on the PATH) to its end; its exit status, 128
// when a signal ended it, or -1 when it does not start.
int RunProgram(const std::vector<std::string>& argv);

// Writes `bytes` as the whole of the host file `path`; false when it fails.
bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes);
// "" when the two host files hold the same bytes, else where they first
// differ (or why one cannot be read).
std::string CompareHostFiles(const std::string& a, const std::string& b);

}  // namespace vaultix::bench
