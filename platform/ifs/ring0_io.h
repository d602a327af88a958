// Ring-0 file I/O, the path conversion and the DOS services that the
// driver calls through the IFS manager and the VMM. Every ring-0 file
// request is built into an ioreq and sent down the hook chain like any
// other request, so hooks see it too.
#pragma once

#include <cstdint>

#include "platform/ifs/ioreq.h"

namespace vaultix::ifs {

// Ring-0 function numbers (EAX of IFSMgr_Ring0_FileIO).
constexpr uint32_t R0_OPENCREATFILE =
    0xD500;                               // BX mode, CX attributes, DX action, ESI path -> EAX handle, ECX action taken
constexpr uint32_t R0_READFILE = 0xD600;  // EBX handle, ECX count, EDX position, ESI buffer -> EAX bytes read
constexpr uint32_t R0_WRITEFILE = 0xD601;    // EBX handle, ECX count, EDX position, ESI buffer -> EAX bytes written
constexpr uint32_t R0_CLOSEFILE = 0xD700;    // EBX handle
constexpr uint32_t R0_GETFILESIZE = 0xD800;  // EBX handle -> EAX size
constexpr uint32_t R0_COMMITFILE = 0xD900;   // EBX handle (this platform's code)
constexpr uint32_t R0_FILETIMES =
    0xDA00;  // EBX handle, ECX subfunction, ESI FILETIME (low, high) (this platform's code)
constexpr uint32_t R0_FINDFIRSTFILE = 0x4E00;   // CX attributes, ESI path, EDX FindData -> EAX find handle
constexpr uint32_t R0_FINDNEXTFILE = 0x4F00;    // EBX find handle, EDX FindData
constexpr uint32_t R0_FINDCLOSEFILE = 0xDC00;   // EBX find handle
constexpr uint32_t R0_DELETEFILE = 0x4100;      // ESI path, CX attributes
constexpr uint32_t R0_RENAMEFILE = 0x5600;      // ESI old path, EDX new path
constexpr uint32_t R0_FILEATTRIBUTES = 0x4300;  // EBX 0 get / 1 set, ECX attributes, ESI path -> ECX attributes
constexpr uint32_t R0_GETDISKFREESPACE =
    0x3600;  // EDX drive (1-based) -> EAX sectors/cluster, EBX free clusters, ECX bytes/sector, EDX total clusters
constexpr uint32_t R0_LOCKFILE =
    0xDD00;  // EBX handle, ECX subfunction, EDX position, ESI byte count (this platform's code)
constexpr uint32_t R0_CREATEDIR = 0x3900;      // ESI path, ECX host mode (see R0_HOST_MODE) (this platform's code)
constexpr uint32_t R0_REMOVEDIR = 0x3A00;      // ESI path (this platform's code)
constexpr uint32_t R0_CLEARHOSTMODE = 0xDE00;  // EBX handle, ECX host permission bits to clear (this platform's code)
constexpr uint32_t R0_HOSTMODE =
    0xDF00;  // EBX handle, ECX 0 get -> EDX bits / 1 set to EDX bits (this platform's code)

// Host permission bits of what ring-0 requests make, so that copies of
// private files are not readable by other users of the host. R0_CREATEDIR
// with ECX = R0_HOST_MODE | bits (07777) gives the new directory exactly
// those bits (it stays made when that fails, and the request answers the
// host's error); with ECX 0 it keeps the host's default (0777 less the
// process's umask). R0_CLEARHOSTMODE clears the bits ECX & 07777 of the
// open file of a handle (6 for a handle that is not live), leaving the
// others, the owner's write bit that stands for the read-only attribute
// among them.
constexpr uint32_t R0_HOST_MODE = 0x10000;

// R0_HOSTMODE reads (ECX 0) or sets (ECX 1) the host permission bits
// (07777, in EDX) of the open file of a handle: a store copy takes its
// live file's bits this way. 6 for a handle that is not live; the host's
// error when it refuses the change.
constexpr uint32_t R0_HOSTMODE_GET = 0;
constexpr uint32_t R0_HOSTMODE_SET = 1;

// R0_LOCKFILE: the low byte of ECX is LOCK_REGION, UNLOCK_REGION or
// TEST_REGION (ioreq.h); R0_LOCK_SHARED in ECX asks for a shared lock
// instead of an exclusive one. Locks are held by the ring-0 handle: they
// conflict with every other handle's (of this or any other process on the
// host), are released by R0_CLOSEFILE and go with the process. A
// conflict answers carry with 33 (ERROR_LOCK_VIOLATION); a lock of
// another kind that the same handle holds on the region is converted. Locks
// are advisory: reads and writes of other handles are not refused.
constexpr uint32_t R0_LOCK_SHARED = 0x100;

// Registers of a ring-0 file request. Pointer registers (ESI, and EDX where
// the function takes a buffer) hold native pointers; paths are
// zero-terminated OEM text "X:\dir\name".
struct Ring0Registers {
  uintptr_t eax;
  uintptr_t ebx;
  uintptr_t ecx;
  uintptr_t edx;
  uintptr_t esi;
  bool carry;
};

// Size of a ring-0 file handle object; the handle is its flat address. The
// bytes from kHandleOpenModeArea on belong to the handle's owner, which
// stores the open mode there (0x22 before VMM 4.10, 0x26 from 4.10 on).
constexpr uint32_t kRing0HandleObjectSize = 0x30;
constexpr uint32_t kHandleOpenModeArea = 0x20;

// The open mode word stored in a live ring-0 handle's object at the offset
// for this machine's VMM version, or 0xFFFFFFFF for a handle that is not
// live. The IFS manager reports it as the handle's open mode.
uint32_t Ring0HandleOpenMode(uint32_t handle);

// Number of live ring-0 file and find handles, for leak checks in tests.
uint32_t LiveRing0Handles();

// Writes who this process is on its host, for the holder record of a lock
// that other processes may meet: "pid=N\nprogram=NAME\nhost=NAME\n", cut
// to `bytes` - 1 characters and terminated. Answers the length written.
// Does not wait.
uint32_t DescribeHostProcess(char* out, uint32_t bytes);

// Registers of one INT 21h call; DS:SI and ES:DI hold native pointers.
struct DosRegisters {
  uint32_t eax, ebx, ecx, edx;
  uintptr_t esi, edi;
  bool carry;
};

}  // namespace vaultix::ifs

namespace vaultix::vmm {

// Performs one ring-0 file request. On success clears carry and sets the
// output registers; on failure sets carry with the IFS error code in EAX
// (outputs other than EAX untouched). Can wait.
void IFSMgr_Ring0_FileIO(ifs::Ring0Registers* regs);

// Converts the elements from `first` up to the terminator into "\dir\name"
// OEM text (charSet BCS_OEM) or ANSI text (BCS_WANSI, treated alike here)
// at `out`, writing no terminator. The root gives "\". The answer keeps the
// IFS manager's form: the low dword is the byte count written, the high
// dword holds flags:
//   BCS_RESULT_LOSSY     a character could not be converted (it became '_';
//                        U+0000 and a backslash inside an element count as
//                        such): the text names another file, or none;
//   BCS_RESULT_OVERFLOW  the text needs more than `maxLength` bytes: nothing
//                        is written and the count is 0 (never a cut path).
// Under the UTF-8 code page only a lone surrogate, U+0000 or a backslash is
// lossy. Does not wait.
constexpr uint64_t BCS_RESULT_LOSSY = uint64_t{1} << 32;
constexpr uint64_t BCS_RESULT_OVERFLOW = uint64_t{1} << 33;
uint64_t UniToBCSPath(uint8_t* out, const ifs::PathElement* first, uint32_t maxLength, uint32_t charSet);

// Runs a software interrupt in ring 0. INT 21h function 7160h (CL = 0 full
// path, 1 short path, 2 long path; DS:SI the path, ES:DI a 260-byte
// destination) is served; anything else answers carry with AX = 1. Can wait.
void Exec_VxD_Int(uint32_t interrupt, ifs::DosRegisters* regs);

}  // namespace vaultix::vmm
