/*
 * Exercises atomic file writing, the sweep of its leftovers, plain reading and folder creation
 * against a real file system. The cases work in temporary folders and judge by what is on disk
 * afterwards: content, mode bits and the names beside the target. Failures are provoked for real,
 * by a file size limit, a folder without write permission, a folder standing at the target's name
 * or a symbolic link in the sibling's place. The size limit and the dropped user id belong to a
 * whole process, so those two cases do that part in a separate one.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/core/case_alone.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::TempDir;
using test::write_all;

// The mask drops the file type that st_mode also carries, so a regular file reads as 0600 and not
// 0100600. If stat fails, the zeroed struct gives 0 beside the recorded failure.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Files written while this lives may hold at most `limit` bytes (also for
// root); a longer write fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Ignored before the limit drops: the signal's default action would end the process, while
        // an ignored one lets write return EFBIG.
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        // Only the soft limit moves. The hard limit stays as it was, so the destructor can raise
        // the soft one again without privileges.
        lim.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Lifts the limit before the old handler returns, so the low limit never meets the default
    // signal action.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

// Names in the folder other than `keep`.
std::vector<std::string> others(const fs::path& dir, std::string_view keep) {
    std::vector<std::string> out;
    // Looks at one level only and in no fixed order, so the callers just ask whether the result is
    // empty.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
}

TEST(AtomicFile, WritesOwnerOnlyAndReplaces) {
    TempDir dir;
    fs::path p = dir.path() / "state.json";
    // With umask 0 nothing is masked out of a new file's mode, so the 0600 below must come from
    // the writer itself.
    mode_t old_umask = ::umask(0);  // a wide umask changes nothing
    ASSERT_TRUE(write_file_atomic(p, "first"));
    ::umask(old_umask);
    EXPECT_EQ(read_all(p), "first");
    EXPECT_EQ(mode_of(p), 0600u);

    ::chmod(p.c_str(), 0666);
    // An empty write is still a full replacement: it leaves a file of zero bytes, not the old
    // text.
    ASSERT_TRUE(write_file_atomic(p, ""));
    EXPECT_EQ(read_all(p), "");
    EXPECT_EQ(mode_of(p), 0600u) << "a wider mode before does not survive";

    // 3 << 20 is 3145728 bytes (3 MiB), compared whole, so a write cut short would show.
    std::string big(3 << 20, 'x');
    ASSERT_TRUE(write_file_atomic(p, big));
    EXPECT_EQ(read_all(p), big);
    // The calls above leave the mode out and get 0600; an explicit mode takes its place, also over
    // an existing file.
    ASSERT_TRUE(write_file_atomic(p, "{}", 0640));
    EXPECT_EQ(mode_of(p), 0640u);
    EXPECT_TRUE(others(dir.path(), "state.json").empty()) << "no temporary sibling left";
}

// The limit is the process's: beside threads earlier cases left running it
// would fail them or they it, so the case runs in a process of its own.
TEST(AtomicFile, FailedWriteKeepsThePreviousContent) {
    // The string must match the suite and case name below, so rename them together. GoogleTest
    // skips names that begin with DISABLED_, which keeps the inner case out of a normal run.
    test::run_case_alone("DISABLED_AtomicFileAlone.FailedWriteKeepsThePreviousContent");
}

TEST(DISABLED_AtomicFileAlone, FailedWriteKeepsThePreviousContent) {
    TempDir dir;
    fs::path p = dir.path() / "config.toml";
    // Saved before the limit applies, so there is something to lose.
    ASSERT_TRUE(write_file_atomic(p, "old = 1\n"));
    {
        // 4096 bytes against 16 allowed: the write can begin but not finish. The inner scope lifts
        // the limit again before the checks that follow it.
        FileSizeLimit limit(16);
        auto st = write_file_atomic(p, std::string(4096, 'n'));
        ASSERT_FALSE(st);
        // The error is the system's own text for the code, so the test builds it from EFBIG
        // instead of spelling out a wording.
        EXPECT_EQ(st.error(), std::error_code(EFBIG, std::generic_category()).message());
    }
    EXPECT_EQ(read_all(p), "old = 1\n");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_TRUE(others(dir.path(), "config.toml").empty()) << "the failed sibling is removed";
}

// Runs `write_file_atomic(path, data)` as a user who may not write into the
// folder: a forked child that drops to "nobody" when the test runs as root
// (root writes anywhere). Returns the child's result: 0 written, 1 refused.
int write_in_read_only_folder(const fs::path& dir, const fs::path& path, std::string_view data) {
    const bool root = ::geteuid() == 0;
    // The child becomes this same id, so it owns the folder, and 0500 lets its owner list and
    // enter but not create names.
    if (root) {
        EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(::chmod(dir.c_str(), 0500), 0);
    pid_t child = ::fork();
    // The child leaves through _exit, so exit handlers and output buffers copied by fork are not
    // run or flushed a second time.
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. Exit code
        // 2 keeps a failed drop apart from both results.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        ::_exit(write_file_atomic(path, data) ? 0 : 1);
    }
    // The mode is restored only after the child has ended; earlier, the child might find the
    // folder writable.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(dir.c_str(), 0700);
    if (root) {
        EXPECT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }
    // A child killed by a signal gives -1, which matches neither result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AtomicFile, ReadOnlyFolderKeepsThePreviousContent) {
    TempDir dir;
    fs::path sub = dir.path() / "state";
    fs::create_directory(sub);
    ::chmod(dir.path().c_str(), 0755);  // "nobody" may reach the folder
    fs::path p = sub / "config.toml";
    ASSERT_TRUE(write_file_atomic(p, "old = 1\n"));
    // When not run as root, the child owns the file and could write it in place. The refusal shows
    // that a save needs the folder, where the new sibling has to be created.
    EXPECT_EQ(write_in_read_only_folder(sub, p, "new = 2\n"), 1);
    EXPECT_EQ(read_all(p), "old = 1\n");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_TRUE(others(sub, "config.toml").empty());
}

TEST(AtomicFile, FailedRenameKeepsTheTarget) {
    TempDir dir;
    fs::path p = dir.path() / "target";
    // A regular file cannot be renamed over a folder, so the write gets as far as its last step
    // and must then clean up its sibling.
    fs::create_directory(p);
    write_all(p / "inside", "keep");
    EXPECT_FALSE(write_file_atomic(p, "data"));
    EXPECT_EQ(read_all(p / "inside"), "keep");
    EXPECT_TRUE(others(dir.path(), "target").empty());
}

TEST(AtomicFile, WriteViaNamedSiblingTellsTheFailedStep) {
    // Whether or not the write waits for the disk, it ends the same way.
    for (const FileSync sync : {FileSync::Full, FileSync::None}) {
        SCOPED_TRACE(sync == FileSync::Full ? "synced" : "unsynced");
        TempDir dir;
        const fs::path p = dir.path() / "queue.jsonl";
        const fs::path tmp = dir.path() / "queue.jsonl.tmp";
        write_all(tmp, std::string(5000, 'x'));  // left over from a crash: truncated and reused
        ::chmod(tmp.c_str(), 0644);
        // The sibling already exists with mode 0644, and a mode given at open counts only for new
        // files, so 0600 has to be set explicitly.
        ASSERT_TRUE(write_file_via(p, tmp, "new", 0600, sync));
        EXPECT_EQ(read_all(p), "new");
        EXPECT_EQ(mode_of(p), 0600u);
        EXPECT_FALSE(fs::exists(tmp));

        fs::create_symlink(dir.path() / "elsewhere", tmp);  // never followed
        auto failed = write_file_via(p, tmp, "other", 0600, sync);
        ASSERT_FALSE(failed);
        // A sibling that cannot be opened counts as the Write step. The link's goal does not
        // exist, so following it would have created "elsewhere".
        EXPECT_EQ(failed.error().step, WriteStep::Write);
        EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
        EXPECT_EQ(read_all(p), "new");
        // With the link still there, the next call would stop at Write again and never reach the
        // rename.
        fs::remove(tmp);

        const fs::path busy = dir.path() / "busy";
        fs::create_directories(busy / "inside");
        // Here the sibling is written and only the rename fails. The text is the bare system
        // message, without a path, and the sibling is gone afterwards.
        failed = write_file_via(busy, tmp, "x", 0600, sync);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().step, WriteStep::Rename);
        EXPECT_EQ(failed.error().text, "Is a directory");
        EXPECT_FALSE(fs::exists(tmp));
    }
}

TEST(AtomicFile, StartUpSweepTakesOnlyOldLeftoversOfASave) {
    TempDir dir;
    struct Row {
        const char* name;
        bool old;
        bool removed;
        const char* why;
    };
    const Row rows[] = {
        {".bindings.toml.tmp-0123456789ab", true, true, "a killed atomic write"},
        {".bindings.toml.tmp-0123456789ab.x", true, false, "not exactly that form"},
        {".bindings.toml.tmp-0123456789AB", true, false, "upper-case digits"},
        {"bindings.toml.new", true, true, "a killed save through the fixed sibling"},
        {"selfcheck-state.json.new", true, true, "a JSON state file's sibling"},
        {"dim-queue.jsonl.new", true, true, "a queue's sibling"},
        {"diag-queue.jsonl.tmp", true, true, "a queue's killed rewrite or compaction"},
        {"wes-outbox.jsonl.tmp", false, false, "young: a compaction may be running"},
        {".jsonl.tmp", true, false, "no queue's name before the suffix"},
        {"notes.tmp", true, false, "no queue's temporary"},
        {"bindings.toml.new", false, false, "young: another instance may be saving"},
        {"notes.new", true, false, "no state file's sibling"},
        {"bindings.toml", true, false, "a state file itself"},
        {"toml.new", true, false, "no state file's name before the suffix"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ": " + row.why);
        const auto path = dir.path() / row.name;
        write_all(path, "x");
        // Old means five minutes against the sweep's limit of one; the other rows keep the time of
        // their creation just now.
        if (row.old)
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(5));
        const auto removed = sweep_temp_siblings(dir.path(), std::chrono::minutes(1));
        EXPECT_EQ(!fs::exists(path), row.removed);
        // Each row's file is alone in the folder, so the returned list has one entry or none.
        EXPECT_EQ(removed.size(), row.removed ? 1u : 0u);
        // Does nothing if the sweep already took the file; otherwise it clears the folder for the
        // next row.
        fs::remove(path);
    }
    // A folder of a sibling's name is left alone.
    fs::create_directory(dir.path() / "bindings.toml.new");
    // Aged as well, so that being a folder is what spares it, not being young.
    fs::last_write_time(dir.path() / "bindings.toml.new",
                        fs::file_time_type::clock::now() - std::chrono::minutes(5));
    EXPECT_TRUE(sweep_temp_siblings(dir.path(), std::chrono::minutes(1)).empty());
}

TEST(AtomicFile, MissingFolderFails) {
    TempDir dir;
    // The writer does not create parents; create_dirs does that.
    EXPECT_FALSE(write_file_atomic(dir.path() / "no" / "file", "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

TEST(AtomicFile, ReadFileTellsAbsenceFromOtherFailures) {
    TempDir dir;
    auto missing = read_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    auto is_dir = read_file(dir.path());
    ASSERT_FALSE(is_dir);
    EXPECT_NE(is_dir.error(), std::errc::no_such_file_or_directory);
    // The length is given because the text holds a zero byte, where a plain literal would end.
    write_all(dir.path() / "bin", std::string_view("a\0b\xff", 4));
    EXPECT_EQ(read_file(dir.path() / "bin").value(), std::string("a\0b\xff", 4));
    // Sizes around the read block, and a file the size of which says nothing.
    for (std::size_t size :
         {std::size_t{0}, std::size_t{65535}, std::size_t{65537}, std::size_t{300001}}) {
        std::string big(size, 'x');
        // Marks every 997th byte with a changing letter (0 gives 'a', 997 gives 'j', as 997 % 26
        // is 9), so a lost or repeated block would show.
        for (std::size_t i = 0; i < size; i += 997) big[i] = static_cast<char>('a' + i % 26);
        write_all(dir.path() / "big", big);
        EXPECT_EQ(read_file(dir.path() / "big").value(), big) << size;
    }
    // Its reported size is 0, so the content can only come from reading until the end.
    auto proc = read_file("/proc/self/status");
    ASSERT_TRUE(proc);
    EXPECT_TRUE(proc->starts_with("Name:")) << *proc;
}

TEST(AtomicFile, CreateDirsMakesParentsPrivate) {
    TempDir dir;
    fs::path deep = dir.path() / "a" / "b c" / "d";
    mode_t old_umask = ::umask(0);
    ASSERT_TRUE(create_dirs(deep));
    ::umask(old_umask);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    EXPECT_TRUE(create_dirs(deep)) << "an existing folder is fine";
    write_all(dir.path() / "file", "x");
    // A regular file is no substitute for a folder, neither as the last name nor as a parent.
    EXPECT_FALSE(create_dirs(dir.path() / "file"));
    EXPECT_FALSE(create_dirs(dir.path() / "file" / "sub"));
}

}  // namespace
}  // namespace plenwarth
