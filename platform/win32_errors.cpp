#include "platform/win32_errors.h"

namespace vaultix {

const char* Win32ErrorName(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "ERROR_SUCCESS";
    case ERROR_INVALID_FUNCTION:
      return "ERROR_INVALID_FUNCTION";
    case ERROR_FILE_NOT_FOUND:
      return "ERROR_FILE_NOT_FOUND";
    case ERROR_PATH_NOT_FOUND:
      return "ERROR_PATH_NOT_FOUND";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "ERROR_TOO_MANY_OPEN_FILES";
    case ERROR_ACCESS_DENIED:
      return "ERROR_ACCESS_DENIED";
    case ERROR_INVALID_HANDLE:
      return "ERROR_INVALID_HANDLE";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "ERROR_NOT_ENOUGH_MEMORY";
    case ERROR_INVALID_DRIVE:
      return "ERROR_INVALID_DRIVE";
    case ERROR_NO_MORE_FILES:
      return "ERROR_NO_MORE_FILES";
    case ERROR_BAD_LENGTH:
      return "ERROR_BAD_LENGTH";
    case ERROR_SHARING_VIOLATION:
      return "ERROR_SHARING_VIOLATION";
    case ERROR_LOCK_VIOLATION:
      return "ERROR_LOCK_VIOLATION";
    case ERROR_HANDLE_EOF:
      return "ERROR_HANDLE_EOF";
    case ERROR_HANDLE_DISK_FULL:
      return "ERROR_HANDLE_DISK_FULL";
    case ERROR_FILE_EXISTS:
      return "ERROR_FILE_EXISTS";
    case ERROR_CANNOT_MAKE:
      return "ERROR_CANNOT_MAKE";
    case ERROR_INVALID_PARAMETER:
      return "ERROR_INVALID_PARAMETER";
    case ERROR_DISK_FULL:
      return "ERROR_DISK_FULL";
    case ERROR_INSUFFICIENT_BUFFER:
      return "ERROR_INSUFFICIENT_BUFFER";
    case ERROR_BUFFER_OVERFLOW:
      return "ERROR_BUFFER_OVERFLOW";
    case ERROR_DIR_NOT_EMPTY:
      return "ERROR_DIR_NOT_EMPTY";
    case ERROR_ALREADY_EXISTS:
      return "ERROR_ALREADY_EXISTS";
    case ERROR_MORE_DATA:
      return "ERROR_MORE_DATA";
    case ERROR_INVALID_ACCESS:
      return "ERROR_INVALID_ACCESS";
    case ERROR_NOT_SAME_DEVICE:
      return "ERROR_NOT_SAME_DEVICE";
    case ERROR_WRITE_PROTECT:
      return "ERROR_WRITE_PROTECT";
    case ERROR_NOT_READY:
      return "ERROR_NOT_READY";
    case ERROR_GEN_FAILURE:
      return "ERROR_GEN_FAILURE";
    case ERROR_INVALID_NAME:
      return "ERROR_INVALID_NAME";
    case ERROR_NEGATIVE_SEEK:
      return "ERROR_NEGATIVE_SEEK";
    case ERROR_FILENAME_EXCED_RANGE:
      return "ERROR_FILENAME_EXCED_RANGE";
    case ERROR_NO_UNICODE_TRANSLATION:
      return "ERROR_NO_UNICODE_TRANSLATION";
    case ERROR_DLL_INIT_FAILED:
      return "ERROR_DLL_INIT_FAILED";
    default:
      return nullptr;
  }
}

}  // namespace vaultix
