/*
 * Runs a private CUPS scheduler for tests, with its configuration, spool, logs and socket under
 * one temporary directory. Starting it checks the prerequisites, writes the configuration, opens
 * the tree to group lp, spawns cupsd and waits until lpstat reports it running; a failed step
 * gives null and a reason. The queue operations run the CUPS command-line tools against that
 * private socket. Destruction stops the scheduler first and then removes the directory.
 */
#include "support/devices/cups_server.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/core/child_stop.hpp"

namespace plenwarth::test {

namespace {

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The recursive iterator does not yield the root itself, so that is changed separately. Root stays
// the owner; only the group gives lp its access.
void chown_tree(const std::filesystem::path& root, gid_t gid) {
    ::chown(root.c_str(), 0, gid);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        ::chown(e.path().c_str(), 0, gid);
}

}  // namespace

std::unique_ptr<CupsServer> CupsServer::start(std::string& why_not) {
    if (!std::filesystem::exists("/usr/sbin/cupsd")) {
        why_not = "cupsd is not installed (Debian package cups)";
        return nullptr;
    }
    if (::geteuid() != 0) {
        why_not = "cupsd needs root to run its jobs as user lp";
        return nullptr;
    }
    group* lp = ::getgrnam("lp");
    if (!lp) {
        why_not = "no group lp on this machine";
        return nullptr;
    }
    std::unique_ptr<CupsServer> s(new CupsServer());
    // mkdtemp replaces the X's in place, so afterwards this string holds the real directory name.
    // From the assignment to dir_ on, each early return also removes the directory through the
    // destructor.
    std::string tmpl = (std::filesystem::temp_directory_path() / "plenwarth-cups-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        why_not = "mkdtemp failed";
        return nullptr;
    }
    s->dir_ = tmpl;
    const auto& d = s->dir_;
    for (const char* sub : {"spool", "spool/tmp", "cache", "log", "run", "state"})
        std::filesystem::create_directories(d / sub);
    s->socket_ = (d / "run" / "cups.sock").string();
    {
        // The enclosing block closes both streams, so the files are complete on disk before cupsd
        // reads them.
        std::ofstream conf(d / "cupsd.conf");
        conf << "Listen " << s->socket_
             << "\nLogLevel warn\nAccessLogLevel all\nMaxJobs 0\nPreserveJobHistory No\n"
             << "<Location />\nOrder allow,deny\nAllow all\n</Location>\n";
        std::ofstream files(d / "cups-files.conf");
        files << "ServerRoot " << d.string() << "\nRequestRoot " << (d / "spool").string()
              << "\nTempDir " << (d / "spool/tmp").string() << "\nCacheDir "
              << (d / "cache").string() << "\nStateDir " << (d / "state").string() << "\nErrorLog "
              << (d / "log/error_log").string() << "\nAccessLog " << (d / "log/access_log").string()
              << "\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n"
              << "User lp\nGroup lp\n";
    }
    // Runs after the files are written, so that they get the group too.
    chown_tree(d, lp->gr_gid);
    // mkdtemp creates the directory for its owner alone; group lp needs read and search permission
    // to reach what lies below.
    std::filesystem::permissions(d, std::filesystem::perms::owner_all |
                                        std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec);
    for (const char* sub : {"spool", "spool/tmp", "cache", "log", "run", "state"})
        std::filesystem::permissions(
            d / sub, std::filesystem::perms::owner_all | std::filesystem::perms::group_all);

    // With -f cupsd stays in the foreground, so the child held here is the scheduler itself and
    // can be watched and stopped.
    auto child = Child::spawn({.argv = {"/usr/sbin/cupsd", "-f", "-c", (d / "cupsd.conf").string(),
                                        "-s", (d / "cups-files.conf").string()},
                               .out = Stdio::Null,
                               .err = Stdio::Null});
    if (!child) {
        why_not = "cupsd did not start: " + child.error();
        return nullptr;
    }
    s->cupsd_ = std::make_unique<Child>(std::move(*child));
    // Up to 10 s for the scheduler to answer on its socket.
    for (int i = 0; i < 100; ++i) {
        // A scheduler that has already exited ends the wait early.
        if (!s->cupsd_->running() || s->cupsd_->try_wait()) break;
        if (std::filesystem::exists(s->socket_)) {
            // The socket file can exist before the scheduler answers, so lpstat has to confirm it.
            auto r = s->tool({"lpstat", "-r"});
            if (r && r->success() && r->out.find("is running") != std::string::npos) return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The log is read now because returning destroys the object and its directory with it.
    why_not = "cupsd did not come up: " + read_text(d / "log/error_log");
    return nullptr;
}

CupsServer::~CupsServer() {
    if (cupsd_) stop_child(*cupsd_, SIGTERM, std::chrono::seconds(5));
    cupsd_.reset();
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Result<ProcessResult> CupsServer::tool(std::vector<std::string> argv) const {
    // CUPS_SERVER points the tool at the private socket, and the C locale keeps its output in
    // English, which the "is running" test in start() relies on.
    return run_process({.argv = std::move(argv),
                        .env_set = {{"CUPS_SERVER", socket_}, {"LC_ALL", "C"}},
                        .timeout = std::chrono::seconds(20)});
}

namespace {
// Separates a tool that gave no result from one that ran and failed, whose error output becomes
// the message.
Status check(const Result<ProcessResult>& r, const char* what) {
    if (!r) return fail(std::string(what) + ": " + r.error());
    if (!r->success()) return fail(std::string(what) + " failed: " + r->err);
    return {};
}
}  // namespace

Status CupsServer::add_raw_queue(const std::string& name, std::uint16_t port) const {
    return check(tool({"lpadmin", "-p" + name, "-E", "-v",
                       "socket://127.0.0.1:" + std::to_string(port), "-m", "raw"}),
                 "lpadmin");
}
// Stops printing only: the queue still accepts jobs and holds them until enable().
Status CupsServer::disable(const std::string& name) const {
    return check(tool({"cupsdisable", name}), "cupsdisable");
}
Status CupsServer::enable(const std::string& name) const {
    return check(tool({"cupsenable", name}), "cupsenable");
}
// Refuses new jobs, while those already queued can still print.
Status CupsServer::reject(const std::string& name) const {
    return check(tool({"cupsreject", name}), "cupsreject");
}
// The result is dropped, so a caller does not learn of a failed cancel.
void CupsServer::cancel_all() const { (void)tool({"cancel", "-a"}); }

}  // namespace plenwarth::test
