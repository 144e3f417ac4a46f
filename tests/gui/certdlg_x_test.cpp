// The certificate accept dialog and viewer under openbox, on certificates made here with
// openssl: hostile organisation texts are shown exactly, the viewer's values equal the
// openssl tool's, and every way out but Accept declines.
#include "harness/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "dialogs/gui.h"
#include "foundation/tls.h"
#include "utils/testhook.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

using harness::HookWidget;

namespace {

harness::XServer *xserver;
harness::WindowManager *wm;
harness::GuiHook *hook;
harness::TempDir *certs;

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        xserver = new harness::XServer();
        ASSERT_TRUE(xserver->start());
        wm = new harness::WindowManager();
        ASSERT_TRUE(wm->start(*xserver));
        hook = new harness::GuiHook();
        ASSERT_TRUE(gtk_init_check(NULL, NULL));
        GUItestHookStart();
        ASSERT_EQ(VXW_Init("libssl.so.3", "libcrypto.so.3", VXW_CTX_CLIENT, nullptr, nullptr, nullptr), 0);
        certs = new harness::TempDir();
    }
    void TearDown() override
    {
        delete certs;
        delete hook;
        delete wm;
        delete xserver;
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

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

void freeCert(VxwCert *c)
{
    X509_free(reinterpret_cast<X509 *>(c));
}

template <class Call>
int driven(const std::function<void()> &driver, Call call)
{
    for (int i = 0; i < 30; i++) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
    std::atomic<bool> done(false);
    std::thread t([&] {
        driver();
        done = true;
    });
    int r = call();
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
    VxwCert *cert = makeCert("att", "/CN=server.example/O=AT&T <Lab>/OU=<i>unit<\\/i>");
    VxwCert *bare = makeCert("bare", "/CN=bare.example");
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(bare, nullptr);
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
                hook->wait_gone("lblTxtTo");
            },
            [&] {
                guint id = g_timeout_add(1, +[](gpointer out) -> gboolean {
                    *(int *)out = RunCertificateAcceptDlg(NULL, "again");
                    return FALSE;
                }, &second);
                int rc = RunCertificateAcceptDlg(r.cert, "server.example:5500");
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
    VxwCert *cert = makeCert("view", "/CN=view.example/O=Org \"x\"/OU=Unit");
    ASSERT_NE(cert, nullptr);
    std::string ref;
    harness::run_command({"openssl", "x509", "-in", certs->file("view.pem"), "-noout", "-serial", "-fingerprint",
                          "-sha256", "-enddate"},
                         &ref);
    auto field = [&](const std::string &key) {
        size_t at = ref.find(key + "=");
        if (at == std::string::npos)
            return std::string();
        size_t end = ref.find('\n', at);
        return ref.substr(at + key.size() + 1, end - at - key.size() - 1);
    };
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
            view = hook->read();
            for (auto &win : view.windows)
                if (win.id == sha.window)
                    title = win.title;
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
    EXPECT_EQ(text("lblTxtToCN"), "view.example");
    EXPECT_EQ(text("lblTxtToO"), "Org \"x\"");
    EXPECT_EQ(text("lblTxtToOU"), "Unit");
    EXPECT_EQ(text("lblTxtByCN"), "view.example");
    EXPECT_EQ(text("lblTxtSHA"), field("sha256 Fingerprint"));
    std::string serial = text("lblTxtToSN");
    serial.erase(std::remove(serial.begin(), serial.end(), ':'), serial.end());
    EXPECT_EQ(serial, field("serial"));
    EXPECT_EQ(text("lblTxtExpires"), field("notAfter"));
    EXPECT_EQ(text("lblTxtSignatureAlgorithm"), "sha256WithRSAEncryption");
    EXPECT_EQ(title, "Certificate Viewer: \"" + std::string(255, 'p') + "\"");
    freeCert(cert);
}
