// String routines for NUL-terminated 8-bit strings (paths and names in the
// OEM character set), and the mapping between a file's path and its store
// name, the name under which a volume's store keeps the file's copy.
//
// Case folding is plain ASCII: only a to z are folded, with no code page
// table. Every comparison of paths, volume paths, rule names and exclusions
// goes through these routines. All of them work byte by byte on the
// caller's buffers, allocate nothing and never wait.
#pragma once

#include <cstdint>

namespace vaultix {

// Bytes of a path or name buffer: 259 characters and the terminating 0.
constexpr uint32_t PATH_BUFFER_SIZE = 260;

// Number of bytes before the terminating 0.
uint32_t StringLength(const char* text);

// Copies `source` with its terminating 0; returns the address of the 0
// written into `destination` (the end of the copy).
char* StringCopy(char* destination, const char* source);

// Copies `source` to the end of the text in `destination`; returns the new
// end (the address of the terminating 0).
char* StringAppend(char* destination, const char* source);

// Copies characters of `source` until its 0 or until n have been copied,
// then writes a 0; returns the address of that 0. `destination` needs room
// for n + 1 bytes; exactly the copied characters and the 0 are written.
char* StringCopyBounded(char* destination, const char* source, uint32_t n);

// a to z (0x61 to 0x7A) become A to Z; every other byte is returned as it is.
uint8_t UpperChar(uint8_t byte);

// Replaces every byte of `text` by its UpperChar, in place; returns the
// address just past the terminating 0.
char* UpperString(char* text);

// Compares folded bytes pair by pair until they differ, the one from `a` is
// 0, or n pairs have been compared; answers the last folded byte of `a`
// minus that of `b`, as unsigned values (0 equal, negative when `a` sorts
// first). At least one pair is always compared: the count is decremented
// after each pair and the walk stops when it reaches 0, so n = 0 wraps and
// sets no practical bound, like CompareNoCase. With n = StringLength(a) it
// tests whether `a` is a prefix of `b` without regard to ASCII case.
int32_t CompareNoCaseBounded(const char* a, const char* b, uint32_t n);

// CompareNoCaseBounded with n = 0xFFFFFFFF (no practical bound).
int32_t CompareNoCase(const char* a, const char* b);

// Writes the store name of `path` into `destination`: the path with the
// drive's colon turned into a directory level (C:\DIR\F.TXT → C\DIR\F.TXT,
// C:FILE → C\FILE, C: → C\). A path whose second character is not ":" is
// copied unchanged. `destination` is a PATH_BUFFER_SIZE buffer: at most 259
// characters of `path` are copied, so no more than 260 bytes are ever
// written; a longer path (which the engine never holds) is cut there.
void MakeStoreName(const char* path, char* destination);

// Writes the path of store name `name` into `destination` and returns the
// end (the address of the terminating 0): when the second character is "\",
// the first character and ":" are written and the rest follows from that
// backslash (C\DIR\F.TXT → C:\DIR\F.TXT); any other name is copied
// unchanged. So the store name of a network path (\\SERVER\SHARE, which
// MakeStoreName keeps as it is) does not convert back to the same text.
// The result is one character longer than a converted name, so a converted
// name of at most 258 characters fits the PATH_BUFFER_SIZE destination. A
// name whose path would not fit 259 characters is refused rather than cut
// (a cut path would name another file): `destination` receives the empty
// text and the result is `destination` itself. Never writes more than 260
// bytes.
char* StoreNameToPath(const char* name, char* destination);

}  // namespace vaultix
