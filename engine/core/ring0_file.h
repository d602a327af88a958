// Ring-0 file access: the six file operations the engine performs on its
// own account (reading live files, creating copies, looking up times), all
// through the IFS manager's ring-0 file service, and the conversion of an
// intercepted request's parsed path into the long-name path by which the
// engine names files.
//
// Error convention: 0 for success, otherwise the IFS manager's code with
// bit 15 set (2 comes back as 0x8002) — except R0GetSize, whose errors are
// plain. On failure the outputs are 0, as for every ring-0 request
// (platform/ifs/ring0_calls.h); R0GetInfo, which copies its record from
// the search, leaves the record alone. All can wait; none keeps state
// between calls.
#pragma once

#include <cstdint>

#include "engine/core/kernel_services.h"
#include "platform/ifs/ioreq.h"
#include "platform/ifs/ring0_io.h"
#include "platform/win32_errors.h"

namespace vaultix {

constexpr uint32_t R0_ERROR_FLAG = 0x8000;

// Open modes and actions the engine uses.
constexpr uint32_t R0_MODE_READ_DENY_NONE = 0x40;  // the live file
constexpr uint32_t R0_MODE_READ_WRITE = 0x02;      // a copy target
constexpr uint32_t R0_ACTION_OPEN_EXISTING = 0x01;
constexpr uint32_t R0_ACTION_CREATE_OR_REPLACE = 0x12;

struct FileInfo {
  uint32_t attributes;
  FileTime lastWrite;
};

// Opens `path`; stores the handle (0 on failure) and writes the open mode
// into the handle object at driverState.handleModeOffset.
uint32_t R0Open(const char* path, uint32_t mode, uint32_t action, uint32_t* handle);
uint32_t R0Close(uint32_t handle);
uint32_t R0Read(uint32_t handle, void* buffer, uint32_t position, uint32_t count, uint32_t* done);
uint32_t R0Write(uint32_t handle, const void* buffer, uint32_t position, uint32_t count, uint32_t* done);
// Errors are the plain code, without bit 15.
uint32_t R0GetSize(uint32_t handle, uint32_t* size);
// Attributes and last-write time of a file (read-only, hidden and system
// files are found; directories are not).
uint32_t R0GetInfo(const char* path, FileInfo* info);

// One INT 21h service; answers its AX zero-extended, and its carry flag.
uint32_t DosCall(ifs::DosRegisters* regs, bool* carry);

// The path "X:\dir\name" of a request's 1-based drive and parsed path as
// the caller spelled it (short or long names, any case), into a 260-byte
// buffer. Never substitutes or cuts: answers 0, ERROR_NO_UNICODE_TRANSLATION
// when a character has no form in the OEM code page (or would end or split
// a component), ERROR_FILENAME_EXCED_RANGE when the path needs more than
// 259 characters; on failure `out` holds only "X:". Does not wait.
uint32_t PathAsGiven(uint32_t drive, const ifs::ParsedPath* parsed, char* out);

// The long-name path "X:\dir\name" of a request's 1-based drive and parsed
// path, into a 260-byte buffer. Components that do not exist yet stay as
// they are. Answers 0, PathAsGiven's failures, ERROR_FILENAME_EXCED_RANGE
// when the long form needs more than 259 characters, or the long-name
// service's error.
uint32_t PathFromParsed(uint32_t drive, const ifs::ParsedPath* parsed, char* out);

// Turns every existing component of `path` (modified only temporarily)
// into its long name, into the 260-byte `out`; answers as PathFromParsed.
uint32_t LongPathName(char* path, char* out);

// Whether a path conversion's failure means that the engine cannot name
// the file at all (its request is passed on unprotected and recorded).
inline bool IsUnnameable(uint32_t error) {
  return error == ERROR_NO_UNICODE_TRANSLATION || error == ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace vaultix
