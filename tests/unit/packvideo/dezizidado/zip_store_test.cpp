/*
 * Checks the archive writer against bytes assembled by the test itself and against outside
 * readers, so unzip, zipinfo and /usr/bin/python3 must be installed. Entries are stored
 * uncompressed and take their data from memory or from a file. The byte comparison fixes the exact
 * layout, while the readers confirm that other programs accept it. The failure tests fix the order
 * of work: limits and sources are checked before the destination is opened, so a refused call
 * creates no file and leaves an existing one unchanged.
 */
#include "packvideo/dezizidado/zip_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/process.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Low byte first, as the zip format stores its numbers: 0x0800 becomes the bytes 00 08. Zero bytes
// are kept, because the string is built from a list of characters.
std::string le16(unsigned v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// The archive a hand reading of the format gives for `entries` of (name,
// data, CRC).
std::string expected_archive(
    const std::vector<std::tuple<std::string, std::string, std::uint32_t>>& entries) {
    // body collects local headers with names and data; central collects the directory records,
    // which follow after the last entry.
    std::string body, central;
    for (const auto& [name, data, crc] : entries) {
        // Taken before the entry is appended, so it is the start of its local header. An entry
        // a.txt holding "hi" takes 30 + 5 + 2 = 37 bytes, which puts the second entry at offset
        // 37.
        const auto offset = static_cast<std::uint32_t>(body.size());
        // These 26 bytes are the same in the local header and the directory record. The data size
        // appears twice because packed and unpacked sizes are equal for stored data.
        std::string common = le16(20) + le16(0x0800) + le16(0) + le16(0) + le16(0) + le32(crc) +
                             le32(data.size()) + le32(data.size()) + le16(name.size()) + le16(0);
        body += "PK\x03\x04" + common + name + data;
        central += "PK\x01\x02" + le16(20) + common + le16(0) + le16(0) + le16(0) + le32(0) +
                   le32(offset) + name;
    }
    // The end record gives the entry count twice, then the directory's length and its offset. That
    // offset is the body's length, since the directory follows directly.
    return body + central + "PK\x05\x06" + le16(0) + le16(0) + le16(entries.size()) +
           le16(entries.size()) + le32(central.size()) + le32(body.size()) + le16(0);
}

ProcessResult run(std::vector<std::string> argv) {
    // A tool that cannot be run is recorded as a failure, and a default result is returned so the
    // caller does not read a value that is not there.
    auto r = run_process({.argv = std::move(argv), .timeout = 60s});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : ProcessResult{};
}

// GoogleTest builds a new fixture, and with it a new TempDir, for each test, so the tests can
// reuse names such as out.zip.
class ZipStore : public ::testing::Test {
protected:
    fs::path at(const char* name) const { return dir_.path() / name; }
    test::TempDir dir_;
};

TEST_F(ZipStore, TwoEntriesByteForByteAndReadByTheTools) {
    test::write_all(at("src.bin"), "xyz");
    // One entry of each source kind. The second name is 7 bytes long in UTF-8, so a name length
    // counted in characters would fail the comparison.
    ASSERT_TRUE(zip_store_to_file(at("out.zip"), {{"a.txt", ZipSource::bytes("hi")},
                                                  {"空.txt", ZipSource::file(at("src.bin"))}}));
    EXPECT_EQ(test::read_all(at("out.zip")),
              expected_archive({{"a.txt", "hi", 0xd8932aac}, {"空.txt", "xyz", 0xeb8eba67}}));
    struct stat st {};
    ASSERT_EQ(::stat(at("out.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(run({"unzip", "-t", at("out.zip").string()}).success());
    auto info = run({"zipinfo", at("out.zip").string()});
    EXPECT_TRUE(info.success());
    EXPECT_NE(info.out.find("2 files"), std::string::npos) << info.out;
    // Debian's unzip reads the names of a "made by 20" archive as CP437;
    // Python's zipfile honours the UTF-8 flag.
    auto py = run({"/usr/bin/python3", "-c",
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "assert z.testzip() is None\n"
                   "for i in z.infolist():\n"
                   "    print(i.filename, i.flag_bits, i.compress_type, z.read(i).decode())\n",
                   at("out.zip").string()});
    EXPECT_TRUE(py.success()) << py.err;
    // 2048 is the UTF-8 flag 0x0800, and the 0 after it is the stored method.
    EXPECT_EQ(py.out, "a.txt 2048 0 hi\n空.txt 2048 0 xyz\n");
}

TEST_F(ZipStore, EmptyListAndEmptyData) {
    ASSERT_TRUE(zip_store_to_file(at("none.zip"), {}));
    EXPECT_EQ(test::read_all(at("none.zip")), expected_archive({}));
    // Without entries just the end record remains: 4 + 2 + 2 + 2 + 2 + 4 + 4 + 2 = 22 bytes.
    EXPECT_EQ(test::read_all(at("none.zip")).size(), 22u);
    // unzip -t says "empty zipfile" with status 1; zipfile reads it.
    EXPECT_EQ(run({"unzip", "-t", at("none.zip").string()}).exit_code, 1);
    EXPECT_TRUE(run({"/usr/bin/python3", "-c",
                     "import sys, zipfile; assert zipfile.ZipFile(sys.argv[1]).namelist() == []",
                     at("none.zip").string()})
                    .success());

    ASSERT_TRUE(zip_store_to_file(at("empty.zip"), {{"e", ZipSource::bytes("")}}));
    EXPECT_EQ(test::read_all(at("empty.zip")), expected_archive({{"e", "", 0}}));
    EXPECT_TRUE(run({"unzip", "-t", at("empty.zip").string()}).success());
}

// The missing file comes after an entry that can be read, so a writer that created the archive
// first and opened sources as it went would leave a file behind.
TEST_F(ZipStore, MissingSourceFailsBeforeTheDestinationIsTouched) {
    auto r = zip_store_to_file(
        at("out.zip"), {{"a", ZipSource::bytes("x")}, {"b", ZipSource::file(at("missing.bin"))}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "读取证据包源文件失败：No such file or directory");
    EXPECT_FALSE(fs::exists(at("out.zip")));

    test::write_all(at("keep.zip"), "old");
    ASSERT_FALSE(zip_store_to_file(at("keep.zip"), {{"b", ZipSource::file(at("missing.bin"))}}));
    EXPECT_EQ(test::read_all(at("keep.zip")), "old");
}

// The new archive has 37 + 51 + 22 = 110 bytes, far fewer than the 4096 it replaces, so leftover
// bytes would show up behind it.
TEST_F(ZipStore, OverwritesAnExistingDestinationFromItsStart) {
    test::write_all(at("out.zip"), std::string(4096, 'Z'));
    ASSERT_TRUE(zip_store_to_file(at("out.zip"), {{"a.txt", ZipSource::bytes("hi")}}));
    EXPECT_EQ(test::read_all(at("out.zip")), expected_archive({{"a.txt", "hi", 0xd8932aac}}));
}

TEST_F(ZipStore, UncreatableDestination) {
    // With no entries no source can fail, so the error has to come from creating the destination.
    auto r = zip_store_to_file(at("no-such-folder") / "out.zip", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "创建证据包失败：No such file or directory");
}

TEST_F(ZipStore, FileSourcesSpanManyChunks) {
    std::string big;
    // Ends at least 17 bytes past three full chunks, so the source cannot be copied in a single
    // read. The last number may add a few digits more, which is why the final check uses
    // big.size().
    for (std::size_t i = 0; big.size() < 3 * kZipChunkBytes + 17; ++i) big += std::to_string(i);
    test::write_all(at("big.bin"), big);
    ASSERT_TRUE(zip_store_to_file(at("big.zip"), {{"big.bin", ZipSource::file(at("big.bin"))}}));
    EXPECT_TRUE(run({"unzip", "-t", at("big.zip").string()}).success());
    auto py = run({"/usr/bin/python3", "-c",
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "sys.stdout.write(str(len(z.read('big.bin'))))\n",
                   at("big.zip").string()});
    EXPECT_EQ(py.out, std::to_string(big.size()));
}

// The format's 32-bit sizes and offsets and 16-bit counts, checked before
// anything is written.
TEST(ZipLayout, LimitsTable) {
    using L = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // A layout lists pairs of name length and data size. Working on sizes alone lets the table
    // reach 4 GiB without any data.
    const std::uint64_t max = kZipMax32;
    struct Case {
        const char* why;
        L layout;
        bool fits;
    };
    // Each entry takes 30 bytes plus name and data before the directory. A 1-byte name with max -
    // 31 bytes puts the directory at exactly max, which fits; one byte more does not. In the
    // two-entry row the second header would start at 30 + 1 + max - 30 = max + 1.
    const Case cases[] = {
        {"empty", {}, true},
        {"data at the 32-bit limit alone", {{1, max - 31}}, true},
        {"one entry of 4 GiB", {{1, max + 1}}, false},
        {"central directory offset past the limit", {{1, max - 31 + 1}}, false},
        {"second local header offset past the limit", {{1, max - 30}, {1, 0}}, false},
        {"name at the 16-bit limit", {{kZipMaxNameBytes, 0}}, true},
        {"name over the 16-bit limit", {{kZipMaxNameBytes + 1, 0}}, false},
        {"65535 entries", L(kZipMaxEntries, {1, 0}), true},
        {"65536 entries", L(kZipMaxEntries + 1, {1, 0}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(zip_layout_fits(c.layout), c.fits) << c.why;
}

TEST_F(ZipStore, OverTheEntryLimitIsRefusedBeforeWriting) {
    std::vector<ZipEntry> entries(kZipMaxEntries + 1, ZipEntry{"e", ZipSource::bytes("")});
    auto r = zip_store_to_file(at("many.zip"), entries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kZipLimitError);
    EXPECT_FALSE(fs::exists(at("many.zip")));
    // A single entry this time, so the refusal comes from the name, one byte over its limit, and
    // not from the count.
    std::vector<ZipEntry> long_name{{std::string(kZipMaxNameBytes + 1, 'n'), ZipSource::bytes("")}};
    EXPECT_EQ(zip_store_to_file(at("long.zip"), long_name).error(), kZipLimitError);
}

}  // namespace
}  // namespace plenwarth
