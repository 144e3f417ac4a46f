// The start-up bench's anchor: a process of its own, exec'd by the bench, that does the work of
// a start up to the first frame with nothing else: an X connection, a TLS login to the cluster
// manager and a TLS launch at the proxy manager (each with its own TLS context and the peer's
// certificate checked against the trusted one), the session proxy's handshake, key and LeanX
// setup, then a window holding a child of the session window's place and size, named with the
// session window's id as tvmxc names its windows, filled with the known colour. It then waits
// for the go file and closes everything.
//
//     startup_bench_anchor DISPLAY CERT.pem CM-HOST CM-PORT PM-HOST PM-PORT WINDOW COLOUR GO-FILE
//
// Exit status 0 when every step worked.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <string>
#include <vector>

namespace {

struct Wire {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    ~Wire()
    {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        SSL_CTX_free(ctx);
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
        char b[256];
        while (len) {
            size_t n = len < sizeof b ? len : sizeof b;
            if (!get(b, n))
                return false;
            len -= n;
        }
        return true;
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

bool dial(Wire &w, const char *host, int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1 || (w.fd = socket(AF_INET, SOCK_STREAM, 0)) < 0)
        return false;
    int one = 1;
    setsockopt(w.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connect(w.fd, (sockaddr *)&a, sizeof a) == 0;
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

// TLS with a context of its own, the peer's certificate checked against the trusted one.
bool tls(Wire &w, const unsigned char *want)
{
    if (!(w.ctx = SSL_CTX_new(TLS_client_method())) || !(w.ssl = SSL_new(w.ctx)) || !SSL_set_fd(w.ssl, w.fd) ||
        SSL_connect(w.ssl) != 1)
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

bool login(const char *host, int port, const unsigned char *cert)
{
    Wire w;
    uint8_t answer;
    if (!dial(w, host, port) || !hello(w, 1, &answer) || !tls(w, cert))
        return false;
    std::string p = kVersion + sockaddr4(0x7f000001, 0) + '\x08' + str("alice") + str("pw") + str("") + '\x03';
    return w.put(request(17, 1, p)) && replyHead(w, 17, 1) && w.skip(4 + 1 + 1) && w.string() && w.string();
}

// The launch; the session proxy's port from the reply.
bool launch(const char *host, int port, const unsigned char *cert, uint16_t *proxyPort)
{
    Wire w;
    uint8_t answer, u[2];
    uint32_t pairs;
    if (!dial(w, host, port) || !hello(w, 2, &answer) || !tls(w, cert))
        return false;
    std::string p = std::string(1, '\0') + str("alice,p,desk.cfg,,") + str("") + str("tok") +
                    sockaddr4(0x7f000001, 0) + kVersion;
    if (!w.put(request(20, 5, p)) || !replyHead(w, 20, 5) || !w.skip(2) || !w.string() || !w.size(&pairs))
        return false;
    for (uint32_t i = 0; i < pairs; i++)
        if (!w.string() || !w.string())
            return false;
    if (!w.get(u, 2) || !w.skip(4) || !w.string())
        return false;
    *proxyPort = (uint16_t)(u[0] << 8 | u[1]);
    return true;
}

// The session proxy: handshake, the key in clear, the LeanX setup and its reply.
bool proxySetup(Wire &w, const char *host, uint16_t port)
{
    uint8_t answer, head[8];
    if (!dial(w, host, port) || !hello(w, 4, &answer) || (answer & 0x06) || !w.put("PK"))
        return false;
    std::string auth = "UCQSDLSBYSK";
    std::string setup = std::string("l\0\x0b\0\0\0\0\0", 8);
    setup += (char)auth.size();
    setup += '\0';
    setup += std::string(2, '\0');
    setup += auth;
    setup += std::string((4 - auth.size() % 4) % 4, '\0');
    return w.put(setup) && w.get(head, 8) && head[0] == 1 && w.skip((size_t)(head[6] | head[7] << 8) * 4);
}

// A top-level window of the session's size with the session window at its place, named by the
// session window's id, mapped and filled; true once the server has answered.
bool drawFirstFrame(xcb_connection_t *c, uint32_t id, uint32_t colour)
{
    xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 8, "QRN_LXID"), nullptr);
    if (!a)
        return false;
    xcb_atom_t atom = a->atom;
    free(a);
    xcb_window_t top = xcb_generate_id(c), win = xcb_generate_id(c);
    xcb_gcontext_t gc = xcb_generate_id(c);
    uint32_t back[] = {s->black_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, top, s->root, 0, 0, 320, 240, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL, back);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, top, 100, 120, 32, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, 0, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom, XCB_ATOM_WINDOW, 32, 1, &id);
    xcb_map_window(c, win);
    xcb_map_window(c, top);
    uint32_t fg[] = {colour};
    xcb_create_gc(c, gc, win, XCB_GC_FOREGROUND, fg);
    xcb_rectangle_t r = {0, 0, 32, 16};
    xcb_poly_fill_rectangle(c, win, gc, 1, &r);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return !xcb_connection_has_error(c);
}

bool waitFor(const char *path, double seconds)
{
    for (double waited = 0; waited < seconds; waited += 0.005) {
        if (access(path, F_OK) == 0)
            return true;
        usleep(5000);
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 10) {
        fprintf(stderr, "usage: %s DISPLAY CERT CM-HOST CM-PORT PM-HOST PM-PORT WINDOW COLOUR GO-FILE\n", argv[0]);
        return 2;
    }
    xcb_connection_t *x = xcb_connect(argv[1], nullptr);
    if (xcb_connection_has_error(x)) {
        fprintf(stderr, "anchor: no X connection to %s\n", argv[1]);
        return 1;
    }
    unsigned char cert[32];
    unsigned int n = 0;
    X509 *c = nullptr;
    if (FILE *f = fopen(argv[2], "r")) {
        c = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    bool ok = c && X509_digest(c, EVP_sha256(), cert, &n) && n == 32;
    X509_free(c);
    uint16_t proxyPort = 0;
    Wire proxy;
    const char *step = !ok                                                     ? "certificate"
                       : !login(argv[3], atoi(argv[4]), cert)                  ? "login"
                       : !launch(argv[5], atoi(argv[6]), cert, &proxyPort)     ? "launch"
                       : !proxySetup(proxy, argv[5], proxyPort)                ? "proxy setup"
                       : !drawFirstFrame(x, (uint32_t)strtoul(argv[7], nullptr, 0),
                                         (uint32_t)strtoul(argv[8], nullptr, 0)) ? "first frame"
                       : !waitFor(argv[9], 60)                                 ? "go file"
                                                                               : nullptr;
    if (step)
        fprintf(stderr, "anchor: %s failed\n", step);
    xcb_disconnect(x);
    return step ? 1 : 0;
}
