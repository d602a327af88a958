// The virus scanner driver: two loadable modules that together are the
// device 0x3FA1.
//
// - ZPCORE.VXD is the device 0x3FA1 ("ZPCORE  ") that other drivers call:
//   it prepares parameter blocks, hands out scan contexts and scans files.
//   It reads the files itself, in chunks, through the machine's ring-0
//   file service, and asks the signature engine about each chunk.
// - ZPENG32.VXD is the signature engine, device 0x3FA2 ("ZPENG32 "): it
//   loads a signature file into a database and matches byte windows
//   against it. It does no file work of its own beyond reading the
//   signature file.
// ZPCORE reaches ZPENG32 only through service calls by device ID, so the
// two can be loaded in either order; the scanner counts as running (service
// 0 of 0x3FA1 answers carry clear) only once both are loaded.
//
// Calling convention of every service of both devices: arguments in EBX,
// ECX, EDX, first argument first (pointers in full in the pointer-wide
// registers); carry clear; the result code in EAX (0 success, else a
// Win32 code). Service 0 of each device is the exception: carry tells
// whether the device is usable and EAX holds its version.
//
// Device 0x3FA1 services:
//   0     Get_Version: carry clear, EAX = SCANNER_VERSION, when the engine
//         device answers its own version; carry set otherwise.
//   0x16  ScanPrepare (data directory, ScannerParams*): loads the data
//         directory's signature file SIGNATURE_FILE_NAME into a database
//         and fills the 108-byte block. 0 = the block is ready; 87 for a
//         null argument or a directory whose file name would not fit 259
//         characters; ring-0 errors (2 no file, 3 no directory) unchanged;
//         13 a signature file that breaks the format (nothing loaded);
//         8 no memory; 4 when the engine holds kMaxDatabases already.
//   0x17  ScanOpenContext (uint32_t* context, const ScannerParams*): a new
//         context scanning with the block's database; its handle (never 0)
//         is stored through the first argument. 87 for a null argument or a
//         block that ScanPrepare did not fill (nothing stored); 4 when
//         kMaxContexts are open.
//   0x1D  ScanCheckFile (context, path, uint32_t* result): scans the file
//         and stores the result bits below. 0 = scanned, result valid;
//         6 an unknown context; 87 a null path or result; ring-0 errors of
//         opening or reading the file unchanged (0x8000 is never added);
//         8 no memory for the scan buffer. On failure *result is left as
//         it was. Can wait (ring-0 file I/O, the heap).
//   0x23  ScanSetOption (context, option): sets the context's option word
//         (the SCAN_OPTION_* bits; the last call wins). 0, 6 an unknown
//         context, 87 a value above 0xFF (nothing changes).
//   Every other service number below 0x24 answers EAX = 1 (not supported).
//
// Device 0x3FA2 services (ZPCORE's use only):
//   0     Get_Version: carry clear, EAX = SCANNER_VERSION.
//   1     EngineLoad (directory): reads the signature file of the
//         directory; EDX = the database handle (never 0). Errors as
//         ScanPrepare's.
//   2     EngineInfo (database): ECX = signature count, EDX = the longest
//         signature's length. 6 for an unknown database.
//   3     EngineMatch (database, bytes, length): EDX = 1 + the index (in
//         file order) of the signature found at the lowest position of the
//         window, or 0 when none lies entirely inside it. 6, 87 (null
//         bytes with a non-zero length).
//   4     EngineName (database, index, char[32] out): the signature's
//         name. 6, 87.
//
// Chunks: a file is read SCAN_CHUNK_SIZE bytes at a time into one buffer
// that also keeps the last (longest signature − 1) bytes of the bytes
// before, so that a signature that spans two reads lies whole in one
// window and is found; the memory a scan holds is bounded by
// SCAN_CHUNK_SIZE + MAX_SIGNATURE_LENGTH.
//
// Several threads may scan with one context at once: a scan keeps its
// buffer and position on its own stack and heap block, reads the shared
// records (contexts, databases) only in short sequences without a waiting
// call (the processor makes those atomic), and holds no host lock while it
// waits. Contexts and databases stay until the module goes away; a device
// refuses Sys_Dynamic_Device_Exit while it holds any.
//
// The signature file (SIGNS.DAT in the data directory, at most
// MAX_SIGNATURE_FILE_SIZE bytes) is text, one entry per line (LF or CR LF):
//   ; a comment (also '#'); blank lines are ignored
//   NAME HEX 58 35 4F 21            hex digit pairs, blanks between pairs
//                                   allowed
//   NAME TEXT X5O!P%@AP...          the bytes after the one blank that
//                                   follows TEXT, to the end of the line
// NAME is 1 to 31 characters without blanks; HEX and TEXT are matched
// without regard to case; a pattern is 1 to MAX_SIGNATURE_LENGTH bytes.
// Any line that breaks these rules refuses the whole file (13), as does a
// file without signatures. A signature matches anywhere in a file.
#pragma once

#include <cstdint>

namespace vaultix::scanner {

constexpr uint16_t SCANNER_DEVICE_ID = 0x3FA1;  // ZPCORE.VXD
constexpr uint16_t ENGINE_DEVICE_ID = 0x3FA2;   // ZPENG32.VXD
constexpr uint32_t SCANNER_VERSION = 0x100;

constexpr uint16_t SVC_GET_VERSION = 0;
constexpr uint16_t SVC_SCAN_PREPARE = 0x16;
constexpr uint16_t SVC_SCAN_OPEN_CONTEXT = 0x17;
constexpr uint16_t SVC_SCAN_CHECK_FILE = 0x1D;
constexpr uint16_t SVC_SCAN_SET_OPTION = 0x23;
constexpr uint32_t SCANNER_SERVICE_COUNT = 0x24;

constexpr uint16_t SVC_ENGINE_LOAD = 1;
constexpr uint16_t SVC_ENGINE_INFO = 2;
constexpr uint16_t SVC_ENGINE_MATCH = 3;
constexpr uint16_t SVC_ENGINE_NAME = 4;

constexpr const char* SIGNATURE_FILE_NAME = "SIGNS.DAT";
constexpr uint32_t MAX_SIGNATURE_FILE_SIZE = 1u << 20;
constexpr uint32_t MAX_SIGNATURE_LENGTH = 256;
constexpr uint32_t MAX_SIGNATURE_NAME = 31;
constexpr uint32_t SCAN_CHUNK_SIZE = 4096;
// Without SCAN_OPTION_WHOLE_FILE only this many bytes of a file's head
// are scanned (a quick scan).
constexpr uint32_t QUICK_SCAN_LIMIT = 65536;

// Result bits of ScanCheckFile.
constexpr uint32_t SCAN_RESULT_SIGNATURE = 0x0001;  // a signature was found
constexpr uint32_t SCAN_RESULT_SCANNED = 0x0008;    // the scan completed (found, or read all it meant to)
constexpr uint32_t SCAN_RESULT_PARTIAL = 0x0010;    // quick scan: bytes past the head were not

// Option bits of ScanSetOption. A new context has none set.
constexpr uint32_t SCAN_OPTION_WHOLE_FILE = 0x01;  // scan every byte, not only the head
// 0x10, 0x20, 0x40 and 0x80 are report classes that this scanner accepts
// and keeps but does not distinguish: every signature reports.
constexpr uint32_t SCAN_OPTION_MASK = 0xFF;

// Win32's ERROR_INVALID_DATA: a signature file that breaks the format.
constexpr uint32_t ERROR_INVALID_DATA = 13;

constexpr uint32_t kMaxContexts = 16;
constexpr uint32_t kMaxDatabases = 16;

// The caller's 108-byte parameter block as ScanPrepare fills it. The
// caller allocates it zero-filled and keeps it for as long as contexts
// opened with it are in use; it reads nothing in it.
struct ScannerParams {
  uint32_t magic;     // PARAMS_MAGIC once prepared
  uint32_t size;      // sizeof(ScannerParams)
  uint32_t version;   // SCANNER_VERSION
  uint32_t database;  // the engine's database handle
  uint32_t signatureCount;
  uint32_t longestSignature;
  uint32_t chunkSize;    // SCAN_CHUNK_SIZE
  uint8_t reserved[80];  // 0
};
static_assert(sizeof(ScannerParams) == 108);

constexpr uint32_t PARAMS_MAGIC = 0x4250505A;  // "ZPPB"

}  // namespace vaultix::scanner
