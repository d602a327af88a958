// `vaultix demo`: every step is a command line run by /bin/sh in a child
// process, shown before it runs, its output shown after; `vaultix` in
// those lines is this very binary (its folder goes first on PATH), and the
// demo's machine folder and mount records are passed to it through
// VAULTIX_MACHINE and XDG_STATE_HOME, so nothing outside the demo's folder
// is touched. After each step the demo reads the host files themselves
// (the live file below the protected directory, the copies in the store's
// folder) and says whether they hold what they must.

#include "tools/vaultix/demo.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace vaultix::cli {
namespace {

namespace fs = std::filesystem;

// A step that takes longer than this is stuck (an unmount waits up to 60 s
// for the daemon's flush by itself).
constexpr int kStepSeconds = 120;

// The handler does no more than set this flag, which is safe to write from a signal handler.
// Command reads it after each step, so an interrupted tour still goes through the cleanup in
// RunDemo.
volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

// `exit` stays -1 when no child was started, so callers look at `problem` first and at the exit
// code after it.
struct Ran {
  int exit = -1;
  std::string output;   // stdout and stderr, interleaved as written
  std::string problem;  // set when the command could not run or was stopped
};

// Runs `command` with /bin/sh -c in `cwd`, stdin from /dev/null, stdout and
// stderr captured; stops it after kStepSeconds.
Ran RunShell(const std::string& command, const std::string& cwd) {
  Ran ran;
  int fds[2];
  // With O_CLOEXEC both original ends close when the shell starts. The copies dup2 makes at 1 and
  // 2 do not inherit the flag and stay open for the command's output.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ran.problem = std::string("pipe: ") + strerror(errno);
    return ran;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ran.problem = std::string("fork: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return ran;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    // stderr already leads into the pipe, so this message ends up in ran.output. _exit leaves
    // without flushing the stdio buffers copied from the parent, which could otherwise print text
    // twice.
    if (chdir(cwd.c_str()) != 0) {
      dprintf(2, "cannot enter %s: %s\n", cwd.c_str(), strerror(errno));
      _exit(126);
    }
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    dprintf(2, "cannot run /bin/sh: %s\n", strerror(errno));
    _exit(127);
  }
  // The parent must give up its own write end, or read would never report end of file and each
  // step would run into the deadline.
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStepSeconds);
  char chunk[4096];
  // The loop ends at end of file, which comes when every holder of the write end has closed it,
  // not merely when the shell exits. The exit status is therefore collected afterwards.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      ran.problem = "it did not end within " + std::to_string(kStepSeconds) + " s and was stopped";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // The wait is at most 120000 ms, which fits an int. A timeout goes back to the top, where the
    // deadline check kills the shell; a signal just resumes the wait, so an interrupt lets the
    // running step finish first.
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.output.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported the way a shell does it: SIGKILL (9) gives 128 + 9 = 137.
  ran.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return ran;
}

// nullopt means the file could not be opened, while an empty file gives an empty string, so
// HostFileIs can tell a missing file from one with the wrong bytes.
std::optional<std::string> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when `path` is the root of a mount: its device differs from its
// parent's, or it cannot be looked at (a FUSE mount whose server is gone).
bool IsMountRoot(const std::string& path) {
  struct stat self {
  }, parent{};
  if (stat((path + "/..").c_str(), &parent) != 0) return false;
  // ENOTCONN is what the kernel answers for a FUSE mount whose server has died, so it counts as
  // mounted and still gets unmounted. A path that does not exist gives ENOENT and so false.
  if (stat(path.c_str(), &self) != 0) return errno == ENOTCONN || errno == EIO;
  return self.st_dev != parent.st_dev;
}

std::string SelfPath() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "vaultix";
  buffer[n] = 0;
  return buffer;
}

std::string Bytes(size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// One run of the tour and what it leaves for RunDemo to decide on: the first failure, whether FUSE
// was the cause, and whether the mount may still be up. Steps answer true or false and are
// chained, so the first false ends the tour; the step has recorded its reason through Fail by
// then.
class Demo {
 public:
  explicit Demo(std::string folder)
      : folder_(std::move(folder)), docs_(folder_ + "/docs"), mnt_(folder_ + "/mnt"), vault_(folder_ + "/vault") {}

  const std::string& Failure() const { return failure_; }
  bool Failed() const { return !failure_.empty(); }
  bool FuseUnusable() const { return fuseUnusable_; }
  bool Mounted() const { return mounted_; }

  // The first reason is kept, so a command that fails during the cleanup cannot hide what went
  // wrong in the tour.
  void Fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }

  // The whole tour; stops at the first step that goes wrong.
  void Tour() {
    // The exact bytes the shell commands below must produce: 11 for v1, 23 for v2 and 47 for v3.
    // Changing a command's text means changing these with it.
    const std::string v1 = "first line\n";
    const std::string v2 = v1 + "second line\n";
    const std::string v3 = "first line\nsecond line, as the editor saved it\n";

    Title("1. a directory store, and the directory mounted with protection into it");
    if (!Command("vaultix store init vault --types TXT --delay-ms 0 --keep-seconds 86400", false) ||
        !Command("vaultix store show vault", false)) {
      return;
    }
    // Show instead of Command, because a failed mount has two meanings: FUSE does not work here,
    // or the command itself went wrong. The first lets RunDemo remove the folder again.
    Show("vaultix mount docs mnt --store vault", false);
    if (!last_.problem.empty() || last_.exit != 0) {
      if (last_.output.find("cannot mount drive") != std::string::npos) {
        fuseUnusable_ = true;
        Fail("FUSE cannot mount here: " + LineWith(last_.output, "cannot mount drive"));
      } else {
        Fail("`vaultix mount` " + Outcome(last_));
      }
      return;
    }
    // Set before the mount is checked, so that a failing check still makes RunDemo unmount.
    mounted_ = true;
    if (!Expect(IsMountRoot(mnt_), "mnt/ is a mount")) return;
    std::cout << "  From here on every program works in mnt/: its requests reach docs/ through the engine,\n"
                 "  which keeps a copy of every *.txt file in vault/ (work delay 0: at once).\n";

    Title("2. a program creates a file");
    if (!Command("echo 'first line' > notes.txt", true) || !LiveIs(v1, "echo wrote") || !StoreCopyIs(v1)) return;
    if (!Command("vaultix where notes.txt", true)) return;

    Title("3. a program appends to it");
    if (!Command("echo 'second line' >> notes.txt", true) || !LiveIs(v2, "the two echos wrote") || !StoreCopyIs(v2))
      return;
    if (!Command("vaultix where notes.txt", true)) return;

    Title("4. an editor saves it: writes a temporary file beside it, then renames that over the original");
    // The doubled backslashes reach the shell as \n inside single quotes, and printf turns them
    // into line ends. The rename replaces v2, which must then turn up in the deleted area under
    // the plain name notes.txt.
    if (!Command("printf 'first line\\nsecond line, as the editor saved it\\n' > notes.txt.tmp && mv notes.txt.tmp "
                 "notes.txt",
                 true) ||
        !LiveIs(v3, "the editor saved") || !StoreCopyIs(v3) ||
        !DeletedCopyIs("notes.txt", v2, "the version the rename replaced") ||
        !Expect(!fs::exists(vault_ + "/C/notes.txt.tmp") && !fs::exists(vault_ + "/DELETED/C/notes.txt.tmp"),
                "notes.txt.tmp (a .tmp file, not a protected type) has no copy in the store")) {
      return;
    }
    if (!Command("vaultix where notes.txt", true) || !Command("vaultix deleted", true)) return;

    Title("5. a program deletes it (after keeping a copy outside the mount to compare with later)");
    // The command runs in mnt/, so ../ is the demo's folder and the copy lies outside the mount,
    // where the rm cannot affect it.
    if (!Command("cp notes.txt ../before-rm.txt", true) || !Command("rm notes.txt", true)) return;
    // The deleted area already holds v2 as notes.txt from step 4. The newly deleted v3 must take
    // that name, and v2 must be found as notes.txt;1.
    if (!Expect(!fs::exists(docs_ + "/notes.txt"), "the live file docs/notes.txt is gone") ||
        !Expect(!fs::exists(vault_ + "/C/notes.txt"),
                "the store has no live copy any more (vault/C/notes.txt is gone)") ||
        !DeletedCopyIs("notes.txt", v3, "the file as it was deleted") ||
        !DeletedCopyIs("notes.txt;1", v2, "the earlier replaced version, moved aside")) {
      return;
    }
    if (!Command("vaultix where notes.txt", true) || !Command("vaultix deleted", true) ||
        !Command("vaultix stats", true))
      return;

    Title("6. the deleted file is restored from the deleted area");
    if (!Command("vaultix restore --deleted notes.txt", true) ||
        !Command("cmp notes.txt ../before-rm.txt && echo 'cmp: notes.txt is identical to the copy taken before rm'",
                 true) ||
        !LiveIs(v3, "was deleted") || !StoreCopyIs(v3)) {
      return;
    }
    if (!Command("vaultix where notes.txt", true)) return;

    Title("7. every store copy compared with its live file");
    if (!Command("vaultix verify", true)) return;

    Title("8. unmount: the daemon flushes its work, detaches the store and unmounts");
    if (!Unmount()) return;
    // Both files are read once more after the unmount, to show that they stay on the host without
    // the daemon or the mount.
    if (!LiveIs(v3, "the editor saved") || !StoreCopyIs(v3)) return;
  }

  // Stops the daemon and the mount; answers whether mnt/ is no mount any
  // more. Used by the tour and to clean up after a failed step.
  bool Unmount() {
    if (!mounted_) return true;
    // The result is kept, not returned at once, because the mount must be looked at even when the
    // command failed. After an interrupt Command answers false although the unmount may have
    // worked; mounted_ then follows what IsMountRoot sees, while the step still counts as failed.
    bool stopped = Command("vaultix unmount", false);
    if (IsMountRoot(mnt_)) {
      Show("fusermount3 -u mnt", false);
      if (IsMountRoot(mnt_)) {
        Fail("mnt/ is still mounted (try `fusermount3 -u " + mnt_ + "`)");
        return false;
      }
    }
    mounted_ = false;
    if (stopped) Expect(true, "mnt/ is no longer a mount; the daemon has stopped");
    return stopped;
  }

 private:
  void Title(const std::string& text) { std::cout << "\n== " << text << "\n" << std::flush; }

  // Shows `command` with a prompt naming where it runs, runs it, shows its
  // output; the result stays in last_.
  void Show(const std::string& command, bool inMount) {
    std::cout << (inMount ? "mnt$ " : "demo$ ") << command << "\n" << std::flush;
    last_ = RunShell(command, inMount ? mnt_ : folder_);
    std::string text = last_.output;
    size_t start = 0;
    // A final line end adds no empty line: for "a\nb\n" the start moves 0, 2, 4 and stops at the
    // size. Without one, `end` is the size and the last line is still shown.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::cout << "    " << text.substr(start, end - start) << "\n";
      start = end + 1;
    }
    if (!last_.problem.empty())
      std::cout << "    (" << last_.problem << ")\n";
    else if (last_.exit != 0)
      std::cout << "    (exit code " << last_.exit << ")\n";
    std::cout << std::flush;
  }

  // Show, then demand success.
  bool Command(const std::string& command, bool inMount) {
    Show(command, inMount);
    // Looked at before the exit code, since Ctrl-C in a terminal reaches the child as well; the
    // reason given is then the interrupt and not the child's failure.
    if (interrupted) {
      Fail("interrupted");
      return false;
    }
    if (last_.problem.empty() && last_.exit == 0) return true;
    Fail("`" + command + "` " + Outcome(last_));
    return false;
  }

  // Words that follow the command's name in a failure. Exit code 1 with the output "no
  // store\nmore" becomes "exited with 1: no store"; without a line end the whole output is taken.
  static std::string Outcome(const Ran& ran) {
    if (!ran.problem.empty()) return ran.problem;
    std::string first = ran.output.substr(0, ran.output.find('\n'));
    return "exited with " + std::to_string(ran.exit) + (first.empty() ? "" : ": " + first);
  }

  // `part` must occur in `text`, which the caller has checked. In "a\ncannot mount drive C\nb" it
  // is found at 2, the line end before it at 1, so the result runs from 2 up to the next line end.
  static std::string LineWith(const std::string& text, const std::string& part) {
    size_t at = text.find(part);
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, text.find('\n', at) - start);
  }

  bool Expect(bool ok, const std::string& what) {
    std::cout << (ok ? "  ok: " : "  WRONG: ") << what << "\n" << std::flush;
    if (!ok) Fail(what);
    return ok;
  }

  // `path` (relative to the demo folder) holds exactly `expected`; `held`
  // says so when it does, `subject` names the file when it does not.
  bool HostFileIs(const std::string& path, const std::string& expected, const std::string& held,
                  const std::string& subject) {
    std::optional<std::string> bytes = ReadHostFile(folder_ + "/" + path);
    if (!bytes) return Expect(false, subject + " " + path + " is missing");
    if (*bytes != expected) {
      return Expect(false, subject + " " + path + " holds " + Bytes(bytes->size()) + " that differ from the " +
                               Bytes(expected.size()) + " expected");
    }
    return Expect(true, held + " (" + path + ", " + Bytes(expected.size()) + ")");
  }

  // `how` completes the sentence "the live file holds what ...", as in "echo wrote".
  bool LiveIs(const std::string& expected, const std::string& how) {
    return HostFileIs("docs/notes.txt", expected, "the live file holds what " + how, "the live file");
  }
  bool StoreCopyIs(const std::string& expected) {
    return HostFileIs("vault/C/notes.txt", expected, "the store's copy equals it", "the store's copy");
  }
  bool DeletedCopyIs(const std::string& name, const std::string& expected, const std::string& what) {
    return HostFileIs("vault/DELETED/C/" + name, expected, "the deleted area keeps " + what,
                      "the deleted area's copy of " + what);
  }

  std::string folder_, docs_, mnt_, vault_;
  std::string failure_;
  bool fuseUnusable_ = false;
  bool mounted_ = false;
  Ran last_;
};

// Prints the demo's closing line and gives the exit code. Callers return its value directly, so
// removing folders and other messages must come before it.
int Verdict(bool ok, const std::string& text) {
  std::cout << "\ndemo: " << (ok ? "OK" : "FAILED") << " — " << text << "\n" << std::flush;
  return ok ? 0 : 1;
}

// Removes what the demo made: the whole folder when the demo created it,
// else only its contents.
void RemoveDemoFolder(const std::string& folder, bool madeFolder) {
  std::error_code ignored;
  if (madeFolder) {
    fs::remove_all(folder, ignored);
    return;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ignored)) fs::remove_all(e.path(), ignored);
}

}  // namespace

// CLI11 keeps references to the two option fields and fills them while parsing, so `options` must
// outlive the parse and be read after it.
CLI::App* AddDemoCommand(CLI::App* app, DemoOptions* options) {
  CLI::App* demo = app->add_subcommand(
      "demo", "show what Vaultix does: a store, a FUSE mount, shell programs changing a file, restore, verify");
  demo->add_option("--dir", options->dir, "work in this folder (missing or empty) instead of a temporary one");
  demo->add_flag("--keep", options->keep, "leave the folder (protected files, store, daemon log) in place");
  demo->footer(
      "Needs a usable /dev/fuse (and fusermount3 when not root). Runs its own daemon on its own machine\n"
      "folder; touches nothing outside its folder. The last line is \"demo: OK — ...\" (exit 0) or\n"
      "\"demo: FAILED — <what>\" (exit 1). A failed run leaves its folder in place for a look.");
  return demo;
}

int RunDemo(const DemoOptions& options) {
  std::error_code error;
  std::string folder;
  bool madeFolder = false;
  if (options.dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vaultix-demo-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so `pattern` itself is the new
    // folder's path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      return Verdict(false, "cannot make a temporary folder " + pattern + ": " + strerror(errno));
    }
    folder = pattern;
    madeFolder = true;
  } else if (!fs::exists(options.dir, error)) {
    if (!fs::create_directories(options.dir, error)) {
      return Verdict(false, "cannot create " + options.dir + ": " + error.message());
    }
    folder = options.dir;
    madeFolder = true;
  } else if (!fs::is_directory(options.dir, error) || !fs::is_empty(options.dir, error)) {
    return Verdict(false, "--dir " + options.dir + " must be a missing or empty folder");
  } else {
    // madeFolder stays false here: an empty folder that existed before is emptied at the end but
    // not removed.
    folder = options.dir;
  }
  // The path must be absolute, because the shells run in other working folders and get it through
  // the environment. A relative --dir would name a different place there.
  folder = fs::canonical(folder, error).string();

  std::string socket = folder + "/machine/vaultixd.sock";
  // The address needs a byte for the terminating zero, hence >=. On Linux sun_path has 108 bytes,
  // so 107 characters fit; /tmp/vaultix-demo-abcdef/machine/vaultixd.sock takes 46.
  if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    RemoveDemoFolder(folder, madeFolder);
    return Verdict(false, "the folder's path is too long for the daemon's socket (" + socket + " has " +
                              std::to_string(socket.size()) + " characters, at most " +
                              std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " fit); choose a shorter --dir");
  }
  int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    // Saved first, because removing the folder may change errno before the message is built.
    int e = errno;
    RemoveDemoFolder(folder, madeFolder);
    return Verdict(false, std::string("FUSE cannot mount here: /dev/fuse cannot be opened (") + strerror(e) +
                              "); the demo needs a usable /dev/fuse (load the fuse module, or run where it is usable)");
  }
  close(fuse);

  for (const char* d : {"docs", "mnt"}) {
    if (!fs::create_directories(folder + "/" + d, error)) {
      return Verdict(false, "cannot create " + folder + "/" + d + ": " + error.message());
    }
  }
  std::string self = SelfPath();
  std::string path = fs::path(self).parent_path().string();
  if (const char* old = std::getenv("PATH"); old != nullptr && *old) path += std::string(":") + old;
  // Set in this process, so every shell RunShell forks inherits the three variables, and so does
  // what it starts. This has to come before the tour's first command.
  setenv("PATH", path.c_str(), 1);
  setenv("VAULTIX_MACHINE", (folder + "/machine").c_str(), 1);
  setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);

  // The braces zero sa_flags, so there is no SA_RESTART: blocked calls return EINTR and the loops
  // in RunShell retry them. Under the default action a signal would end the demo with the mount
  // still up.
  struct sigaction onStop {};
  onStop.sa_handler = OnInterrupt;
  sigemptyset(&onStop.sa_mask);
  sigaction(SIGINT, &onStop, nullptr);
  sigaction(SIGTERM, &onStop, nullptr);

  std::cout << "Vaultix demo in " << folder << "\n"
            << "  docs/     the directory to protect (drive C: of the daemon's machine)\n"
            << "  mnt/      the FUSE mount where programs work on docs/\n"
            << "  vault/    the directory store that keeps the copies\n"
            << "  machine/  the daemon's machine folder (machine.ini, vaultixd.log)\n"
            << "`vaultix` below is " << self << " (VAULTIX_MACHINE=machine);\n"
            << "\"demo$\" lines run in " << folder << ", \"mnt$\" lines in mnt/, each with /bin/sh -c.\n"
            << std::flush;

  Demo demo(folder);
  demo.Tour();
  if (demo.Failed() && demo.Mounted()) {
    std::cout << "\n== cleaning up after the failed step\n";
    demo.Unmount();
  }
  // Asks the file system too, since a mount command that failed may have left a mount although
  // mounted_ was not set.
  bool stillMounted = demo.Mounted() || IsMountRoot(folder + "/mnt");
  if (!demo.Failed()) {
    if (options.keep) {
      std::cout << "\nkept " << folder << " (docs/notes.txt, vault/, machine/vaultixd.log)\n";
    } else {
      RemoveDemoFolder(folder, madeFolder);
    }
    return Verdict(true,
                   "notes.txt was created, appended to, saved by an editor's rename, deleted and restored "
                   "through the FUSE mount; the store held the right copies at every step, cmp and verify agree");
  }
  // Deleting waits until nothing is mounted, or remove_all would walk into mnt/ and delete through
  // it. Other failures keep the folder, as its log and files show what happened.
  if (demo.FuseUnusable() && !stillMounted && !options.keep) {
    RemoveDemoFolder(folder, madeFolder);
  } else {
    std::cout << "\nleft " << folder << " for a look (the daemon's log: " << folder << "/machine/vaultixd.log)\n";
  }
  return Verdict(false, demo.Failure());
}

}  // namespace vaultix::cli
