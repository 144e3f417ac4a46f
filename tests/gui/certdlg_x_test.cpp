// The certificate accept dialog and viewer under openbox, on certificates made here with
// openssl: hostile organisation texts are shown exactly, the viewer's values equal the
// openssl tool's, and every way out but Accept declines.
#include "harness/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "dialogs/gui.h"
#include "foundation/tls.h"
#include "session/certstore.h"
#include "session/config.h"
#include "session/settings.h"
#include "src/lxpmxclientprotocol.h"
#include "src/protocol_elements.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"
#include "utils/testhook.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

using harness::HookWidget;

namespace {

// Certificates are made as files in one shared temporary directory, or built in memory, and handed
// to the accept dialog. That dialog keeps the test thread in an event loop until it is closed, so
// `driven` runs it there while a second thread finds widgets and sends clicks and keys. What the
// driver reads goes into locals captured by reference, checked once both sides have ended. Driver
// steps that touch GTK objects directly are passed back to the GUI thread with `onMain`. One test
// goes a layer up and lets a TLS handshake with a child server process raise the dialog.
harness::TempDir *certs;

// Passed for both printf-style callbacks of `LXPMInit`; drops whatever they are given.
void quiet(const char *, ...) {}

using guienv::hook;

// The directory is created in the set-up step and deleted in the tear-down step, so `certs` is
// valid only while tests run and must not be used from static initialisers.
guienv::Options guiOptions()
{
    guienv::Options o;
    o.setUp = [] {
        int loaded = 0;
        // Both libraries are named by their OpenSSL 3 file names; `loaded` reports whether that
        // worked, and without it no test here could read a certificate.
        LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quiet, quiet, SSLCheckCertificate, 1);
        ASSERT_EQ(loaded, 1);
        certs = new harness::TempDir();
    };
    o.tearDown = [] { delete certs; };
    return o;
}
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. Google Test takes ownership of the environment and deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guiOptions()));

// Leaves `<name>.pem` and an unencrypted `<name>.key` in the shared directory, and the TLS test
// later hands such a pair to its server. A name used twice overwrites the earlier files, so each
// certificate needs its own. The caller frees the result with `freeCert`.
VxwCert *makeCert(const std::string &name, const std::string &subject)
{
    std::string pem = certs->file(name + ".pem");
    EXPECT_EQ(harness::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                                    subject, "-utf8", "-keyout", certs->file(name + ".key"), "-out", pem}),
              0);
    FILE *f = fopen(pem.c_str(), "r");
    VxwCert *c = VXW_PEM_read_X509(f);
    if (f)
        fclose(f);
    return c;
}

// A `VxwCert` is handled here as OpenSSL's own `X509`, the same cast `makeRawCert` makes the other
// way. `X509_free` accepts null.
void freeCert(VxwCert *c)
{
    X509_free(reinterpret_cast<X509 *>(c));
}

// Runs `call`, which shows the dialog, on the current thread and `driver` on a second one, and
// returns the result of `call`. The driver must close what `call` opens, or `call` does not come
// back.
template <class Call>
int driven(const std::function<void()> &driver, Call call)
{
    // Thirty rounds of 5 ms, about 150 ms, let events left over from an earlier window be handled
    // before the next one is shown.
    for (int i = 0; i < 30; i++) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
    // Atomic because the driver thread sets it while this thread polls it.
    std::atomic<bool> done(false);
    std::thread t([&] {
        driver();
        done = true;
    });
    int r = call();
    // The dialog may return while the driver is still waiting for its window to vanish. Events
    // must go on being handled until then, as the dialog's own loop has ended; a bare `join` would
    // leave the GUI standing still.
    while (!done) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
    t.join();
    return r;
}

}  // namespace

TEST(CertificateAccept, WaysOutAndShownOrganisations)
{
    // In `-subj` a slash starts a new field, so the one in the closing tag is escaped with a
    // backslash: the unit becomes `<i>unit</i>`. The ampersand and angle brackets would be taken
    // as markup if the dialog did not escape them.
    VxwCert *cert = makeCert("att", "/CN=server.example/O=AT&T <Lab>/OU=<i>unit<\\/i>");
    // Has no organisation at all, for the row that expects the placeholder text.
    VxwCert *bare = makeCert("bare", "/CN=bare.example");
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(bare, nullptr);
    // One way out per row: either `button` or `keys` is set and the other is null. `result` is
    // what the dialog must return, `to` the organisation it must show.
    struct Row {
        VxwCert *cert;
        const char *button, *keys;
        int result;
        const char *to;
    } rows[] = {
        {cert, "btnAccept", NULL, 1, "AT&T <Lab>"}, {cert, NULL, "alt+a", 1, "AT&T <Lab>"},
        {cert, "btnDecline", NULL, 0, "AT&T <Lab>"}, {cert, NULL, "Escape", 0, "AT&T <Lab>"},
        {cert, NULL, "alt+F4", 0, "AT&T <Lab>"},     {bare, NULL, "Escape", 0, "<Not Part Of Certificate>"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.button ? r.button : r.keys);
        std::string to;
        // Stays -1 until the timer below has run, so 0 can only come from the second call.
        int second = -1;
        int got = driven(
            [&] {
                HookWidget w;
                ASSERT_TRUE(hook->wait_widget("lblTxtTo", &w));
                to = w.text;
                if (r.button) {
                    HookWidget b;
                    ASSERT_TRUE(hook->wait_widget(r.button, &b));
                    harness::click_widget(b);
                } else {
                    harness::key_in(w.window, r.keys);
                }
                // Waiting for the label to go keeps the next row from finding this row's window.
                hook->wait_gone("lblTxtTo");
            },
            [&] {
                // The timer can fire only once the dialog's event loop is running, so the second
                // call is made from inside the first. Returning `FALSE` removes the timer after
                // one shot.
                guint id = g_timeout_add(1, +[](gpointer out) -> gboolean {
                    *(int *)out = RunCertificateAcceptDlg(NULL, "again");
                    return FALSE;
                }, &second);
                int rc = RunCertificateAcceptDlg(r.cert, "server.example:5500");
                // A timer that has not fired still holds a pointer to the local `second`, so it is
                // removed before that goes out of scope. One that has fired is already gone and
                // must not be removed again.
                if (second == -1)
                    g_source_remove(id);
                return rc;
            });
        EXPECT_EQ(got, r.result);
        EXPECT_EQ(to, r.to);
        EXPECT_EQ(second, 0);  // refused at once while the dialog was open
    }
    freeCert(cert);
    freeCert(bare);
}

TEST(CertificateView, ValuesEqualTheOpensslTool)
{
    // Issued by a certificate authority of its own, so that subject and issuer differ.
    const std::string d = certs->path();
    // The authority's certificate is valid for 30 days and the issued one for 20, and their names
    // differ in each field, so a viewer that mixed up the two would be noticed. The serial is
    // fixed to a known value.
    ASSERT_EQ(harness::run_command(
                  {"sh", "-c",
                   "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=ca.example/O=CA "
                   "Org/OU=CA Unit' -keyout ca.key -out ca.pem 2>/dev/null && openssl req -new -newkey rsa:2048 -nodes "
                   "-subj '/CN=view.example/O=Org \"x\"/OU=Unit' -keyout view.key -out view.csr 2>/dev/null && "
                   "openssl x509 -req -in view.csr -CA ca.pem -CAkey ca.key -set_serial 0x0a1b2c -days 20 -sha256 "
                   "-out view.pem 2>/dev/null"}),
              0);
    FILE *f = fopen(certs->file("view.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    VxwCert *cert = VXW_PEM_read_X509(f);
    fclose(f);
    ASSERT_NE(cert, nullptr);
    std::string ref;
    // The multiline option puts each name field on an indented line of its own under `subject=` or
    // `issuer=`, and `-esc_msb` keeps non-ASCII letters unescaped.
    harness::run_command({"openssl", "x509", "-in", certs->file("view.pem"), "-noout", "-subject", "-issuer",
                          "-serial", "-dates", "-fingerprint", "-sha256", "-nameopt", "multiline,utf8,-esc_msb"},
                         &ref);
    // "key=value" lines, and the multiline name fields as "subject.commonName" and so on.
    std::map<std::string, std::string> fields;
    {
        std::string section;
        size_t at = 0;
        while (at < ref.size()) {
            size_t end = ref.find('\n', at);
            std::string line = ref.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? ref.size() : end + 1;
            // Splits at the first equals sign, so a value that contains one stays whole.
            size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            // An indented line belongs to the last section seen. Under `subject=`, a line `
            // commonName   = view.example` loses the blanks in its key and those before its value
            // and is stored as `subject.commonName` with `view.example`.
            if (line[0] == ' ') {
                std::string key = line.substr(0, eq), value = line.substr(eq + 1);
                key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
                fields[section + "." + key] = value.substr(value.find_first_not_of(' '));
            } else if (eq + 1 == line.size()) {
                // Nothing after the equals sign: the line opens a section, such as `subject`.
                section = line.substr(0, eq);
            } else {
                fields[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
    }
    // A key the tool did not print yields a text that no label shows, and it differs from the
    // `(none)` of a missing label, so two absent values cannot compare equal.
    auto field = [&](const std::string &key) { return fields.count(key) ? fields[key] : "(missing " + key + ")"; };
    // Longer than the 255 characters the viewer's title keeps, so the cut is tested too.
    std::string peer(300, 'p');
    harness::HookSnapshot view;
    std::string title;
    driven(
        [&] {
            HookWidget w;
            ASSERT_TRUE(hook->wait_widget("lblTxtTo", &w));
            harness::key_in(w.window, "Return");  // the default button opens the viewer
            HookWidget sha;
            ASSERT_TRUE(hook->wait_widget("lblTxtSHA", &sha));
            // The snapshot is taken while the viewer is open and searched by name after both
            // windows have closed.
            view = hook->read();
            // Two windows are open now; the viewer is the one that holds the fingerprint label.
            for (auto &win : view.windows)
                if (win.id == sha.window)
                    title = win.title;
            // The viewer goes first, then the accept dialog below it, each awaited before the next
            // key.
            harness::key_in(sha.window, "Escape");
            hook->wait_gone("lblTxtSHA");
            harness::key_in(w.window, "Escape");
            hook->wait_gone("lblTxtTo");
        },
        [&] { return RunCertificateAcceptDlg(cert, peer.c_str()); });
    auto text = [&](const char *name) {
        const HookWidget *w = view.widget(name);
        return w ? w->text : std::string("(none)");
    };
    EXPECT_EQ(text("lblTxtToCN"), field("subject.commonName"));
    EXPECT_EQ(text("lblTxtToO"), field("subject.organizationName"));
    EXPECT_EQ(text("lblTxtToOU"), field("subject.organizationalUnitName"));
    EXPECT_EQ(text("lblTxtByCN"), field("issuer.commonName"));
    EXPECT_EQ(text("lblTxtByO"), field("issuer.organizationName"));
    EXPECT_EQ(text("lblTxtByOU"), field("issuer.organizationalUnitName"));
    // Fixed texts as well, so that an error in the parsing above cannot hide one in the viewer.
    EXPECT_EQ(text("lblTxtToO"), "Org \"x\"");
    EXPECT_EQ(text("lblTxtByO"), "CA Org");
    EXPECT_EQ(text("lblTxtIssued"), field("notBefore"));
    EXPECT_EQ(text("lblTxtSHA"), field("sha256 Fingerprint"));
    std::string serial = text("lblTxtToSN");
    // With any colons between the bytes dropped, the serial 0x0a1b2c must read `0A1B2C`, as the
    // tool prints it.
    serial.erase(std::remove(serial.begin(), serial.end(), ':'), serial.end());
    EXPECT_EQ(serial, field("serial"));
    EXPECT_EQ(text("lblTxtExpires"), field("notAfter"));
    EXPECT_EQ(text("lblTxtSignatureAlgorithm"), "sha256WithRSAEncryption");
    EXPECT_EQ(title, "Certificate Viewer: \"" + std::string(255, 'p') + "\"");
    freeCert(cert);
}

namespace {

// One run of the simulated connection server (tests/peer) with a script of steps.
struct ConnServer {
    // Stays at -1 until the fork, and the destructor acts only on a positive value: `kill` with -1
    // would signal every process it may.
    pid_t pid = -1;
    int port = 0;
    // Starts the server as a child and returns once it has reported its port, so a caller can
    // connect at once. Port 0 lets the system choose a free one; the child prints a line such as
    // `PORT 40123` on its standard output. False means that no such line came.
    bool start(const std::string &script, const std::string &dir)
    {
        std::string sp = dir + "/script.json", log = dir + "/log.jsonl";
        harness::write_file(sp, script);
        std::vector<std::string> args =
            harness::peer_run({"conn-server", "--script", sp, "--log", log, "--port", "0", "--host", "127.0.0.1"});
        // `execvp` wants a null-terminated array of writable pointers; these point into `args`,
        // which must therefore stay unchanged until the call.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execvp(argv[0], argv.data());
            // `_exit` ends the child without running the exit handlers or flushing the buffers it
            // copied from the test process.
            _exit(127);
        }
        // With the parent's write end closed, a child that dies early gives `fgets` an end of file
        // instead of leaving it to wait for ever.
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[64] = {0};
        bool ok = fgets(line, sizeof line, f) && sscanf(line, "PORT %d", &port) == 1;
        fclose(f);
        return ok;
    }
    // Kills the server even in the middle of its script, then collects it so that no zombie is
    // left.
    ~ConnServer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Gives the name under which the store is expected to keep a certificate. `sha256
// Fingerprint=AB:CD:...` loses everything up to the equals sign, the colons and the line end,
// which leaves 64 hex digits for 32 bytes.
std::string sha256Name(const std::string &pem)
{
    std::string out;
    harness::run_command({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha256"}, &out);
    out = out.substr(out.find('=') + 1);
    out.erase(std::remove_if(out.begin(), out.end(), [](char ch) { return ch == ':' || isspace((unsigned char)ch); }),
              out.end());
    return out;
}

}  // namespace

// The real dialog asked by the certificate store during a TLS handshake with the simulated
// connection server: only Accept stores the certificate and lets the connection go on; the
// other ways out leave the store byte for byte as it was and refuse the connection.
TEST(CertificateAccept, AskedDuringTheTlsHandshake)
{
    VxwCert *server = makeCert("srv", "/CN=tls.example/O=Tls Org");
    VxwCert *earlier = makeCert("earlier", "/CN=earlier.example");
    ASSERT_NE(server, nullptr);
    // Only the files are needed from here on; the loaded copies served to check that they were
    // made.
    freeCert(server);
    freeCert(earlier);
    const std::string pem = harness::read_file(certs->file("srv.pem")), name = sha256Name(certs->file("srv.pem"));
    // Catches a failed tool run, since an empty name would make the store checks meaningless.
    ASSERT_EQ(name.size(), 64u);
    SSLSetCertificateAcceptDialog(RunCertificateAcceptDlg);
    struct Row {
        const char *button, *keys;
        bool accepted;
    } rows[] = {
        {"btnAccept", NULL, true}, {NULL, "alt+a", true},  {"btnDecline", NULL, false},
        {NULL, "Escape", false},   {NULL, "alt+F4", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.button ? r.button : r.keys);
        // Fresh directories for each row, so a certificate accepted in one row is not already
        // known in the next and the dialog is asked for again.
        harness::TempDir work, tmp;
        // A user's ".settings" and a store (the default one, under HOME) that already pins
        // another server's certificate.
        harness::TempHome home;
        CONFIGtempRoot = tmp.path().c_str();
        ASSERT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
        char *settings = getTvMSettingsFilePath();
        harness::write_file(settings, "[PRINTING]\nPrintCommand=lpr\n");
        // The path is allocated for the caller, who frees it with `free`.
        free(settings);
        const std::string store = CONFIGgetUserSSLCertDir();
        // `rfind` with position 0 tests for a prefix. The row stops here if the store is not under
        // the temporary home, before anything is written to it.
        ASSERT_EQ(store.rfind(home.path(), 0), 0u) << store;
        ASSERT_EQ(harness::run_command({"mkdir", "-p", store}), 0);
        const std::string earlierName = sha256Name(certs->file("earlier.pem"));
        // The store keeps each certificate in a file named by its fingerprint, and `Peers.ini` has
        // a section of the same name listing its hosts.
        harness::write_file(store + "/" + earlierName, harness::read_file(certs->file("earlier.pem")));
        harness::write_file(store + "/Peers.ini", "[" + earlierName + "]\nHosts=earlier.example\n\n");
        SSLSetCertificateStoreDir(nullptr);
        // Both snapshots come after the set-up and before the connection, so any difference later
        // is due to the handshake or the dialog.
        const auto before = harness::tree_snapshot(store);
        const auto homeBefore = harness::tree_snapshot(home.path());
        ConnServer peer;
        // The TLS step may fail because three of the five rows refuse the certificate, which
        // breaks off the handshake. The request and its reply come into play only when the
        // connection goes on.
        ASSERT_TRUE(peer.start("[{\"op\":\"handshake\",\"answer\":2},{\"op\":\"tls\",\"cert\":\"" +
                                   certs->file("srv.pem") + "\",\"key\":\"" + certs->file("srv.key") +
                                   "\",\"may_fail\":true},{\"op\":\"expect_request\",\"cat\":16,\"code\":1},"
                                   "{\"op\":\"reply\",\"cat\":16,\"code\":1,\"status\":1}]",
                               work.path()));
        std::string to;
        int err = -1, status = 0;
        bool pinged = false;
        driven(
            [&] {
                HookWidget w;
                ASSERT_TRUE(hook->wait_widget("lblTxtTo", &w));
                to = w.text;
                if (r.button) {
                    HookWidget b;
                    ASSERT_TRUE(hook->wait_widget(r.button, &b));
                    harness::click_widget(b);
                } else {
                    harness::key_in(w.window, r.keys);
                }
                hook->wait_gone("lblTxtTo");
            },
            [&] {
                // The connection is made on the GUI thread, so the dialog raised inside the
                // handshake runs there too, as `driven` needs.
                LXPMConnection *c = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_PROXY, 1, nullptr, &err);
                // True only if there is a connection, the ping succeeds and the status is the 1
                // from the script, which shows that the accepted connection carries data.
                pinged = c && LXPMPing(c, &status) == 1 && status == 1;
                if (c)
                    LXPMFree(c);
                return 0;
            });
        EXPECT_EQ(to, "Tls Org");
        EXPECT_EQ(pinged, r.accepted);
        auto after = harness::tree_snapshot(store);
        if (r.accepted) {
            // A file that is missing from the map reads as an empty text here and fails the
            // comparison. The stored bytes must equal the file the server was given.
            EXPECT_EQ(after[name], pem);
            EXPECT_NE(after["Peers.ini"].find("Hosts=127.0.0.1"), std::string::npos) << after["Peers.ini"];
            EXPECT_EQ(after[earlierName], before.at(earlierName));
        } else {
            // A refusal must also reach the caller as error 2, not just as a missing connection.
            EXPECT_EQ(err, 2);
            EXPECT_EQ(after, before);
            EXPECT_EQ(harness::tree_snapshot(home.path()), homeBefore);  // ".settings" too
        }
        // Must come before the end of the row, where the `tmp` directory behind the current value
        // is destroyed.
        CONFIGtempRoot = "/tmp";
    }
    SSLSetCertificateStoreDir(nullptr);
    // The store and the dialog callback are process-wide settings, so they are cleared for
    // whatever test runs next.
    SSLSetCertificateAcceptDialog(nullptr);
}

namespace {

// A certificate whose subject holds the given UTF8String values as they are (lengths and
// bytes the openssl tool would refuse), issued by a plain name with the given organisation.
VxwCert *makeRawCert(const std::vector<std::pair<const char *, std::string>> &subject, const std::string &issuerOrg)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *x = X509_new();
    // The field counts from zero: 2 means an X.509 version 3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid from now for 86,400 seconds, one day.
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME *issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, (const unsigned char *)"issuer", -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8, (const unsigned char *)issuerOrg.c_str(), -1, -1, 0);
    EXPECT_EQ(X509_set_issuer_name(x, issuer), 1);
    // The certificate has taken a copy of the name, so this one is freed here.
    X509_NAME_free(issuer);
    // This is the certificate's own name object: entries added to it land in the certificate, and
    // it must not be freed separately.
    X509_NAME *name = X509_get_subject_name(x);
    // The type `V_ASN1_UTF8STRING` stores the bytes with the given length and does not check them,
    // so a stray `\xff` and a CN of 10,000 characters get through.
    for (auto &f : subject)
        X509_NAME_add_entry_by_txt(name, f.first, V_ASN1_UTF8STRING, (const unsigned char *)f.second.data(),
                                   (int)f.second.size(), -1, 0);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());  // fails on bad bytes in the name: the dialogs read only the fields
    // The certificate holds its own reference to the key.
    EVP_PKEY_free(key);
    return reinterpret_cast<VxwCert *>(x);
}

// Runs the step on the GUI thread, from the driver, and waits for it.
void onMain(const std::function<void()> &fn)
{
    // `done` and `step` live on this stack frame. That works because the function does not return
    // until the callback has set the flag, which is the last thing it does with them. Never call
    // this on the GUI thread: it would wait for an idle callback that only that thread can run.
    std::atomic<bool> done(false);
    std::pair<const std::function<void()> *, std::atomic<bool> *> step(&fn, &done);
    g_idle_add(+[](gpointer p) -> gboolean {
        auto *s = (std::pair<const std::function<void()> *, std::atomic<bool> *> *)p;
        (*s->first)();
        *s->second = true;
        return FALSE;
    }, &step);
    while (!done)
        g_usleep(2000);
}

// The label of that name in the shown accept dialog, read on the GUI thread.
GtkLabel *shownLabel(const char *name)
{
    GtkLabel *found = NULL;
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t && !found; t = t->next)
        if (gpointer w = g_object_get_data(G_OBJECT(t->data), name))
            found = GTK_LABEL(w);
    // Frees the list only; the windows in it are not owned here.
    g_list_free(tops);
    return found;
}

}  // namespace

// Texts chosen by whoever made the certificate: shown literally (bold only through escaped
// markup), made valid, the title cut at 255 characters on a character; a CN of 10,000
// characters does not size the viewer.
TEST(CertificateView, HostileSubjectsShownLiterallyAndBounded)
{
    std::string cn;
    // Each round adds 3 characters in 4 bytes, so it stops after 3,334 rounds with 10,002
    // characters in 13,336 bytes. The literal is in two parts because `\xa4bc` would be read as a
    // single hex escape.
    while (g_utf8_strlen(cn.c_str(), -1) < 10000)
        cn += "\xc3\xa4" "bc";  // two-byte letters, so that a byte cut would split one
    // Control characters, an escape sequence, a tab and a tag: each must arrive in the label as it
    // is.
    const std::string org = "ctl\x01\x1b[1mx\ttab <i>", issuerOrg = "AT&T <b>Lab</b>";
    VxwCert *cert = makeRawCert({{"CN", cn}, {"O", org}, {"OU", "bad\xff utf"}}, issuerOrg);
    harness::HookSnapshot accept, view;
    std::string geometry, title;
    struct Markup {
        std::string to, by;
        bool bothMarkup = false;
    } markup;
    driven(
        [&] {
            HookWidget w;
            ASSERT_TRUE(hook->wait_widget("lblTxtTo", &w));
            accept = hook->read();
            harness::key_in(w.window, "Return");
            HookWidget sha;
            ASSERT_TRUE(hook->wait_widget("lblTxtSHA", &sha));
            // Leaves the viewer time to settle before its texts and its size are read.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            view = hook->read();
            for (auto &win : view.windows)
                if (win.id == sha.window)
                    title = win.title;
            harness::run_command({"xwininfo", "-id", std::to_string(sha.window)}, &geometry);
            harness::key_in(sha.window, "Escape");
            hook->wait_gone("lblTxtSHA");
            harness::key_in(w.window, "Escape");
            hook->wait_gone("lblTxtTo");
        },
        [&] {
            // The snapshot holds the text as displayed; the markup behind it is read from the
            // labels themselves, on the GUI thread. Returning `TRUE` tries again after another 300
            // ms until both labels exist.
            g_timeout_add(300, +[](gpointer out) -> gboolean {
                GtkLabel *to = shownLabel("lblTxtTo"), *by = shownLabel("lblTxtBy");
                if (!to || !by)
                    return TRUE;
                Markup *m = (Markup *)out;
                m->to = gtk_label_get_label(to);
                m->by = gtk_label_get_label(by);
                m->bothMarkup = gtk_label_get_use_markup(to) && gtk_label_get_use_markup(by);
                return FALSE;
            }, &markup);
            return RunCertificateAcceptDlg(cert, cn.c_str());
        });
    auto text = [](const harness::HookSnapshot &s, const char *name) {
        const HookWidget *w = s.widget(name);
        return w ? w->text : std::string("(none)");
    };
    EXPECT_EQ(text(accept, "lblTxtTo"), org);
    EXPECT_EQ(text(accept, "lblTxtBy"), issuerOrg);
    EXPECT_TRUE(markup.bothMarkup);
    // In the markup, control characters stand as character references and angle brackets as
    // entities; the only real tags are the bold ones around the value.
    EXPECT_EQ(markup.to, "<b>ctl&#x1;&#x1b;[1mx\ttab &lt;i&gt;</b>");
    EXPECT_EQ(markup.by, "<b>AT&amp;T &lt;b&gt;Lab&lt;/b&gt;</b>");
    EXPECT_EQ(text(view, "lblTxtToCN"), cn);
    EXPECT_EQ(text(view, "lblTxtToO"), org);
    EXPECT_EQ(text(view, "lblTxtToOU"), "bad\xef\xbf\xbd utf");  // part of the certificate, its bad byte replaced
    EXPECT_EQ(text(view, "lblTxtByO"), issuerOrg);
    // Turns 255 characters into a byte length: 85 rounds of 4 bytes, so 340 bytes.
    gchar *cut = g_strndup(cn.c_str(), g_utf8_offset_to_pointer(cn.c_str(), 255) - cn.c_str());
    EXPECT_EQ(title, "Certificate Viewer: \"" + std::string(cut) + "\"");
    g_free(cut);
    // At least 940 wide, and no wider than the fingerprint's row needs (the CN alone would
    // take some 70,000 pixels).
    auto value = [&](const char *key) {
        // Reads the number after the key, so `Width: 960` gives 960. Without the key it gives -1,
        // which fails the lower bound.
        size_t at = geometry.find(key);
        return at == std::string::npos ? -1 : atoi(geometry.c_str() + at + strlen(key));
    };
    EXPECT_GE(value("Width: "), 940) << geometry;
    EXPECT_LE(value("Width: "), 1000) << geometry;
    EXPECT_EQ(value("Height: "), 420) << geometry;
    freeCert(cert);
}

namespace {

// The named labels of the shown dialog that holds the first of them, read on the GUI thread:
// a row for each one drawn outside the window or over the action area, or whose text does not
// fit its place (a label that ends in an ellipsis shows that it is cut and may be cut).
std::vector<std::string> hiddenLabels(const std::vector<const char *> &names)
{
    std::vector<std::string> out;
    GtkLabel *first = shownLabel(names[0]);
    if (!first)
        return {"(no dialog)"};
    GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(first));
    GtkAllocation area = GTK_DIALOG(top)->action_area->allocation;
    for (const char *name : names) {
        GtkWidget *w = GTK_WIDGET(shownLabel(name));
        if (!w) {
            out.push_back(std::string(name) + " missing");
            continue;
        }
        int x = 0, y = 0;
        // Turns the label's corner into coordinates of the window, so that it can be compared with
        // the window's size and the top of the button row.
        gtk_widget_translate_coordinates(w, top, 0, 0, &x, &y);
        GtkAllocation a = w->allocation;
        PangoRectangle ink, logical;
        pango_layout_get_pixel_extents(gtk_label_get_layout(GTK_LABEL(w)), &ink, &logical);
        int xpad = 0, ypad = 0;
        gtk_misc_get_padding(GTK_MISC(w), &xpad, &ypad);
        char row[256];
        snprintf(row, sizeof row, "%s at %d,%d %dx%d, text %dx%d, window %dx%d, buttons from y %d", name, x, y,
                 a.width, a.height, logical.width, logical.height, top->allocation.width, top->allocation.height,
                 area.y);
        bool cut = gtk_label_get_ellipsize(GTK_LABEL(w)) != PANGO_ELLIPSIZE_NONE;
        // Touching an edge is allowed, crossing it is not: with the buttons at y 400, a label at y
        // 380 and 30 high ends at 410 and is listed. Text 200 wide with a padding of 2 on each
        // side needs 204 pixels, so a label 203 wide is listed too, unless it ends in an ellipsis.
        if (x < 0 || y < 0 || x + a.width > top->allocation.width || y + a.height > area.y ||
            (!cut && (logical.width + 2 * xpad > a.width || logical.height + 2 * ypad > a.height)))
            out.push_back(row);
    }
    return out;
}

}  // namespace

// Every heading and value of both dialogs lies inside its window, above the buttons, and
// shows its text whole; the fingerprint, the value a user compares, even beside values made
// to push it out.
TEST(CertificateDialogs, EveryLabelShownWhole)
{
    std::string cn;
    while (cn.size() < 4000)
        cn += "wide W ";
    VxwCert *plain = makeCert("whole", "/CN=whole.example/O=Audit Org/OU=Audit Unit");
    VxwCert *wide = makeRawCert({{"CN", cn}, {"O", "Audit Org " + std::string(60, 'W')}, {"OU", cn}},
                                "Issuer " + std::string(60, 'W'));
    std::string longOrg;
    // Counted in characters, not bytes: 600 rounds of 5 characters, 3,600 bytes in all.
    while (g_utf8_strlen(longOrg.c_str(), -1) < 3000)
        longOrg += "Org\xc3\xa4 ";
    VxwCert *tall = makeRawCert({{"CN", "tall.example"}, {"O", longOrg}}, longOrg);
    std::string lines, nameLines, paragraphs = "Audit Org";
    // 127 lines of one letter each, a value that grows in height, not width.
    for (int i = 0; i < 127; i++)
        lines += "x\n";
    for (int i = 0; i < 200; i++)
        nameLines += "c\n";
    for (int i = 0; i < 120; i++)
        paragraphs += i % 2 ? "\nx" : "\r\xe2\x80\xa8x";
    VxwCert *ends = makeRawCert({{"CN", nameLines}, {"O", lines}, {"OU", nameLines}}, paragraphs);
    struct Row {
        const char *what;
        VxwCert *cert;
    } rows[] = {{"plain", plain},
                {"wide", wide},
                {"organisations of 3000 characters", tall},
                {"values of a line per character", ends}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The starting text makes the comparison with an empty list fail if the step that reads
        // the labels never ran.
        std::vector<std::string> accept{"(not read)"}, view{"(not read)"};
        driven(
            [&] {
                HookWidget w;
                ASSERT_TRUE(hook->wait_widget("lblTxtTo", &w));
                onMain([&] {
                    accept = hiddenLabels({"lblTxtTo", "lblTop", "lblFrame", "lblTo", "lblBy", "lblTxtBy"});
                    // The whole window, frame and all, on the screen.
                    GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(shownLabel("lblTxtTo")));
                    GdkRectangle f;
                    // The extents include the border and title bar added by the window manager,
                    // which the window's own size leaves out.
                    gdk_window_get_frame_extents(top->window, &f);
                    GdkScreen *screen = gtk_widget_get_screen(top);
                    if (f.x < 0 || f.y < 0 || f.x + f.width > gdk_screen_get_width(screen) ||
                        f.y + f.height > gdk_screen_get_height(screen))
                        accept.push_back("window at " + std::to_string(f.x) + "," + std::to_string(f.y) + " " +
                                         std::to_string(f.width) + "x" + std::to_string(f.height) + " off the screen");
                });
                harness::key_in(w.window, "Return");
                HookWidget sha;
                ASSERT_TRUE(hook->wait_widget("lblTxtSHA", &sha));
                onMain([&] {
                    view = hiddenLabels({"lblTxtSHA", "lblTo", "lblToCN", "lblToO", "lblToOU", "lblToSN", "lblBy",
                                         "lblByCN", "lblByO", "lblByOU", "lblValidity", "lblIssued", "lblExpires",
                                         "lblSignatureAlgorithm", "lblFingerprints", "lblTxtToCN", "lblTxtToO",
                                         "lblTxtToOU", "lblTxtToSN", "lblTxtByCN", "lblTxtByO", "lblTxtByOU",
                                         "lblTxtIssued", "lblTxtExpires", "lblTxtSignatureAlgorithm"});
                });
                harness::key_in(sha.window, "Escape");
                hook->wait_gone("lblTxtSHA");
                harness::key_in(w.window, "Escape");
                hook->wait_gone("lblTxtTo");
            },
            [&] { return RunCertificateAcceptDlg(r.cert, "whole.example:5500"); });
        // Compared with an empty list, not just tested for emptiness, so a failure prints the row
        // of each label at fault.
        EXPECT_EQ(accept, std::vector<std::string>{}) << "accept dialog";
        EXPECT_EQ(view, std::vector<std::string>{}) << "viewer";
    }
    freeCert(plain);
    freeCert(wide);
    freeCert(tall);
    freeCert(ends);
}
