// Extended attributes of entries by name on a kernel without the *xattrat
// system calls (before Linux 6.13, as Debian 12's): the FSD's records and
// attributes go through /proc/self/fd paths instead and work alike. The
// kernel's answer is made ENOSYS for this whole test program by a seccomp
// filter, so the program holds this test alone.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

#if defined(__x86_64__)
constexpr long kFirstXattrAt = 463;  // setxattrat
constexpr long kLastXattrAt = 466;   // removexattrat

// Every thread of the program, now and later, gets ENOSYS for the
// *xattrat calls. Answers false when the filter cannot be put in place.
bool HideXattrAtCalls() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstXattrAt, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kLastXattrAt, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}
#endif

class FsdXattrFallback : public FsdTest {};

TEST_F(FsdXattrFallback, RecordsAndAttributesByNameWorkWithoutTheXattrAtCalls) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#else
  ASSERT_TRUE(HideXattrAtCalls()) << "seccomp: " << std::strerror(errno);
  struct {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
  } args{0, 0, 0};
  errno = 0;
  ASSERT_EQ(syscall(kFirstXattrAt + 1, AT_FDCWD, root_.c_str(), 0, "user.DOSATTRIB", &args, sizeof args), -1);
  ASSERT_EQ(errno, ENOSYS) << "the kernel's getxattrat is hidden";

  // An alias stored when the FSD first sees an entry made on the host.
  HostWrite("Long Host Name.txt", "h");
  EXPECT_EQ(AliasOf("\\Long Host Name.txt"), "LONGHO~1.TXT");
  EXPECT_EQ(HostXattr("Long Host Name.txt", "user.DOSALIAS"), "LONGHO~1.TXT/Long Host Name.txt");
  // A rename's new record, the attributes set and read by name.
  ASSERT_W32(Rename("\\Long Host Name.txt", "\\Renamed Long.txt"), 0);
  EXPECT_EQ(HostXattr("Renamed Long.txt", "user.DOSALIAS"), "RENAME~1.TXT/Renamed Long.txt");
  ASSERT_W32(SetAttr("\\Renamed Long.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE), 0);
  EXPECT_EQ(HostXattr("Renamed Long.txt", "user.DOSATTRIB"), "0x22");
  uint32_t attributes = 0;
  ASSERT_W32(GetAttr("\\RENAME~1.TXT", &attributes), 0);
  EXPECT_EQ(attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_W32(Delete("\\Renamed Long.txt"), 0);
  EXPECT_FALSE(HostExists("Renamed Long.txt"));
#endif
}

}  // namespace
}  // namespace vaultix::fsd::testing
