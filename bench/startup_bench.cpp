// From starting tvmxc to its first frame: the real binary against the simulated cluster
// manager, proxy manager and session proxy, timed until the session's known colour reads back
// from the X server; against a bare client in this process that opens the same connections to
// fresh servers of the same scripts (TLS, the handshake and one login to the cluster manager;
// TLS and one launch to the proxy manager; the session proxy's handshake, key and LeanX setup
// reply), written with OpenSSL and plain sockets. The servers are started before each timing.
#include "bench/paired.h"
#include "harness/pixels.h"
#include "bench/xvfb.h"
#include "e2e/wholeprogram.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const uint32_t kWindow = (1u << 21) | 8, kGc = (1u << 21) | 9;
const uint32_t kColour = 0xC03010;

// ---- the bare client ----

struct Wire {
    int fd = -1;
    SSL *ssl = nullptr;
    ~Wire()
    {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0)
            close(fd);
    }
    bool put(const std::string &b)
    {
        size_t done = 0;
        while (done < b.size()) {
            int n = ssl ? SSL_write(ssl, b.data() + done, (int)(b.size() - done))
                        : (int)send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += (size_t)n;
        }
        return true;
    }
    bool get(void *out, size_t len)
    {
        size_t done = 0;
        while (done < len) {
            int n = ssl ? SSL_read(ssl, (char *)out + done, (int)(len - done))
                        : (int)recv(fd, (char *)out + done, len - done, 0);
            if (n <= 0)
                return false;
            done += (size_t)n;
        }
        return true;
    }
    bool skip(size_t len)
    {
        std::vector<char> b(len);
        return get(b.data(), len);
    }
    // A size element: one byte below 0x80, else 0x80 and a 32-bit number.
    bool size(uint32_t *v)
    {
        uint8_t b;
        if (!get(&b, 1))
            return false;
        if (b != 0x80) {
            *v = b;
            return true;
        }
        uint8_t w[4];
        if (!get(w, 4))
            return false;
        *v = (uint32_t)w[0] << 24 | (uint32_t)w[1] << 16 | (uint32_t)w[2] << 8 | w[3];
        return true;
    }
    bool string()
    {
        uint32_t n;
        return size(&n) && skip(n);
    }
};

bool dial(Wire &w, const std::string &host, int port)
{
    w.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    int one = 1;
    setsockopt(w.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return w.fd >= 0 && connect(w.fd, (sockaddr *)&a, sizeof a) == 0;
}

// The 4-byte handshake (kind, TLS wanted); the answer's first byte.
bool hello(Wire &w, int kind, uint8_t *answer)
{
    uint8_t b[4] = {(uint8_t)kind, 1, 0, 0}, r[4];
    if (!w.put(std::string((char *)b, 4)) || !w.get(r, 4))
        return false;
    *answer = r[0];
    return true;
}

// TLS with the peer's certificate checked against the one expected (its SHA-256).
bool tls(Wire &w, SSL_CTX *ctx, const unsigned char *want)
{
    w.ssl = SSL_new(ctx);
    if (!w.ssl || !SSL_set_fd(w.ssl, w.fd) || SSL_connect(w.ssl) != 1)
        return false;
    X509 *peer = SSL_get1_peer_certificate(w.ssl);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    bool ok = peer && X509_digest(peer, EVP_sha256(), md, &n) && n == 32 && memcmp(md, want, 32) == 0;
    X509_free(peer);
    return ok;
}

std::string sizeElem(size_t n)
{
    if (n < 0x80)
        return std::string(1, (char)n);
    return std::string("\x80", 1) + (char)(n >> 24) + (char)(n >> 16) + (char)(n >> 8) + (char)n;
}
std::string str(const std::string &s) { return sizeElem(s.size()) + s; }
std::string sockaddr4(uint32_t ip, uint16_t port)
{
    std::string b(10, '\0');
    b += "\xff\xff";
    b += (char)(ip >> 24);
    b += (char)(ip >> 16);
    b += (char)(ip >> 8);
    b += (char)ip;
    b += (char)(port >> 8);
    b += (char)port;
    return b;
}
const std::string kVersion("\x0d\x08\x09\xdf", 4);

// category, code, length (short or long form), payload
std::string request(int cat, int code, const std::string &payload)
{
    std::string r;
    r += (char)cat;
    r += (char)code;
    if (3 + payload.size() <= 127) {
        r += (char)(3 + payload.size());
    } else {
        uint32_t n = (uint32_t)(7 + payload.size());
        r += '\x80';
        r += (char)(n >> 24);
        r += (char)(n >> 16);
        r += (char)(n >> 8);
        r += (char)n;
    }
    return r + payload;
}

bool replyHead(Wire &w, int cat, int code)
{
    uint8_t h[3];
    return w.get(h, 3) && h[0] == cat && h[1] == code && h[2] == 1;
}

struct Reference {
    std::string cmHost, pmHost, proxyHost;
    int cmPort, pmPort;
    unsigned char cert[32];
};

// One bare start; the proxy port comes from the proxy manager's reply.
bool bareStart(const Reference &ref)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return false;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> own(ctx, SSL_CTX_free);
    uint8_t answer;
    {
        // Cluster manager: login.
        Wire w;
        if (!dial(w, ref.cmHost, ref.cmPort) || !hello(w, 1, &answer) || !tls(w, ctx, ref.cert))
            return false;
        std::string p = kVersion + sockaddr4(0x7f000001, 0) + '\x08' + str("alice") + str("pw") + str("") + '\x03';
        if (!w.put(request(17, 1, p)) || !replyHead(w, 17, 1) || !w.skip(4 + 1 + 1) || !w.string() || !w.string())
            return false;
    }
    uint16_t proxyPort = 0;
    {
        // Proxy manager: launch.
        Wire w;
        if (!dial(w, ref.pmHost, ref.pmPort) || !hello(w, 2, &answer) || !tls(w, ctx, ref.cert))
            return false;
        std::string p = std::string(1, '\0') + str("alice,p,desk.cfg,,") + str("") + str("tok") +
                        sockaddr4(0x7f000001, 0) + kVersion;
        uint8_t u[2];
        uint32_t pairs;
        if (!w.put(request(20, 5, p)) || !replyHead(w, 20, 5) || !w.skip(2) || !w.string() || !w.size(&pairs))
            return false;
        for (uint32_t i = 0; i < pairs; i++)
            if (!w.string() || !w.string())
                return false;
        if (!w.get(u, 2) || !w.skip(4) || !w.string())
            return false;
        proxyPort = (uint16_t)(u[0] << 8 | u[1]);
    }
    // Session proxy: handshake, the key in clear, the LeanX setup and its reply.
    Wire w;
    if (!dial(w, ref.proxyHost, proxyPort) || !hello(w, 4, &answer) || (answer & 0x06) || !w.put("PK"))
        return false;
    std::string auth = "UCQSDLSBYSK";
    std::string setup = std::string("l\0\x0b\0\0\0\0\0", 8);
    setup += (char)auth.size();
    setup += '\0';
    setup += std::string(2, '\0');
    setup += auth;
    setup += std::string((4 - auth.size() % 4) % 4, '\0');
    uint8_t head[8];
    if (!w.put(setup) || !w.get(head, 8) || head[0] != 1)
        return false;
    return w.skip((size_t)(head[6] | head[7] << 8) * 4);
}

// ---- the program ----


bool showsColour(xcb_connection_t *c, uint32_t w)
{
    xcb_get_image_reply_t *r =
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 4, 4, 1, 1, ~0u), nullptr);
    bool ok = r && xcb_get_image_data_length(r) >= 4 && (*(uint32_t *)xcb_get_image_data(r) & 0xFFFFFF) == kColour;
    free(r);
    return ok;
}

// The session's window filled with the known colour, again every 20 ms for 1 s (a fill that
// comes before the local window is ready is not kept), then a pause until the go file exists
// and the Quit.
std::string proxyDrawing(const std::string &go)
{
    std::string win = std::to_string(kWindow), gc = std::to_string(kGc);
    char rgb[64];
    snprintf(rgb, sizeof rgb, "[%u,%u,%u,0]", kColour >> 16, (kColour >> 8) & 255, kColour & 255);
    std::string fills;
    for (int i = 0; i < 50; i++)
        fills += "{\"op\":\"request\",\"requests\":[{\"name\":\"PolyFillRect\",\"drawable\":" + win +
                 ",\"gc\":" + gc + ",\"rects\":[[0,0,32,16]]}]},{\"op\":\"sleep\",\"seconds\":0.02},";
    return "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
           "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
           "{\"op\":\"request\",\"name\":\"CreateDrawable\",\"fields\":{\"id\":1,\"width\":320,\"height\":240}},"
           "{\"op\":\"request\",\"name\":\"CreateSubwindow\",\"fields\":{\"window\":" + win +
           ",\"parent\":1,\"x\":100,\"y\":120,\"width\":32,\"height\":16}},"
           "{\"op\":\"request\",\"name\":\"MapWindow\",\"fields\":{\"window\":" + win + "}},"
           "{\"op\":\"request\",\"requests\":[{\"name\":\"CreateGC\",\"id\":" + gc +
           ",\"depth\":24,\"foreground\":" + rgb + "}]}," + fills +
           "{\"op\":\"pause\",\"mark\":\"drawn\",\"file\":\"" + go + "\",\"timeout\":60},"
           "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":20}";
}

struct Bench {
    e2e::Program prog;
    harness::TempDir dir;
    xcb_connection_t *x = nullptr;
    Reference ref;
    bool ready = false;
    int round = 0;

    Bench()
    {
        if (!benchx::startServer("1024x768x24") || !prog.install("127.0.0.10,127.0.0.11"))
            return;
        x = xcb_connect(benchx::display(), nullptr);
        X509 *c = nullptr;
        if (FILE *f = fopen((harness::test_cert_dir() + "/c.pem").c_str(), "r")) {
            c = PEM_read_X509(f, nullptr, nullptr, nullptr);
            fclose(f);
        }
        unsigned int n = 0;
        ready = x && !xcb_connection_has_error(x) && c && X509_digest(c, EVP_sha256(), ref.cert, &n) && n == 32;
        X509_free(c);
    }

    // Ours: nanoseconds from the start to the colour, or -1.
    double program()
    {
        std::string go = dir.file("go" + std::to_string(++round));
        harness::LxpmPeer proxy(dir, "proxy", proxyDrawing(go), "127.0.0.11", 0, "session-proxy");
        harness::LxpmPeer pm(dir, "pm", e2e::pm_launch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]"), "127.0.0.11");
        harness::LxpmPeer cm(dir, "cm", e2e::cm_launch(pm.address()) + ",{\"op\":\"expect_close\",\"timeout\":60}",
                             "127.0.0.10");
        double t0 = paired::nowNs(paired::kWall), spent = -1;
        pid_t pid = prog.spawn(benchx::display(), {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"});
        uint32_t w = 0;
        while (paired::nowNs(paired::kWall) - t0 < 30e9) {
            if (!w)
                w = harness::find_leanx_window(x, kWindow);
            if (w && showsColour(x, w)) {
                spent = paired::nowNs(paired::kWall) - t0;
                break;
            }
            usleep(1000);
        }
        harness::write_file(go, "go");
        e2e::Result r = prog.reap(pid, 30);
        bool ok = proxy.finish() & pm.finish() & cm.finish() && r.status == 0;
        if (!ok || spent < 0)
            fprintf(stderr, "tvmxc run: status %d, colour %s\n%s%s%s%s\n", r.status, spent < 0 ? "not seen" : "seen",
                    proxy.error().c_str(), pm.error().c_str(), cm.error().c_str(), r.err.c_str());
        return ok ? spent : -1;
    }

    // The bare client: nanoseconds, or -1.
    double bare()
    {
        harness::LxpmPeer proxy(dir, "rproxy",
                                "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
                                "{\"op\":\"expect_close\",\"timeout\":20}",
                                "127.0.0.11", 0, "session-proxy");
        harness::LxpmPeer pm(dir, "rpm", e2e::pm_launch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]"), "127.0.0.11");
        harness::LxpmPeer cm(dir, "rcm", e2e::login() + ",{\"op\":\"expect_close\",\"timeout\":20}", "127.0.0.10");
        ref.cmHost = cm.host();
        ref.cmPort = cm.port();
        ref.pmHost = pm.host();
        ref.pmPort = pm.port();
        ref.proxyHost = proxy.host();
        double t0 = paired::nowNs(paired::kWall);
        bool ok = bareStart(ref);
        double spent = paired::nowNs(paired::kWall) - t0;
        ok = (proxy.finish() & pm.finish() & cm.finish()) && ok;
        if (!ok)
            fprintf(stderr, "bare run failed\n%s%s%s\n", proxy.error().c_str(), pm.error().c_str(), cm.error().c_str());
        return ok ? spent : -1;
    }
};

void BM_StartToFirstFrame(benchmark::State &state)
{
    static Bench b;
    if (!b.ready) {
        state.SkipWithError("no X server, certificate or installation");
        return;
    }
    double own = 0, ref = 0;
    bool ownFirst = true;
    for (auto _ : state) {
        double o = 0, r = 0;
        if (ownFirst) {
            o = b.program();
            r = b.bare();
        } else {
            r = b.bare();
            o = b.program();
        }
        ownFirst = !ownFirst;
        if (o < 0 || r < 0) {
            state.SkipWithError(o < 0 ? "the program's run failed" : "the bare client's run failed");
            return;
        }
        own += o;
        ref += r;
        state.SetIterationTime(o / 1e9);
    }
    paired::report(state, own, ref, (double)state.iterations());
}

}  // namespace

PAIRED_BENCHMARK(BM_StartToFirstFrame)->Iterations(benchq::iters(3))->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
