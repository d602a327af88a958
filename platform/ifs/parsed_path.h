// Building and reading parsed paths, and the character sets that names
// cross: UTF-16 in parsed paths, the OEM code page in the engine's paths,
// UTF-8 on the host. Conversions use iconv; the OEM code page is CP437
// unless the machine names another. "UTF-8" is a byte character set like
// the others, but a lossless one: every character (surrogate pairs too)
// has its own 1 to 4 bytes, and only a lone surrogate or U+0000 cannot be
// held. Names are never cut or altered inside a multi-byte sequence here.
// No call waits; all are thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ifs/ioreq.h"

namespace vaultix::ifs {

// Builds the parsed path of `oemPath`, a path without drive in the OEM
// code page ("\DIR\NAME", "\" for the root; a missing leading backslash is
// taken as rooted; empty components from doubled or trailing backslashes
// are dropped, except that a trailing backslash is remembered as an empty
// last element so it can be given back). Writes at most `room` bytes.
// Answers 0, 87 for a component that is "." or "..", or holds a character
// below 0x20 or one of <>:"/| , or bytes that are not text in the code page
// (only possible under UTF-8), or 111 when the record does not fit.
uint32_t BuildParsedPath(const char* oemPath, ParsedPath* out, uint32_t room);

// Iterating the elements of a parsed path: the first element, the one
// after `e`, and whether `e` is the terminator.
const PathElement* FirstElement(const ParsedPath* path);
const PathElement* NextElement(const PathElement* e);
inline bool IsEnd(const PathElement* e) { return e->pe_length == 0; }
inline uint32_t ElementChars(const PathElement* e) { return (e->pe_length - 2u) / 2u; }

// The element's characters as UTF-8 (host names).
std::string ElementToUtf8(const PathElement* e);

// UTF-8 host name to the OEM code page; characters it cannot hold become
// '_' and set *lossy when given. Answers the converted text.
std::string Utf8ToOem(const std::string& utf8, bool* lossy = nullptr);
// OEM text to UTF-8.
std::string OemToUtf8(const std::string& oem);
// UTF-16 characters to the OEM code page, as Utf8ToOem; U+0000 (which
// would end the text) is also a character the code page cannot hold.
std::string Utf16ToOem(const uint16_t* chars, uint32_t count, bool* lossy = nullptr);

// Selects the OEM code page by its iconv name ("CP437", "CP850", "UTF-8");
// answers 0, or 87 when iconv does not know it. Affects later conversions.
uint32_t SetOemCodePage(const char* iconvName);
// The iconv name of the OEM code page in use.
std::string OemCodePage();

}  // namespace vaultix::ifs
