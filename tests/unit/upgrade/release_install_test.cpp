// Unpacking release packages: real gzip tars written with libarchive, the
// good layout with its modes, and every entry that could leave the staging
// folder or is not a folder or a regular file.
#include "upgrade/release_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "base/atomic_file.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::upgrade {
namespace {

namespace fs = std::filesystem;

// The defaults describe a regular file of mode 0644, so a case spells out just what differs. The
// tables below fill this struct by position, which makes the order of the fields part of its use.
struct Entry {
    std::string name;
    unsigned type = AE_IFREG;
    unsigned perm = 0644;
    std::string data;
    std::string link;  // symbolic link target
    bool hardlink = false;
};

// Replaces any package already at `file`. It returns void because the ASSERT macros need that, and
// a failed one ends this helper but not the calling test.
void write_tgz(const fs::path& file, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_filetype(en, e.type);
        archive_entry_set_perm(en, e.perm);
        if (!e.link.empty()) archive_entry_set_symlink(en, e.link.c_str());
        // The target is an entry that kGood really holds, so a refusal cannot come from a link
        // that points nowhere.
        if (e.hardlink) archive_entry_set_hardlink(en, "plenwarth-0.2.33/VERSION");
        if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
        // The tar header carries the size ahead of the data, so an entry that gets no body below
        // has to announce zero.
        archive_entry_set_size(en, e.type == AE_IFREG && !e.hardlink ? e.data.size() : 0);
        ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << e.name;
        if (e.type == AE_IFREG && !e.data.empty() && !e.hardlink)
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    // Closing writes the end of the tar and of the gzip stream; before that the package on disk is
    // incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

// lstat reports on the path itself and does not follow a link. A missing path gives 0, which
// matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The modes differ on purpose from those expected after unpacking: 0700 and 0777 folders become
// 0755, 0600 and 0666 files 0644. The sizes matter to the limits test: 5 entries with 7 + 22 +
// 200000 = 200029 bytes.
const std::vector<Entry> kGood = {
    {"plenwarth-0.2.33/", AE_IFDIR, 0700},
    {"plenwarth-0.2.33/VERSION", AE_IFREG, 0600, "0.2.33\n"},
    // No folder entry for bin/: it is made as the file needs it.
    {"./plenwarth-0.2.33/bin/plenwarth", AE_IFREG, 0700, "#!/bin/sh\necho 0.2.33\n"},
    {"plenwarth-0.2.33/share/plenwarth/", AE_IFDIR, 0777},
    {"plenwarth-0.2.33/share/plenwarth/ui.js", AE_IFREG, 0666, std::string(200000, 'u')},
};

class UnpackTest : public ::testing::Test {
protected:
    // Declared first because the two paths below are built from it.
    test::TempDir dir_;
    fs::path package_ = dir_.path() / "p.tar.gz";
    fs::path dest_ = dir_.path() / ".staging-0.2.33";
};

TEST_F(UnpackTest, TheTopFolderIsStrippedAndModesAreFixed) {
    write_tgz(package_, kGood);
    auto done = unpack_package(package_, "0.2.33", dest_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(dest_ / "VERSION"), "0.2.33\n");
    EXPECT_EQ(read_file(dest_ / "share/plenwarth/ui.js"), std::string(200000, 'u'));
    EXPECT_EQ(mode_of(dest_), 0755u);
    EXPECT_EQ(mode_of(dest_ / "bin"), 0755u);
    EXPECT_EQ(mode_of(dest_ / "share/plenwarth"), 0755u);
    EXPECT_EQ(mode_of(dest_ / "bin/plenwarth"), 0755u);
    EXPECT_EQ(mode_of(dest_ / "VERSION"), 0644u);
    EXPECT_EQ(mode_of(dest_ / "share/plenwarth/ui.js"), 0644u);

    // The staging folder must be new.
    auto again = unpack_package(package_, "0.2.33", dest_);
    ASSERT_FALSE(again);
    EXPECT_TRUE(fs::exists(dest_ / "VERSION"))
        << "a refused unpacking leaves a folder it did not make";
}

TEST_F(UnpackTest, EntriesThatCouldLeaveTheFolderOrAreNotPlainAreRefused) {
    struct Case {
        const char* name;
        Entry extra;
        // Compared as a prefix, so a case can give as much of the message as matters to it.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"absolute name", {"/tmp/evil"}, "package entry refused: /tmp/evil"},
        {"a .. part", {"plenwarth-0.2.33/../evil"}, "package entry refused: "},
        {"a .. inside", {"plenwarth-0.2.33/bin/../../evil"}, "package entry refused: "},
        {"another top folder", {"plenwarth-0.2.32/bin/x"}, "package entry refused: "},
        {"a file as the top", {"plenwarth-0.2.33", AE_IFREG}, "package entry refused: "},
        {"symbolic link",
         {"plenwarth-0.2.33/bin/sh", AE_IFLNK, 0777, "", "/bin/sh"},
         "package entry refused: plenwarth-0.2.33/bin/sh (not a folder"},
        {"hard link",
         {"plenwarth-0.2.33/bin/h", AE_IFREG, 0644, "", "", true},
         "package entry refused: plenwarth-0.2.33/bin/h (not a folder"},
        {"character device", {"plenwarth-0.2.33/null", AE_IFCHR}, "package entry refused: "},
        {"fifo", {"plenwarth-0.2.33/fifo", AE_IFIFO}, "package entry refused: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad entry comes last, after five good ones, so the refusal also has to clear away
        // whatever was unpacked before it.
        std::vector<Entry> entries = kGood;
        entries.push_back(c.extra);
        write_tgz(package_, entries);
        auto done = unpack_package(package_, "0.2.33", dest_);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
        // The next case depends on this too, since unpacking into an existing folder is refused.
        EXPECT_FALSE(fs::exists(dest_)) << "nothing of a refused package stays";
        // With the top folder stripped, both names with `..` parts would land here:
        // `.staging-0.2.33/../evil` and `.staging-0.2.33/bin/../../evil` are each `evil` beside
        // the staging folder.
        EXPECT_FALSE(fs::exists(dir_.path() / "evil"));
    }
}

TEST_F(UnpackTest, LimitsAndDamagedPackages) {
    write_tgz(package_, kGood);
    struct Case {
        const char* name;
        // Each case sets one limit and leaves the other at its default, so the error can be traced
        // to that limit.
        UnpackLimits limits;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"too many entries", {.entries = 4}, "package has more than 4 entries"},
        {"too many bytes", {.bytes = 150000}, "package unpacks to more than 150000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto done = unpack_package(package_, "0.2.33", dest_, c.limits);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_FALSE(fs::exists(dest_));
    }
    // A limit is the highest count still accepted: five entries pass a limit of 5, where 4 was
    // refused above. The implied bin/ folder does not count as an entry.
    EXPECT_TRUE(unpack_package(package_, "0.2.33", dest_, {.entries = 5, .bytes = 200100}));
    fs::remove_all(dest_);

    // Cut in half, not an archive at all, and an empty one.
    const std::string bytes = *read_file(package_);
    for (const std::string& text : {bytes.substr(0, bytes.size() / 2), std::string("not a tar")}) {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before it is unpacked. The good package was read into `bytes` beforehand because
        // this overwrites it.
        std::ofstream(package_, std::ios::binary | std::ios::trunc) << text;
        auto done = unpack_package(package_, "0.2.33", dest_);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("package damaged: ")) << done.error();
        EXPECT_FALSE(fs::exists(dest_));
    }
    // An archive without entries is still well formed, so it gets an error of its own and not the
    // one for damage.
    write_tgz(package_, {});
    auto empty = unpack_package(package_, "0.2.33", dest_);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "package is empty");
}

}  // namespace
}  // namespace plenwarth::upgrade
