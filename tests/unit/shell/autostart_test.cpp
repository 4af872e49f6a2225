/*
 * Checks the desktop entry text and the file that holds it by reading them back the way a desktop
 * launcher would. launched_argv undoes the layers of escaping with GLib, so the tests compare real
 * arguments and not the escaped form. The file tests point XDG_CONFIG_HOME into a sandbox, then
 * look at the path chosen, at the returned flag that says whether something was written, and at
 * the file itself.
 */
#include "shell/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/brand.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::shell {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::ScopedEnv;
using test::write_all;

// What a launcher runs for the entry: the key file's string value, split as
// a shell would (GLib's desktop launcher does exactly this), then "%%" read
// as "%" in each argument.
std::vector<std::string> launched_argv(const std::string& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> out;
    // Text that does not parse yields an empty vector, which equals none of the expected argument
    // lists.
    if (g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
            for (gint i = 0; i < argc; ++i) {
                std::string arg = argv[i];
                // Each "%%" loses one character and the search goes on after the one kept:
                // "100%%u" is found at 3, becomes "100%u", and the next search starts at 4.
                // Without the step past it, a kept "%" could pair with a following one.
                for (std::size_t at = 0; (at = arg.find("%%", at)) != std::string::npos; ++at)
                    arg.erase(at, 1);
                out.push_back(arg);
            }
            // argv is allocated only by a successful split, so it is freed inside the branch; exec
            // may still be null below, which g_free accepts.
            g_strfreev(argv);
        }
        g_free(exec);
    }
    g_key_file_free(file);
    return out;
}

TEST(Autostart, ExecLineRunsTheStartTimeExecutableWithMinimizedWhateverItsPath) {
    const char* paths[] = {
        "/usr/bin/plenwarth",
        "/opt/My Apps/plenwarth",             // a blank
        "/home/a\"b/plenwarth",               // a double quote
        "/home/$HOME/`id`/plenwarth",         // expansion characters
        "/home/back\\slash/plenwarth",        // a backslash (escaped twice)
        "/home/100%u/plenwarth",              // a field code look-alike
        "/home/it's/plenwarth",               // a single quote
        "/tmp/line\nbreak/tab\there",         // key file escapes
        "/srv/a;b|c&d>e<f~g*h?i#j(k)l/plen",  // every other reserved character
        "/srv/中文目录/plenwarth",
    };
    for (const char* path : paths) {
        const auto entry = autostart_entry(path, "Trevolan Plenwarth");
        EXPECT_EQ(launched_argv(entry), (std::vector<std::string>{path, "--minimized"})) << entry;
        // The first line end after "Exec=" has to be the one just before "Terminal=", so a raw
        // line break from the path cannot pass.
        EXPECT_EQ(entry.find('\n', entry.find("Exec=")), entry.find("\nTerminal="))
            << "one Exec line: " << entry;
    }
}

// A launcher lists the entry under its Name: the edition's product name.
TEST(Autostart, TheEntryIsNamedByTheEdition) {
    for (const auto& row : commands::brand_record_texts()) {
        const auto names = commands::edition_names(row.id);
        const std::string entry = autostart_entry("/usr/bin/plenwarth", names.product_name);
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(
            g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
        gchar* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
        EXPECT_STREQ(name, names.product_name.c_str()) << row.id;
        g_free(name);
        g_key_file_free(file);
    }
}

TEST(Autostart, PlainPathIsNotQuoted) {
    EXPECT_EQ(desktop_exec_arg("/usr/bin/plenwarth"), "/usr/bin/plenwarth");
    // A blank alone is enough to call for quotes.
    EXPECT_EQ(desktop_exec_arg("/opt/a b"), "\"/opt/a b\"");
}

class AutostartFileTest : public test::SandboxTest {};

TEST_F(AutostartFileTest, WrittenOnceAndRewrittenOnlyWhenItDiffers) {
    ScopedEnv xdg("XDG_CONFIG_HOME", (home() / "cfg").string());
    const fs::path entry = home() / "cfg" / "autostart" / "plenwarth.desktop";
    ASSERT_EQ(autostart_path(), entry);

    auto first = enable_autostart("/opt/plenwarth/plenwarth", "Trevolan Plenwarth");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_EQ(read_all(entry), autostart_entry("/opt/plenwarth/plenwarth", "Trevolan Plenwarth"));
    // The inode number is noted because a rewrite with the same text would leave the content
    // equal; a new file renamed into place has another inode.
    struct stat before {};
    ASSERT_EQ(::stat(entry.c_str(), &before), 0);

    auto again = enable_autostart("/opt/plenwarth/plenwarth", "Trevolan Plenwarth");
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    struct stat after {};
    ASSERT_EQ(::stat(entry.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged entry is not replaced";

    // An entry that names another executable, as after the program was moved, has to be written
    // again in full.
    write_all(entry, "[Desktop Entry]\nExec=/old/place/plenwarth --minimized\n");
    auto moved = enable_autostart("/opt/plenwarth/plenwarth", "Trevolan Plenwarth");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(read_all(entry), autostart_entry("/opt/plenwarth/plenwarth", "Trevolan Plenwarth"));
}

TEST_F(AutostartFileTest, ConfigHomeFallsBackToDotConfigWhenUnsetEmptyOrRelative) {
    for (const char* value : {"", "relative/cfg"}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", std::string(value));
        EXPECT_EQ(autostart_path(), home() / ".config" / "autostart" / "plenwarth.desktop")
            << value;
    }
    ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(autostart_path(), home() / ".config" / "autostart" / "plenwarth.desktop");
}

}  // namespace
}  // namespace plenwarth::shell
