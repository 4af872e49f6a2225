/*
 * Builds a test CA and a server certificate signed by it, by running the openssl command line in a
 * fresh temporary folder. The work sits in the initialiser of a function-local static, so it runs
 * on the first call and later callers share the same paths. The steps feed one another through
 * files in that folder: CA key and certificate, server key and request, extension file, then the
 * signing.
 */
#include "fakecloud/fake_pki.hpp"

#include <stdlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace plenwarth::test::fake {

namespace {
// Running in cwd lets the arguments name files relatively. A failure to start and an unsuccessful
// run both end as an exception, and the merged stderr puts openssl's own message in its text.
void run_openssl(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    ProcessOptions opts;
    opts.argv = {"openssl"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = cwd;
    opts.merge_stderr = true;
    opts.timeout = std::chrono::seconds{30};
    auto r = run_process(opts);
    if (!r || !r->success())
        throw std::runtime_error("openssl failed: " + (r ? r->out : r.error()));
}
}  // namespace

const TestPki& test_pki() {
    static const TestPki pki = [] {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "plenwarth-pki-XXXXXX").string();
        // mkdtemp overwrites the X's inside tmpl, so the folder's real name can be taken from tmpl
        // only after this call.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        TestPki p;
        p.dir = tmpl;
        // Shared by both key requests. "-nodes" leaves the key unencrypted, so openssl never stops
        // to ask for a passphrase.
        auto ec = std::vector<std::string>{"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
        std::vector<std::string> ca = {"req", "-x509"};
        ca.insert(ca.end(), ec.begin(), ec.end());
        ca.insert(ca.end(),
                  {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                   "/CN=Plenwarth Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        run_openssl(ca, p.dir);
        std::vector<std::string> csr = {"req"};
        csr.insert(csr.end(), ec.begin(), ec.end());
        csr.insert(csr.end(),
                   {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
        run_openssl(csr, p.dir);
        {
            std::FILE* f = std::fopen((p.dir / "server.ext").c_str(), "w");
            if (!f) throw std::runtime_error("cannot write server.ext");
            std::fputs(
                "subjectAltName=IP:127.0.0.1,DNS:data.test\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n",
                f);
            // Closing flushes the buffered text, which must be on disk before the signing step
            // reads it.
            std::fclose(f);
        }
        run_openssl(
            {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
            p.dir);
        p.ca = p.dir / "ca.pem";
        p.cert = p.dir / "server.pem";
        p.key = p.dir / "server.key";
        return p;
    }();
    // The throw-away keys go with the process.
    static const struct Cleanup {
        std::filesystem::path dir;
        // The error_code overload keeps a failed removal from throwing out of a destructor at
        // process exit.
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{pki.dir};
    return pki;
}

}  // namespace plenwarth::test::fake
