// Image requests end to end: the engine started over a connection to the simulated session
// proxy and a private Xvfb A, whose requests xtrace records. The proxy draws images into a
// window of the session; the test puts the same pixels with xcb on a second Xvfb B of the
// same screen (JPEG decoded by tjDecompress2) and compares both byte for byte while the
// proxy pauses. GetImage answers come back through the proxy, which decodes them; bent
// requests are refused with the link kept.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dix/image.h"
#include "dix/sessionconfig.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "foundation/trace.h"
#include "harness/sessionpeer.h"
#include "link/imagecache.h"
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "src/lxpmxclientprotocol.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const uint32_t kClient = 1u << 21;
const uint32_t kWin = kClient | 0x10, kBitmap = kClient | 0x11;
const int kIW = 24, kIH = 16;  // the images of the pixel table

std::string hex(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// ---- The proxy, xtrace and the servers ------------------------------------------------

// The simulated proxy, with what these tests read from its log while it runs.
struct Peer : harness::ProxyPeer {
    // The log without the steps done and the upstream bytes, lines cut short: for failures.
    std::string brief() const
    {
        std::istringstream in(logText());
        std::string line, out;
        while (std::getline(in, line))
            if (line.find("\"step_done\"") == std::string::npos && line.find("\"upstream\"") == std::string::npos)
                out += line.substr(0, 300) + "\n";
        return out;
    }
    // Waits until the proxy pauses at mark (true) or ends first (false).
    bool waitPause(const std::string &mark)
    {
        std::string want = "\"mark\": \"" + mark + "\", \"event\": \"pause\"";
        for (int waited = 0; waited < 60000; waited += 20) {
            std::string t = logText();
            if (t.find(want) != std::string::npos)
                return true;
            if (t.find("\"event\": \"done\"") != std::string::npos)
                return false;
            usleep(20000);
        }
        return false;
    }
};

// xtrace between the engine and server A, on a display number of its own.
struct Trace {
    pid_t pid = -1;
    int display = -1;
    std::string file, auth;
    bool start(const harness::XServer &a, const std::string &dir)
    {
        file = dir + "/xtrace.txt";
        auth = dir + "/xtrace.auth";
        for (int n = 300 + getpid() % 200, tries = 0; tries < 200; n++, tries++) {
            struct stat st;
            std::string sock = "/tmp/.X11-unix/X" + std::to_string(n), lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (stat(sock.c_str(), &st) == 0 || stat(lock.c_str(), &st) == 0)
                continue;
            display = n;
            break;
        }
        if (display < 0)
            return false;
        // The engine's cookie goes through xtrace to server A unchanged.
        std::string fake = ":" + std::to_string(display);
        harness::write_file(auth, "");
        if (harness::run_command({"xauth", "-q", "-f", auth, "add", fake, "MIT-MAGIC-COOKIE-1", a.cookie_hex()}) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execlp("xtrace", "xtrace", "-n", "-d",
                   a.display_name().c_str(), "-D", fake.c_str(), "-k", "-m", "4", "-o", file.c_str(), (char *)nullptr);
            _exit(127);
        }
        std::string sock = "/tmp/.X11-unix/X" + std::to_string(display);
        for (int waited = 0; waited < 5000; waited += 20) {
            struct stat st;
            if (stat(sock.c_str(), &st) == 0)
                return true;
            usleep(20000);
        }
        return false;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
            unlink(("/tmp/.X11-unix/X" + std::to_string(display)).c_str());  // xtrace leaves it
        }
    }
    ~Trace() { stop(); }
    std::string name() const { return ":" + std::to_string(display); }

    struct Req {
        uint64_t bytes;
        int opcode;
        std::string text;
    };
    // The recorded requests: size, opcode and the decoded text.
    std::vector<Req> requests() const
    {
        std::vector<Req> out;
        std::istringstream in(harness::read_file(file));
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find(": Request(");
            if (at == std::string::npos || line.compare(3, 3, ":<:") != 0)
                continue;
            size_t lenEnd = at, lenStart = line.rfind(':', at - 1);
            Req r;
            r.bytes = strtoull(line.substr(lenStart + 1, lenEnd - lenStart - 1).c_str(), nullptr, 10);
            r.opcode = atoi(line.c_str() + at + 10);
            r.text = line.substr(at + 2);
            out.push_back(r);
        }
        return out;
    }
};

std::string cookieBytes(const harness::XServer &s)
{
    std::string cookie;
    for (size_t i = 0; i + 1 < s.cookie_hex().size(); i += 2)
        cookie += char(strtol(s.cookie_hex().substr(i, 2).c_str(), nullptr, 16));
    return cookie;
}

xcb_connection_t *connectWithCookie(const harness::XServer &s)
{
    std::string cookie = cookieBytes(s);
    xcb_auth_info_t auth;
    auth.namelen = 18;
    auth.name = const_cast<char *>("MIT-MAGIC-COOKIE-1");
    auth.datalen = int(cookie.size());
    auth.data = &cookie[0];
    return xcb_connect_to_display_with_auth_info(s.display_name().c_str(), &auth, nullptr);
}

struct Pair {
    harness::XServer a, b;
};

Pair &servers(int depth, int w, int h)
{
    static std::map<std::string, std::unique_ptr<Pair>> pairs;
    std::unique_ptr<Pair> &p = pairs[std::to_string(depth) + "x" + std::to_string(w)];
    if (!p) {
        p.reset(new Pair);
        harness::XServerOptions o;
        o.width = w;
        o.height = h;
        o.depth = depth;
        o.noreset = true;
        p->a.start(o, false);
        p->b.start(o, false);
    }
    return *p;
}


Bytes readImage(xcb_connection_t *c, uint32_t d, int x, int y, int w, int h)
{
    Bytes out;
    xcb_get_image_reply_t *r = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, (int16_t)x, (int16_t)y, (uint16_t)w, (uint16_t)h, ~0u),
        nullptr);
    if (r) {
        out.assign(xcb_get_image_data(r), xcb_get_image_data(r) + xcb_get_image_data_length(r));
        free(r);
    }
    return out;
}

int waitQuit()
{
    for (int waited = 0; waited < 30000; waited += 10) {
        while (EngineSignal *sig = engine2gui_signal()) {
            int type = sig->type;
            free(sig);
            if (type == SIG_QUIT)
                return 1;
        }
        usleep(10000);
    }
    return 0;
}

// ---- Images and the oracle ---------------------------------------------------------

// An RGB image: colours > 0 gives that many colours in runs, 0 a smooth gradient.
Bytes rgbImage(int w, int h, int colours, int seed = 0)
{
    Bytes b;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            if (colours <= 0) {
                b.push_back((uint8_t)(x * 7 + seed));
                b.push_back((uint8_t)(y * 5));
                b.push_back((uint8_t)(x + y * 3));
                continue;
            }
            int k = (x / 3 + y * 5 + seed) % colours;
            b.push_back((uint8_t)(k * 37 + 11));
            b.push_back((uint8_t)(k * 91 + seed));
            b.push_back((uint8_t)(255 - k * 13));
        }
    return b;
}

// A depth-8 image of that many values (0: i mod 251).
Bytes byteImage(int w, int h, int colours, int seed = 0)
{
    Bytes b;
    for (int i = 0; i < w * h; i++)
        b.push_back((uint8_t)(colours ? ((i / 3 + seed) % colours) * 3 + 1 : (i + seed) % 251));
    return b;
}

struct Screen {
    int depth = 24;
    xcb_visualtype_t visual{};
    int bpp() const { return depth == 24 ? 4 : depth == 16 ? 2 : 1; }
    void read(xcb_connection_t *c)
    {
        const xcb_screen_t *scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        depth = scr->root_depth;
        for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(scr); d.rem; xcb_depth_next(&d))
            for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == scr->root_visual)
                    visual = *v.data;
    }
    uint32_t pixel(const uint8_t *rgb) const
    {
        auto ch = [](uint8_t v, uint32_t mask) {
            int shift = __builtin_ctz(mask), bits = __builtin_popcount(mask);
            return ((uint32_t)v >> (8 - bits)) << shift;
        };
        return ch(rgb[0], visual.red_mask) | ch(rgb[1], visual.green_mask) | ch(rgb[2], visual.blue_mask);
    }
    // LeanX pixels (RGB, or bytes at depth 8) as local ZPixmap rows padded to 4 bytes.
    Bytes local(const Bytes &lx, int w, int h) const
    {
        int row = (w * bpp() + 3) & ~3;
        Bytes out((size_t)row * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                size_t i = (size_t)y * w + x;
                uint32_t v = depth == 8 ? lx[i] : pixel(&lx[3 * i]);
                for (int k = 0; k < bpp(); k++)
                    out[(size_t)y * row + x * bpp() + k] = (uint8_t)(v >> 8 * k);
            }
        return out;
    }
    // Local rows as the GetImage answer carries them: blue, green, red (each channel widened
    // as c << (8 - bits) | that >> red bits), or bytes at depth 8.
    Bytes upstream(const Bytes &rows, int w, int h) const
    {
        int row = (w * bpp() + 3) & ~3;
        Bytes out;
        int redBits = __builtin_popcount(visual.red_mask);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint32_t v = 0;
                for (int k = 0; k < bpp(); k++)
                    v |= (uint32_t)rows[(size_t)y * row + x * bpp() + k] << 8 * k;
                if (depth == 8) {
                    out.push_back((uint8_t)v);
                    continue;
                }
                auto ch = [&](uint32_t mask) {
                    int bits = __builtin_popcount(mask);
                    uint32_t c = ((v & mask) >> __builtin_ctz(mask)) << (8 - bits);
                    return (uint8_t)(c | c >> redBits);
                };
                out.push_back(ch(visual.blue_mask));
                out.push_back(ch(visual.green_mask));
                out.push_back(ch(visual.red_mask));
            }
        return out;
    }
};

// Server B's side: a pixmap of the window's size, drawn with xcb as the engine should draw A.
struct Oracle {
    xcb_connection_t *c = nullptr;
    Screen scr;
    uint32_t pixmap = 0, gc = 0;
    int w = 0, h = 0;
    bool open(const harness::XServer &b, int width, int height)
    {
        c = connectWithCookie(b);
        if (xcb_connection_has_error(c))
            return false;
        scr.read(c);
        w = width;
        h = height;
        const xcb_screen_t *root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, (uint8_t)scr.depth, pixmap, root->root, (uint16_t)w, (uint16_t)h);
        gc = xcb_generate_id(c);
        uint32_t zero = 0;
        xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &zero);
        xcb_rectangle_t r = {0, 0, (uint16_t)w, (uint16_t)h};
        xcb_poly_fill_rectangle(c, pixmap, gc, 1, &r);
        return true;
    }
    ~Oracle()
    {
        if (c)
            xcb_disconnect(c);
    }
    // LeanX pixels at x, y, put in bands of rows within the plain request size.
    void put(const Bytes &lx, int x, int y, int iw, int ih)
    {
        Bytes rows = scr.local(lx, iw, ih);
        size_t row = rows.size() / ih;
        int band = (int)std::max<size_t>(1, 200000 / row);
        for (int y0 = 0; y0 < ih; y0 += band) {
            int n = std::min(band, ih - y0);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, (uint16_t)iw, (uint16_t)n, (int16_t)x,
                          (int16_t)(y + y0), 0, (uint8_t)scr.depth, (uint32_t)(row * n), rows.data() + row * y0);
        }
    }
    // A LeanX bitmap (MSB first, unpadded rows) coloured as the scratch GC does: 1 is the
    // background 1, 0 the foreground 0.
    void putBitmap(const Bytes &bits, int x, int y, int iw, int ih)
    {
        uint32_t bgc = xcb_generate_id(c);
        xcb_create_gc(c, bgc, pixmap, 0, nullptr);
        Bytes padded;
        int in = (iw + 7) / 8, out = (in + 3) & ~3;
        for (int r = 0; r < ih; r++)
            for (int i = 0; i < out; i++) {
                uint8_t b = i < in ? bits[(size_t)r * in + i] : 0, rev = 0;
                for (int k = 0; k < 8; k++)
                    if (b & (1 << k))
                        rev |= (uint8_t)(0x80 >> k);
                padded.push_back(rev);  // these servers are LSB first
            }
        xcb_put_image(c, XCB_IMAGE_FORMAT_XY_BITMAP, pixmap, bgc, (uint16_t)iw, (uint16_t)ih, (int16_t)x, (int16_t)y,
                      0, 1, (uint32_t)padded.size(), padded.data());
        xcb_free_gc(c, bgc);
    }
    Bytes read(int x, int y, int rw, int rh) { return readImage(c, pixmap, x, y, rw, rh); }
};

// A JPEG of RGB pixels made by ImageMagick; the file's path.
std::string jpegFile(const std::string &dir, const std::string &name, const Bytes &rgb, int w, int h)
{
    std::string ppm = dir + "/" + name + ".ppm", jpg = dir + "/" + name + ".jpg";
    std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    harness::write_file(ppm, head + std::string(rgb.begin(), rgb.end()));
    if (harness::run_command({"convert", ppm, "-quality", "90", jpg}) != 0)
        return "";
    return jpg;
}

Bytes unjpeg(const std::string &file, int w, int h)
{
    std::string data = harness::read_file(file);
    tjhandle t = tjInitDecompress();
    Bytes rgb((size_t)w * h * 3);
    tjDecompress2(t, (const unsigned char *)data.data(), data.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
    tjDestroy(t);
    return rgb;
}

// ---- Script steps ------------------------------------------------------------------

std::string putStep(uint32_t d, int x, int y, int w, int h, int depth, const std::string &coding, const Bytes &px,
                    const std::string &extra = "")
{
    return "{\"op\": \"put_image\", \"drawable\": " + std::to_string(d) + ", \"x\": " + std::to_string(x) +
           ", \"y\": " + std::to_string(y) + ", \"width\": " + std::to_string(w) + ", \"height\": " +
           std::to_string(h) + ", \"depth\": " + std::to_string(depth) + ", \"coding\": \"" + coding +
           "\", \"pixels_hex\": \"" + hex(px) + "\"" + extra + "}";
}
std::string memStep(uint32_t d, int x, int y, int index)
{
    return "{\"op\": \"put_mem_image\", \"drawable\": " + std::to_string(d) + ", \"x\": " + std::to_string(x) +
           ", \"y\": " + std::to_string(y) + ", \"index\": " + std::to_string(index) + "}";
}
std::string getStep(uint32_t d, int x, int y, int w, int h, int extra = -1)
{
    return "{\"op\": \"get_image\", \"drawable\": " + std::to_string(d) + ", \"x\": " + std::to_string(x) +
           ", \"y\": " + std::to_string(y) + ", \"width\": " + std::to_string(w) + ", \"height\": " +
           std::to_string(h) + (extra >= 0 ? ", \"extra\": " + std::to_string(extra) : std::string()) + "}";
}
std::string expectStep(int w, int h, int depth, const Bytes &px, const std::string &extra)
{
    return "{\"op\": \"expect_image\", \"width\": " + std::to_string(w) + ", \"height\": " + std::to_string(h) +
           ", \"depth\": " + std::to_string(depth) + ", \"pixels_hex\": \"" + hex(px) + "\"" + extra + "}";
}
const char kPing[] = R"({"op": "send", "opcode": 39}, {"op": "expect", "code": 6})";

// The session's start: root and one mapped top-level window with background pixel 0.
std::string startSteps(int lxDepth, int rw, int rh, int ww, int wh)
{
    std::string d = std::to_string(lxDepth);
    return R"([{"op": "setup", "key": "K1"}, {"op": "negotiate", "first": "continue", "second": "accept"},
        {"op": "request", "name": "CreateDrawable", "fields": {"id": 1, "width": )" +
           std::to_string(rw) + ", \"height\": " + std::to_string(rh) + ", \"depth\": " + d + R"(}},
        {"op": "request", "name": "CreateSubwindow", "fields": {"window": )" +
           std::to_string(kWin) + ", \"parent\": 1, \"depth\": " + d + ", \"width\": " + std::to_string(ww) +
           ", \"height\": " + std::to_string(wh) + R"(, "attributes": {"0x2": "00000000"}}},
        {"op": "request", "name": "MapWindow", "fields": {"window": )" +
           std::to_string(kWin) + "}}, " + kPing;
}

class ImageSession : public ::testing::Test {
protected:
    harness::TempDir dir;
    Peer peer;
    Trace trace;
    xcb_connection_t *ca = nullptr;  // reads A
    std::string savedDisplay, savedAuth;

    void SetUp() override
    {
        testprocs::install();
        // The pixmap cache keeps the directory it chose first: one for the program.
        static harness::TempDir cache;
        testprocs::versionDir() = cache.path().c_str();
        XdesksetRecord *x = XDESKSETget();
        x->MultipleWindowMode = 1;
        snprintf(x->Mode, sizeof x->Mode, "passive");
        snprintf(x->MultipleWindowModeWManager, sizeof x->MultipleWindowModeWManager, "DefaultToNative");
        x->EnableImageCaching = 1;
        x->MaxImageCacheSize = 100;
        x->MemoryImageCacheSize = 100;
        qrnsetlog("log", dir.path().c_str());
        enableLog(1);
        MemCacheClear();  // the ring outlives an engine: each test starts with it empty
        if (const char *d = getenv("DISPLAY"))
            savedDisplay = d;
        if (const char *a = getenv("XAUTHORITY"))
            savedAuth = a;
    }
    void TearDown() override
    {
        engine_shutdown();
        peer.finish();
        trace.stop();
        if (ca)
            xcb_disconnect(ca);
        while (EngineSignal *s = engine2gui_signal())
            free(s);
        imageSetRequestLimit(0);
        LogCloseAndRemove();
        qrnsetlog(nullptr, nullptr);
        memset(XDESKSETget(), 0, sizeof(XdesksetRecord));
        testprocs::versionDir() = "/tmp";
        restore("DISPLAY", savedDisplay);
        restore("XAUTHORITY", savedAuth);
    }
    static void restore(const char *name, const std::string &value)
    {
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
    }
    // Starts the proxy on the script and the engine on server A through xtrace.
    bool start(const harness::XServer &a, const std::string &script)
    {
        if (trace.pid < 0 && !trace.start(a, dir.path()))
            return false;
        setenv("DISPLAY", trace.name().c_str(), 1);
        setenv("XAUTHORITY", trace.auth.c_str(), 1);
        if (!ca)
            ca = connectWithCookie(a);
        if (xcb_connection_has_error(ca) || !peer.start(dir.path(), script))
            return false;
        while (EngineSignal *s = engine2gui_signal())
            free(s);
        int error = 0;
        LXPMConnection *c = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_NONE, 0, nullptr, &error);
        return c && engine_start(c, "K1", nullptr) == 1;
    }
    std::string pauseStep(const std::string &mark)
    {
        return "{\"op\": \"pause\", \"mark\": \"" + mark + "\", \"file\": \"" + dir.file(mark) + "\"}";
    }
    void resume(const std::string &mark) { harness::write_file(dir.file(mark), "go"); }
    bool end()
    {
        bool quit = waitQuit();
        engine_shutdown();
        return quit && peer.finish();
    }
};

// ---- The pixel table, GetImage through the proxy, bent requests ----------------------

class LinkedImages : public ImageSession, public ::testing::WithParamInterface<int> {};

struct Slot {
    int x, y;
};
Slot slot(int i) { return {4 + 28 * (i % 22), 4 + 20 * (i / 22)}; }

TEST_P(LinkedImages, DrawnAsXcbDrawsThem)
{
    const int depth = GetParam(), lxDepth = depth > 8 ? 24 : 8, W = 640, H = 64;
    Pair &p = servers(depth, 1024, 768);
    ASSERT_TRUE(p.a.running() && p.b.running());
    Oracle o;
    ASSERT_TRUE(o.open(p.b, W, H));
    const Screen &scr = o.scr;
    auto image = [&](int colours, int seed) {
        return lxDepth == 24 ? rgbImage(kIW, kIH, colours, seed) : byteImage(kIW, kIH, colours, seed);
    };

    // What each row sends, and what it draws on B (nothing when draw is empty).
    struct Row {
        std::string name, steps;
        Bytes draw;
        bool bitmap;
        int slot;  // where it draws; -1: at 0, 0 (the bent requests)
    };
    std::vector<Row> rows;
    int n = 0;
    auto add = [&](const std::string &name, const std::string &steps, const Bytes &draw, bool bitmap = false) {
        rows.push_back({name, steps, draw, bitmap, n});
    };
    auto put = [&](const std::string &coding, const Bytes &px, const std::string &extra = "") {
        Slot s = slot(n);
        return putStep(kWin, s.x, s.y, kIW, kIH, lxDepth, coding, px, extra);
    };
    auto mem = [&](int index) { return memStep(kWin, slot(n).x, slot(n).y, index); };

    add("PutMemImage out of range on an empty ring", mem(8), {});
    n++;
    Bytes gradient = image(0, 0);
    if (lxDepth == 24)
        gradient[0] = 0xFF, gradient[1] = 0, gradient[2] = 0;  // FF 00 00 comes back 00 00 FF
    const int rawSlot = n;
    add("raw", put("raw", gradient), gradient);
    n++;
    add("zlib", put("zlib", image(0, 40)), image(0, 40));
    n++;
    const int paletteSlot = n;
    add("palette 2", put("palette", image(2, 1)), image(2, 1));
    n++;
    add("palette 16", put("palette", image(16, 2)), image(16, 2));
    n++;
    Bytes many = image(lxDepth == 24 ? 256 : 80, 0);
    if (lxDepth == 24) {  // exactly 256 colours: the count byte 0
        for (int i = 0; i < kIW * kIH; i++) {
            many[3 * i] = (uint8_t)(i % 256);
            many[3 * i + 1] = (uint8_t)(i % 256 / 16);
            many[3 * i + 2] = 7;
        }
    }
    add("palette 256 (80 colours at depth 8)", put("palette", many), many);
    n++;
    add("palette and zlib", put("palette_zlib", image(9, 3)), image(9, 3));
    n++;
    if (lxDepth == 24) {
        Bytes rgb = rgbImage(kIW, kIH, 0, 9);
        std::string file = jpegFile(dir.path(), "photo", rgb, kIW, kIH);
        ASSERT_FALSE(file.empty());
        add("JPEG", put("jpeg", {}, ", \"jpeg_file\": \"" + file + "\""), unjpeg(file, kIW, kIH));
    }
    n++;
    // The solid shortcut: a one-colour palette; the ring still advances (PutMemImage 0 next).
    const int solidSlot = n;
    Bytes one = lxDepth == 24 ? Bytes{0x12, 0x80, 0xFE} : Bytes{0x37};
    Bytes solid;
    for (int i = 0; i < kIW * kIH; i++)
        solid.insert(solid.end(), one.begin(), one.end());
    add("solid shortcut", put("palette", solid), solid);
    n++;
    add("PutMemImage 0 after the solid shortcut", mem(0), solid);
    n++;
    // The pixmap cache: store, fetch, fetch only, unknown keys.
    // A key of this depth's own: the cache directory outlives the session.
    const std::string k1 = ", \"key_hex\": \"01020304050607" + hex(Bytes{(uint8_t)depth}) + "\"", k2 = ", \"key_hex\": \"0909090909090909\"";
    Bytes cached = image(5, 4);
    add("store 0x40", put("palette_zlib", cached, ", \"flags\": 64" + k1), cached);
    n++;
    add("fetch 0x80", put("raw", {}, ", \"flags\": 128" + k1), cached);
    n++;
    add("0xC0 fetches", put("raw", {}, ", \"flags\": 192" + k1), cached);
    n++;
    add("0xC0 with an unknown key stores nothing", put("raw", image(3, 5), ", \"flags\": 192, \"with_data\": true" + k2), {});
    n++;
    add("0x80 of that key", put("raw", {}, ", \"flags\": 128" + k2), {});
    n++;
    // A depth-1 image on the session-depth window goes as Bitmap, coloured by the scratch GC.
    Bytes bits;
    for (int i = 0; i < kIW / 8 * kIH; i++)
        bits.push_back((uint8_t)(0xA5 ^ (i * 29)));
    add("depth 1 on the window", putStep(kWin, slot(n).x, slot(n).y, kIW, kIH, 1, "raw", bits), bits, true);
    n++;
    const int bentAfter = n;
    // Bent requests at 0, 0: refused, nothing drawn; each PutImage that the dispatch hands on
    // still takes its ring position, as the proxy counts it, with no image in it.
    int bentPositions = 3 + (lxDepth == 24);
    std::string bent;
    for (const char *k : {"flags_only", "palette_count_only", "row_short", "varint6", "varint_past_end"})
        bent += std::string(bent.empty() ? "" : ", ") + "{\"op\": \"image_hostile\", \"kind\": \"" + k +
                "\", \"drawable\": " + std::to_string(kWin) + ", \"depth\": " + std::to_string(lxDepth) + "}";
    int full20 = 17 + 1 + (lxDepth == 24 ? 3 : 1) * 256;
    for (int cut = 0; cut < full20; cut += cut < 40 ? 1 : 37) {
        bentPositions += cut >= 17;  // the dispatch's minimum length
        bent += ", {\"op\": \"image_hostile\", \"kind\": \"cut_20\", \"at\": " + std::to_string(cut) +
                ", \"drawable\": " + std::to_string(kWin) + ", \"depth\": " + std::to_string(lxDepth) + "}";
    }
    for (int cut = 0; cut < 13; cut++)
        bent += ", {\"op\": \"image_hostile\", \"kind\": \"cut_21\", \"at\": " + std::to_string(cut) +
                ", \"drawable\": " + std::to_string(kWin) + "}";
    for (int cut = 0; cut < 9; cut++)
        bent += ", {\"op\": \"image_hostile\", \"kind\": \"cut_25\", \"at\": " + std::to_string(cut) +
                ", \"drawable\": " + std::to_string(kWin) + "}";
    if (lxDepth == 24) {
        std::string small = jpegFile(dir.path(), "small", rgbImage(8, 8, 0), 8, 8);
        ASSERT_FALSE(small.empty());
        bent += ", " + putStep(kWin, 0, 0, 16, 16, 24, "jpeg", {}, ", \"jpeg_file\": \"" + small + "\"");
    }
    n = -1;
    add("bent requests", bent + ", " + kPing, {});
    n = bentAfter;
    add("PutMemImage 0 after the bent requests: a position without an image", mem(0), {});
    n++;
    add("PutMemImage of the image before the bent requests", mem(bentPositions), bits, true);
    n++;
    // A refused image is charged as the image it names: one of 65535 x 65535 leaves no
    // older position in the ring (nor does the proxy's).
    n = -1;
    add("a bent request of 65535 x 65535", "{\"op\": \"image_hostile\", \"kind\": \"overflow\", \"drawable\": " +
        std::to_string(kWin) + ", \"depth\": " + std::to_string(lxDepth) + "}", {});
    n = bentAfter + 2;
    add("PutMemImage 1 after it", mem(1), {});
    n++;

    // GetImage through the proxy, pixels as server B holds them.
    auto expectFromB = [&](int x, int y, int w, int h, const std::string &extra) {
        return expectStep(w, h, lxDepth, scr.upstream(o.read(x, y, w, h), w, h), extra);
    };
    std::string script = startSteps(lxDepth, W, 480, W, H);
    for (const Row &r : rows)
        script += ", " + r.steps;
    // Draw B in the same order.
    {
        for (const Row &r : rows) {
            if (r.slot < 0)
                continue;
            Slot s = slot(r.slot);
            if (r.draw.empty())
                continue;
            if (r.bitmap)
                o.putBitmap(r.draw, s.x, s.y, kIW, kIH);
            else
                o.put(r.draw, s.x, s.y, kIW, kIH);
        }
    }
    Slot rs = slot(rawSlot), ps = slot(paletteSlot);
    int tw = 108, th = 40, sw = lxDepth == 24 ? 20 : 52;
    if (lxDepth == 24) {  // the red first pixel, as the answer must carry it
        EXPECT_EQ(hex(scr.upstream(o.read(rs.x, rs.y, 1, 1), 1, 1)), "0000ff");
    }
    script += ", " + getStep(kWin, rs.x, rs.y, kIW, kIH, 0x1234) + ", " +
              expectFromB(rs.x, rs.y, kIW, kIH, ", \"raw\": true, \"extra\": 4660");
    script += ", " + getStep(kWin, 4, 4, tw, th) + ", " + expectFromB(4, 4, tw, th, ", \"coded\": true, \"extra\": 0");
    // Either side of 1460 bytes of LeanX image.
    struct Area {
        int x, y, w, h;
    };
    Area under = lxDepth == 24 ? Area{0, 40, 486, 1} : Area{0, 40, 146, 10},
         over = lxDepth == 24 ? Area{0, 40, 487, 1} : Area{0, 0, 24, 61};
    script += ", " + getStep(kWin, under.x, under.y, under.w, under.h) + ", " +
              expectFromB(under.x, under.y, under.w, under.h, ", \"raw\": true");
    script += ", " + getStep(kWin, over.x, over.y, over.w, over.h) + ", " +
              expectFromB(over.x, over.y, over.w, over.h, ", \"coded\": true");
    // The 24-byte empty answer: a local error (beyond the window) and the LeanX root.
    script += ", " + getStep(kWin, 600, 0, 100, 10, 7) + R"(, {"op": "expect_image", "empty": true})";
    script += ", " + getStep(1, 0, 0, 100, 10, 8) + R"(, {"op": "expect_image", "empty": true})";
    // A slow link codes from 512 bytes on.
    script += R"(, {"op": "send", "opcode": 40, "body_hex": "0000000001"}, )" + getStep(kWin, ps.x, ps.y, sw, kIH) +
              ", " + expectFromB(ps.x, ps.y, sw, kIH, ", \"coded\": true") +
              R"(, {"op": "send", "opcode": 40, "body_hex": "0000000000"})";
    // Depth 1 on a depth-1 pixmap, and the pad bits of an area at x = 5.
    Bytes bits21;
    for (int y = 0; y < 5; y++)
        for (int i = 0; i < 3; i++)
            bits21.push_back((uint8_t)((0xA5 ^ (y * 17 + i)) & (i == 2 ? 0xF8 : 0xFF)));
    script += R"(, {"op": "request", "name": "CreateDrawable", "fields": {"id": )" + std::to_string(kBitmap) +
              R"(, "kind": 1, "width": 21, "height": 5, "depth": 1}}, )" +
              putStep(kBitmap, 0, 0, 21, 5, 1, "raw", bits21) + ", " + getStep(kBitmap, 0, 0, 21, 5) + ", " +
              expectStep(21, 5, 1, bits21, ", \"raw\": true, \"pad_bits\": 0") + ", " +
              getStep(kBitmap, 5, 0, 8, 1) + R"(, {"op": "expect_image", "width": 8, "height": 1, "depth": 1, "pad_bits": 27})";
    script += ", " + std::string(kPing) + ", " + pauseStep("drawn");
    // A GetImage pending at ResetAll: its answer is dropped.
    char frame[64];
    snprintf(frame, sizeof frame, "150d%02x%02x%02x%02x02000000000800080012" "00", kWin & 0xFF, kWin >> 8 & 0xFF,
             kWin >> 16 & 0xFF, kWin >> 24);
    script += std::string(R"(, {"op": "send_raw", "hex": ")") + frame +
              R"("}, {"op": "expect_none", "code": 14, "seconds": 1}, )" + kPing +
              R"(, {"op": "send", "opcode": 50}, {"op": "expect_close"}])";

    ASSERT_TRUE(start(p.a, script)) << peer.brief();
    bool paused = peer.waitPause("drawn");
    if (paused) {
        uint32_t win = harness::find_leanx_window(ca, kWin);
        EXPECT_NE(win, 0u);
        Bytes a = readImage(ca, win, 0, 0, W, H), b = o.read(0, 0, W, H);
        ASSERT_EQ(a.size(), b.size());
        size_t stride = a.size() / H;
        int bpp = scr.bpp();
        for (const Row &r : rows) {
            if (r.slot < 0)
                continue;
            Slot s = slot(r.slot);
            SCOPED_TRACE(r.name);
            for (int y = s.y; y < s.y + kIH; y++)
                if (memcmp(&a[y * stride + s.x * bpp], &b[y * stride + s.x * bpp], (size_t)kIW * bpp) != 0) {
                    EXPECT_EQ(hex(Bytes(a.begin() + y * stride + s.x * bpp, a.begin() + y * stride + (s.x + kIW) * bpp)),
                          hex(Bytes(b.begin() + y * stride + s.x * bpp, b.begin() + y * stride + (s.x + kIW) * bpp)))
                        << "row " << y - s.y;
                    break;
                }
        }
        // Nothing from the bent requests at 0, 0 (the first slot was drawn by nothing either).
        for (int y = 0; y < 20; y++)
            EXPECT_EQ(hex(Bytes(a.begin() + y * stride, a.begin() + y * stride + 28 * bpp)),
                      hex(Bytes(b.begin() + y * stride, b.begin() + y * stride + 28 * bpp)))
                << "bent requests drew row " << y;
        EXPECT_EQ(hex(a), hex(b));
        if (HasFailure())
            ADD_FAILURE() << harness::read_file(dir.file("log"));
    }
    resume("drawn");
    ASSERT_TRUE(paused) << peer.brief();
    EXPECT_TRUE(end()) << peer.brief();

    // The unknown key, twice in the log.
    std::string log = harness::read_file(dir.file("log"));
    size_t first = log.find("Fail to get cache: 0909090909090909");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Fail to get cache: 0909090909090909", first + 1), std::string::npos) << log;

    // xtrace: the shortcut is exactly ChangeGC, PolyFillRectangle, ChangeGC back to 0.
    std::vector<Trace::Req> reqs = trace.requests();
    // The depth-1 image goes as Bitmap; the solid shortcut sends no PutImage of its own.
    auto putAt = [](Slot s) { return "dst-x=" + std::to_string(s.x) + " dst-y=" + std::to_string(s.y) + " "; };
    std::string bitmapAt = putAt(slot(bentAfter - 1)), solidAt = putAt(slot(solidSlot));
    int bitmapPuts = 0, solidPuts = 0;
    for (const Trace::Req &r : reqs) {
        if (r.opcode != 72)
            continue;
        bitmapPuts += r.text.find(bitmapAt) != std::string::npos && r.text.find("format=Bitmap") != std::string::npos &&
                      r.text.find("depth=0x01") != std::string::npos;
        solidPuts += r.text.find(solidAt) != std::string::npos;
    }
    EXPECT_EQ(bitmapPuts, 1);
    EXPECT_EQ(solidPuts, 0);
    // The GetImage left pending at ResetAll went to the server: its answer was dropped.
    int pendingSent = 0;
    for (const Trace::Req &r : reqs)
        pendingSent += r.opcode == 73 && r.text.find("x=0 y=0 width=8 height=8") != std::string::npos;
    EXPECT_EQ(pendingSent, 1);
    Slot ss = slot(solidSlot);
    char rect[80];
    snprintf(rect, sizeof rect, "x=%d y=%d w=%d h=%d", ss.x, ss.y, kIW, kIH);
    uint32_t pixel = lxDepth == 24 ? scr.pixel(one.data()) : one[0];
    if (depth == 16) {
        EXPECT_EQ(pixel, (0x12u >> 3) << 11 | (0x80u >> 2) << 5 | 0xFEu >> 3);
    }
    char fg[40];
    snprintf(fg, sizeof fg, "foreground=0x%08x", pixel);
    size_t i = 0;
    while (i < reqs.size() && !(reqs[i].opcode == 70 && reqs[i].text.find(rect) != std::string::npos))
        i++;
    std::string fills;
    for (const Trace::Req &r : reqs)
        if (r.opcode == 70)
            fills += r.text + "\n";
    ASSERT_TRUE(i > 0 && i + 1 < reqs.size()) << "no PolyFillRectangle " << rect << " in " << reqs.size() << ":\n" << fills;
    EXPECT_EQ(reqs[i - 1].opcode, 56);
    EXPECT_NE(reqs[i - 1].text.find(fg), std::string::npos) << reqs[i - 1].text;
    EXPECT_EQ(reqs[i + 1].opcode, 56);
    EXPECT_NE(reqs[i + 1].text.find("foreground=0x00000000"), std::string::npos) << reqs[i + 1].text;
}

INSTANTIATE_TEST_SUITE_P(Depths, LinkedImages, ::testing::Values(24, 16, 8));

// ---- The ring across a reconnection -----------------------------------------------

// The memory ring lives for the process: after the link broke and the engine started again
// on a new connection (as the automatic reconnection does), the proxy's PutMemImage of a
// position of the first connection draws that image.
class RingAcrossConnections : public ImageSession {};

TEST_F(RingAcrossConnections, PositionsOfTheFirstConnectionDrawAfterTheSecondStarts)
{
    const int W = 100, H = 40;
    Pair &p = servers(24, 1024, 768);
    ASSERT_TRUE(p.a.running() && p.b.running());
    Oracle o;
    ASSERT_TRUE(o.open(p.b, W, H));
    Bytes A = rgbImage(kIW, kIH, 0, 3), B = rgbImage(kIW, kIH, 5, 1);
    std::string first = startSteps(24, 800, 600, W, H) + ", " + putStep(kWin, 0, 0, kIW, kIH, 24, "raw", A) + ", " +
                        putStep(kWin, 0, 0, kIW, kIH, 24, "zlib", B) + ", " + kPing + R"(, {"op": "close"}])";
    ASSERT_TRUE(start(p.a, first)) << peer.brief();
    ASSERT_TRUE(end()) << peer.brief();
    std::string second = startSteps(24, 800, 600, W, H) + ", " + memStep(kWin, 30, 0, 1) + ", " +
                         memStep(kWin, 60, 0, 1) + ", " + kPing + ", " + pauseStep("drawn") + ", " + kPing +
                         R"(, {"op": "send", "opcode": 50}, {"op": "expect_close"}])";
    ASSERT_TRUE(start(p.a, second)) << peer.brief();
    bool paused = peer.waitPause("drawn");
    if (paused) {
        o.put(A, 30, 0, kIW, kIH);  // index 1: A, which it makes the newest
        o.put(B, 60, 0, kIW, kIH);  // then index 1 is B
        uint32_t win = harness::find_leanx_window(ca, kWin);
        ASSERT_NE(win, 0u);
        EXPECT_EQ(hex(readImage(ca, win, 0, 0, W, H)), hex(o.read(0, 0, W, H)));
    }
    resume("drawn");
    ASSERT_TRUE(paused) << peer.brief();
    EXPECT_TRUE(end()) << peer.brief();
}

// ---- Sizes and the local request limit (depth 24) -----------------------------------

class LinkedImageSizes : public ImageSession {
protected:
    // The PutImage requests of images of that width, as xtrace decoded them.
    std::vector<Trace::Req> puts(int width)
    {
        std::vector<Trace::Req> out;
        std::string w = "width=" + std::to_string(width) + " ";
        for (const Trace::Req &r : trace.requests())
            if (r.opcode == 72 && r.text.find(w) != std::string::npos)
                out.push_back(r);
        return out;
    }
    // A GetImage answered: every local request before it has been carried out.
    static std::string barrier()
    {
        return getStep(kWin, 0, 0, 1, 1) + R"(, {"op": "expect_image", "width": 1, "height": 1, "depth": 24})";
    }
    static int heightOf(const Trace::Req &r)
    {
        size_t at = r.text.find(" height=");
        return at == std::string::npos ? -1 : atoi(r.text.c_str() + at + 8);
    }
    // Compares the window on A with the oracle, w x h from 0, 0.
    void expectSame(Oracle &o, int w, int h, const char *what)
    {
        uint32_t win = harness::find_leanx_window(ca, kWin);
        ASSERT_NE(win, 0u) << what;
        Bytes a = readImage(ca, win, 0, 0, w, h), b = o.read(0, 0, w, h);
        ASSERT_EQ(a.size(), b.size()) << what;
        size_t stride = a.size() / h;
        for (int y = 0; y < h; y++)
            if (memcmp(&a[y * stride], &b[y * stride], stride) != 0) {
                ADD_FAILURE() << what << ": row " << y << " differs";
                return;
            }
    }
};

Bytes noisyImage(int w, int h, unsigned seed)
{
    Bytes b = rgbImage(w, h, 0, (int)seed);
    for (size_t i = 0; i < b.size(); i += 97)
        b[i] ^= 0x55;
    return b;
}

TEST_F(LinkedImageSizes, BigRequestBandsAndLongAnswers)
{
    const int W = 1100, H = 1000;
    Pair &p = servers(24, 1280, 1024);
    ASSERT_TRUE(p.a.running() && p.b.running());
    Oracle o;
    ASSERT_TRUE(o.open(p.b, W, H));
    Bytes big = noisyImage(1000, 1000, 1), wide = noisyImage(W, H, 2);
    // Noise that neither a palette nor zlib shrinks: the answer needs the 32-bit length form.
    Bytes noise((size_t)400 * 300 * 3);
    uint32_t v = 12345;
    for (uint8_t &b : noise) {
        v = v * 1103515245u + 12345u;
        b = (uint8_t)(v >> 16);
    }
    Bytes bgr;
    for (size_t i = 0; i < noise.size(); i += 3)
        bgr.insert(bgr.end(), {noise[i + 2], noise[i + 1], noise[i]});
    std::string script = startSteps(24, 1280, 1024, W, H) + ", " + putStep(kWin, 0, 0, 1000, 1000, 24, "zlib", big) +
                         ", " + barrier() + ", " + pauseStep("one") + ", " + putStep(kWin, 0, 0, W, H, 24, "zlib", wide) +
                         ", " + barrier() + ", " + pauseStep("bands") + ", " +
                         putStep(kWin, 0, 0, 400, 300, 24, "raw", noise) + ", " + getStep(kWin, 0, 0, 400, 300) +
                         ", " + expectStep(400, 300, 24, bgr, ", \"long\": true") + ", " + kPing +
                         R"(, {"op": "send", "opcode": 50}, {"op": "expect_close"}])";
    ASSERT_TRUE(start(p.a, script)) << peer.brief();
    bool paused = peer.waitPause("one");
    if (paused) {
        o.put(big, 0, 0, 1000, 1000);
        expectSame(o, 1000, 1000, "1000x1000");
    }
    resume("one");
    ASSERT_TRUE(paused) << peer.brief();
    paused = peer.waitPause("bands");
    if (paused) {
        o.put(wide, 0, 0, W, H);
        expectSame(o, W, H, "1100x1000");
    }
    resume("bands");
    ASSERT_TRUE(paused) << peer.brief();
    EXPECT_TRUE(end()) << peer.brief();

    // One BIG-REQUESTS PutImage of 4,000,028 bytes; bands of whole rows of at most 262,140.
    std::vector<Trace::Req> one = puts(1000), bands = puts(W);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].bytes, 4000028u) << one[0].text;
    ASSERT_GT(bands.size(), 1u);
    int rows = 0;
    for (const Trace::Req &r : bands) {
        EXPECT_LE(r.bytes, 262140u) << r.text;
        EXPECT_EQ(r.bytes, 24u + (uint64_t)heightOf(r) * W * 4) << r.text;
        rows += heightOf(r);
    }
    EXPECT_EQ(rows, H);

    // A local limit of 65,535 units (the test hook, set before the engine runs): 300,000
    // bytes go in bands.
    imageSetRequestLimit(65535);
    Bytes mid = noisyImage(300, 250, 3);
    o.put(mid, 0, 0, 300, 250);
    script = startSteps(24, 1280, 1024, W, H) + ", " + putStep(kWin, 0, 0, 300, 250, 24, "zlib", mid) + ", " + barrier() +
             ", " + pauseStep("limit") + ", " + kPing + R"(, {"op": "send", "opcode": 50}, {"op": "expect_close"}])";
    ASSERT_TRUE(start(p.a, script)) << peer.brief();
    paused = peer.waitPause("limit");
    if (paused)
        expectSame(o, 300, 250, "300x250 under 65,535 units");
    resume("limit");
    ASSERT_TRUE(paused) << peer.brief();
    EXPECT_TRUE(end()) << peer.brief();
    imageSetRequestLimit(0);
    bands = puts(300);
    ASSERT_GT(bands.size(), 1u);
    rows = 0;
    for (const Trace::Req &r : bands) {
        EXPECT_LE(r.bytes, 262140u) << r.text;
        rows += heightOf(r);
    }
    EXPECT_EQ(rows, 250);
}

}  // namespace
