// The X11 streams of a benchmark's clients: a forwarding socket on a spare display number
// that keeps what each client sends (and the server's setup answer), and a replay of one
// recorded client into another server with its resource ids rebased to that server's base
// and mask (and the root, colormap, visuals, picture formats and extension opcodes mapped
// to that server's own).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace x11rec {

using Bytes = std::vector<uint8_t>;

inline uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
inline void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

inline int connectDisplay(int display)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%d", display);
    if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

inline bool writeAll(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// One client connection through the recorder.
struct Conn {
    std::mutex m;
    Bytes sent;       // every byte the client sent
    Bytes answer;     // the server's first bytes (its setup answer)
    size_t mark = 0;  // sent.size() when the recorder was marked
};

// Listens on a spare display socket and forwards each client to the target display.
class Recorder {
public:
    ~Recorder() { stop(); }
    // Takes the first free display number from 'from' on (its lock file and socket).
    bool start(int target, int from = 180)
    {
        target_ = target;
        mkdir("/tmp/.X11-unix", 01777);
        for (int n = from; n < from + 200; n++) {
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
            if (fd < 0)
                continue;
            char pid[16];
            snprintf(pid, sizeof pid, "%10d\n", (int)getpid());
            ssize_t w = write(fd, pid, 11);
            close(fd);
            if (w != 11) {
                unlink(lock.c_str());
                continue;
            }
            std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a;
            memset(&a, 0, sizeof a);
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (s < 0 || bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 8) != 0) {
                if (s >= 0)
                    close(s);
                unlink(lock.c_str());
                continue;
            }
            listener_ = s;
            display_ = n;
            lock_ = lock;
            path_ = path;
            accepter_ = std::thread([this] { acceptLoop(); });
            return true;
        }
        return false;
    }
    void stop()
    {
        if (listener_ < 0)
            return;
        done_ = true;
        shutdown(listener_, SHUT_RDWR);
        if (accepter_.joinable())
            accepter_.join();
        close(listener_);
        listener_ = -1;
        for (std::thread &t : forwarders_)
            if (t.joinable())
                t.join();
        unlink(path_.c_str());
        unlink(lock_.c_str());
    }
    int display() const { return display_; }
    // Marks where every connection's stream stands now.
    void mark()
    {
        std::lock_guard<std::mutex> l(m_);
        for (auto &c : conns_) {
            std::lock_guard<std::mutex> cl(c->m);
            c->mark = c->sent.size();
        }
    }
    // The connection that sent the most since the mark (the one drawing the session).
    std::shared_ptr<Conn> busiest()
    {
        std::lock_guard<std::mutex> l(m_);
        std::shared_ptr<Conn> best;
        size_t most = 0;
        for (auto &c : conns_) {
            std::lock_guard<std::mutex> cl(c->m);
            if (c->sent.size() - c->mark > most) {
                most = c->sent.size() - c->mark;
                best = c;
            }
        }
        return best;
    }

private:
    void acceptLoop()
    {
        while (!done_) {
            pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            int s = connectDisplay(target_);
            if (s < 0) {
                close(c);
                continue;
            }
            auto conn = std::make_shared<Conn>();
            {
                std::lock_guard<std::mutex> l(m_);
                conns_.push_back(conn);
            }
            forwarders_.emplace_back([this, c, s, conn] { forward(c, s, conn); });
        }
    }
    void forward(int c, int s, std::shared_ptr<Conn> conn)
    {
        uint8_t buf[1 << 16];
        while (!done_) {
            pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (poll(p, 2, 200) <= 0)
                continue;
            bool gone = false;
            for (int i = 0; i < 2 && !gone; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0 || !writeAll(i ? c : s, buf, (size_t)n)) {
                    gone = true;
                    break;
                }
                std::lock_guard<std::mutex> l(conn->m);
                if (i == 0)
                    conn->sent.insert(conn->sent.end(), buf, buf + n);
                else if (conn->answer.size() < (1u << 20))
                    conn->answer.insert(conn->answer.end(), buf, buf + n);
            }
            if (gone)
                break;
        }
        close(c);
        close(s);
    }

    int target_ = -1, listener_ = -1, display_ = -1;
    std::string lock_, path_;
    std::atomic<bool> done_{false};
    std::mutex m_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::thread accepter_;
    std::vector<std::thread> forwarders_;
};

// What a server's setup answer says that a replay needs.
struct Setup {
    uint32_t base = 0, mask = 0, root = 0, colormap = 0, rootVisual = 0;
    struct Visual {
        uint32_t id;
        int depth, klass;
        uint32_t r, g, b;
    };
    std::vector<Visual> visuals;
};

// Reads the answer to a setup (little-endian); false unless it accepted.
inline bool parseSetup(const uint8_t *p, size_t n, Setup *out)
{
    if (n < 8 || p[0] != 1 || n < 8 + 4 * (size_t)get16(p + 6))
        return false;
    size_t end = 8 + 4 * (size_t)get16(p + 6);
    if (end < 40)
        return false;
    out->base = get32(p + 12);
    out->mask = get32(p + 16);
    size_t vendor = get16(p + 24);
    int screens = p[28], formats = p[29];
    size_t at = 40 + ((vendor + 3) & ~(size_t)3) + 8 * (size_t)formats;
    if (screens < 1 || at + 40 > end)
        return false;
    out->root = get32(p + at);
    out->colormap = get32(p + at + 4);
    out->rootVisual = get32(p + at + 32);
    int depths = p[at + 39];
    at += 40;
    for (int d = 0; d < depths && at + 8 <= end; d++) {
        int depth = p[at], nv = get16(p + at + 2);
        at += 8;
        for (int v = 0; v < nv && at + 24 <= end; v++, at += 24)
            out->visuals.push_back({get32(p + at), depth, p[at + 4], get32(p + at + 8), get32(p + at + 12), get32(p + at + 16)});
    }
    return true;
}

// The recorded client's ids and numbers and what they become on the replay's server.
struct Rebase {
    Setup from, to;
    std::map<uint32_t, uint32_t> visuals, formats, atoms;  // recorded -> replay server
    std::map<int, int> majors;                      // extension major opcodes
    int renderMajor = -1;                           // on the recorded server
    std::map<std::string, int> unknown;             // requests passed on as they were

    void mapVisuals()
    {
        for (const Setup::Visual &a : from.visuals)
            for (const Setup::Visual &b : to.visuals)
                if (a.depth == b.depth && a.klass == b.klass && a.r == b.r && a.g == b.g && a.b == b.b) {
                    if (!visuals.count(a.id) || b.id == to.rootVisual)
                        visuals[a.id] = b.id;
                }
        visuals[from.rootVisual] = to.rootVisual;
    }
    bool own(uint32_t v) const { return v && (v & ~from.mask) == from.base; }
    // A resource id: the client's own rebased, the root and default colormap mapped,
    // anything else (None, another client's) as it is.
    uint32_t id(uint32_t v) const
    {
        if (own(v))
            return to.base | (v & from.mask & to.mask);
        if (v && v == from.root)
            return to.root;
        if (v && v == from.colormap)
            return to.colormap;
        return v;
    }
    // A window or drawable: another client's (the toolkit's windows) becomes the root.
    uint32_t window(uint32_t v) const
    {
        if (v < 2 || own(v) || v == from.root)
            return id(v);
        return to.root;
    }
    uint32_t visual(uint32_t v) const
    {
        auto it = visuals.find(v);
        return it == visuals.end() ? v : it->second;
    }
    uint32_t atom(uint32_t v) const
    {
        auto it = atoms.find(v);
        return it == atoms.end() ? v : it->second;
    }
    uint32_t format(uint32_t v) const
    {
        auto it = formats.find(v);
        return it == formats.end() ? v : it->second;
    }
    void fix(uint8_t *r, size_t n, size_t at, uint32_t (Rebase::*how)(uint32_t) const) const
    {
        if (at + 4 <= n)
            put32(r + at, (this->*how)(get32(r + at)));
    }
    // A value list: mask at 'maskAt' (32 bits), values after it, ids at the given bits.
    void values(uint8_t *r, size_t n, size_t maskAt, uint32_t idBits, uint32_t windowBits = 0) const
    {
        if (maskAt + 4 > n)
            return;
        uint32_t mask = get32(r + maskAt);
        size_t at = maskAt + 4;
        for (int bit = 0; bit < 32; bit++) {
            if (!(mask & (1u << bit)))
                continue;
            if (idBits & (1u << bit))
                fix(r, n, at, &Rebase::id);
            if (windowBits & (1u << bit))
                fix(r, n, at, &Rebase::window);
            at += 4;
        }
    }

    // Rewrites one request (whole, little-endian; head of 'head' bytes before its data:
    // 4, or 8 in the big-requests form) in place.
    void request(uint8_t *r, size_t n, size_t head)
    {
        int op = r[0];
        auto W = &Rebase::window;
        auto I = &Rebase::id;
        // Offsets of fields past the head: a big request moves them by four.
        size_t d = head - 4;
        auto at = [d](size_t off) { return off < 4 ? off : off + d; };
        switch (op) {
        case 1:  // CreateWindow
            fix(r, n, at(4), I);
            fix(r, n, at(8), W);
            fix(r, n, at(24), &Rebase::visual);
            values(r, n, at(28), 1u << 0 | 1u << 2 | 1u << 13 | 1u << 14);
            return;
        case 2:  // ChangeWindowAttributes
            fix(r, n, at(4), W);
            values(r, n, at(8), 1u << 0 | 1u << 2 | 1u << 13 | 1u << 14);
            return;
        case 7:  // ReparentWindow
            fix(r, n, at(4), W);
            fix(r, n, at(8), W);
            return;
        case 12:  // ConfigureWindow: 16-bit mask, the sibling at bit 5
        {
            fix(r, n, at(4), W);
            if (at(8) + 2 > n)
                return;
            uint16_t mask = get16(r + at(8));
            size_t v = at(12);
            for (int bit = 0; bit < 7; bit++)
                if (mask & (1u << bit)) {
                    if (bit == 5)
                        fix(r, n, v, W);
                    v += 4;
                }
            return;
        }
        case 18: case 19: case 20:  // ChangeProperty, DeleteProperty, GetProperty
            fix(r, n, at(4), W);
            fix(r, n, at(8), &Rebase::atom);
            if (op != 19)
                fix(r, n, at(12), &Rebase::atom);
            return;
        case 22:  // SetSelectionOwner
            fix(r, n, at(4), W);
            fix(r, n, at(8), &Rebase::atom);
            return;
        case 24:  // ConvertSelection
            fix(r, n, at(4), W);
            fix(r, n, at(8), &Rebase::atom);
            fix(r, n, at(12), &Rebase::atom);
            fix(r, n, at(16), &Rebase::atom);
            return;
        case 3: case 4: case 5: case 6: case 8: case 9: case 10: case 11: case 13: case 14: case 15:
        case 21: case 25: case 31: case 33: case 34: case 38: case 39: case 61: case 114:
            fix(r, n, at(4), W);
            return;
        case 26: case 28:  // GrabPointer, GrabButton
            fix(r, n, at(4), W);
            fix(r, n, at(12), W);
            fix(r, n, at(16), I);
            return;
        case 29:
            fix(r, n, at(4), W);
            return;
        case 30:
            fix(r, n, at(4), I);
            return;
        case 40: case 41:
            fix(r, n, at(4), W);
            fix(r, n, at(8), W);
            return;
        case 42:  // SetInputFocus: None and PointerRoot stay
            if (at(4) + 4 <= n && get32(r + at(4)) > 1)
                fix(r, n, at(4), W);
            return;
        case 45: case 46: case 47: case 48: case 54: case 58: case 59: case 60: case 79: case 81: case 82:
        case 84: case 85: case 86: case 87: case 88: case 89: case 90: case 91: case 92: case 95: case 96:
            fix(r, n, at(4), I);
            return;
        case 53:  // CreatePixmap
            fix(r, n, at(4), I);
            fix(r, n, at(8), W);
            return;
        case 55:  // CreateGC: tile, stipple, font, clip mask
            fix(r, n, at(4), I);
            fix(r, n, at(8), W);
            values(r, n, at(12), 1u << 10 | 1u << 11 | 1u << 14 | 1u << 19);
            return;
        case 56:
            fix(r, n, at(4), I);
            values(r, n, at(8), 1u << 10 | 1u << 11 | 1u << 14 | 1u << 19);
            return;
        case 57: case 80:
            fix(r, n, at(4), I);
            fix(r, n, at(8), I);
            return;
        case 62: case 63:  // CopyArea, CopyPlane
            fix(r, n, at(4), W);
            fix(r, n, at(8), W);
            fix(r, n, at(12), I);
            return;
        case 64: case 65: case 66: case 67: case 68: case 69: case 70: case 71: case 72: case 76: case 77:
            fix(r, n, at(4), W);
            fix(r, n, at(8), I);
            return;
        case 73: case 83:
            fix(r, n, at(4), W);
            return;
        case 74: case 75:  // PolyText: font shifts carry a font, most significant byte first
        {
            fix(r, n, at(4), W);
            fix(r, n, at(8), I);
            size_t p = at(16);
            int width = op == 74 ? 1 : 2;
            while (p < n) {
                int len = r[p];
                if (len == 255) {
                    if (p + 5 > n)
                        break;
                    uint32_t f = (uint32_t)r[p + 1] << 24 | (uint32_t)r[p + 2] << 16 | (uint32_t)r[p + 3] << 8 | r[p + 4];
                    f = id(f);
                    r[p + 1] = (uint8_t)(f >> 24);
                    r[p + 2] = (uint8_t)(f >> 16);
                    r[p + 3] = (uint8_t)(f >> 8);
                    r[p + 4] = (uint8_t)f;
                    p += 5;
                } else if (len == 0) {
                    break;
                } else {
                    p += 2 + (size_t)len * (size_t)width;
                }
            }
            return;
        }
        case 78:  // CreateColormap
            fix(r, n, at(4), I);
            fix(r, n, at(8), W);
            fix(r, n, at(12), &Rebase::visual);
            return;
        case 93: case 94:  // CreateCursor, CreateGlyphCursor
            fix(r, n, at(4), I);
            fix(r, n, at(8), I);
            fix(r, n, at(12), I);
            return;
        case 97:
            fix(r, n, at(4), W);
            return;
        case 16: case 17: case 23: case 27: case 32: case 35: case 36: case 37: case 43: case 44: case 49:
        case 50: case 51: case 52: case 98: case 99: case 100: case 101: case 102: case 103: case 104:
        case 105: case 106: case 107: case 108: case 109: case 110: case 111: case 112: case 116: case 117:
        case 118: case 119: case 127:
            return;  // no resource ids
        default:
            break;
        }
        if (op == renderMajor) {
            renderRequest(r, n, d);
            return;
        }
        if (op >= 128) {
            auto it = majors.find(op);
            if (it == majors.end()) {
                unknown["major " + std::to_string(op)]++;
                return;
            }
            if (it->second != op)
                r[0] = (uint8_t)it->second;
            // Extensions other than RENDER carry no id this stream needs (BIG-REQUESTS,
            // XKEYBOARD and the like); a window at 4 is rebased all the same.
            extensionRequest(op, r, n, d);
            return;
        }
        unknown["core " + std::to_string(op)]++;
    }

    std::map<int, std::string> names;  // recorded majors by extension name

    void extensionRequest(int op, uint8_t *r, size_t n, size_t d)
    {
        const std::string &name = names[op];
        int minor = r[1];
        auto at = [d](size_t off) { return off + d; };
        if (name == "BIG-REQUESTS" || name == "XKEYBOARD" || name == "XINERAMA" || name == "RANDR" ||
            name == "XFIXES" || name == "SHAPE" || name == "MIT-SCREEN-SAVER" || name == "XInputExtension" ||
            name == "XTEST" || name == "Generic Event Extension" || name == "SYNC" || name == "DAMAGE" ||
            name == "XVideo" || name == "DOUBLE-BUFFER" || name == "Composite" || name == "DPMS" ||
            name == "XFree86-VidModeExtension" || name == "MIT-SHM" || name == "XC-MISC") {
            if (name == "SHAPE" && minor >= 1 && minor <= 4) {  // Rectangles, Mask, Combine, Offset
                fix(r, n, at(8), &Rebase::window);
                if (minor == 2 || minor == 3)
                    fix(r, n, at(16), minor == 3 ? &Rebase::window : &Rebase::id);
            } else if (name == "SHAPE" && minor >= 5) {
                fix(r, n, at(4), &Rebase::window);
            } else if (name == "XFIXES" && (minor == 2 || minor == 3)) {  // SelectSelectionInput, SelectCursorInput
                fix(r, n, at(4), &Rebase::window);
            } else if (name == "RANDR" && minor != 0) {
                fix(r, n, at(4), &Rebase::window);
            }
            return;
        }
        unknown[name + " " + std::to_string(minor)]++;
    }

    void renderRequest(uint8_t *r, size_t n, size_t d)
    {
        int minor = r[1];
        auto I = &Rebase::id;
        auto W = &Rebase::window;
        auto F = &Rebase::format;
        auto at = [d](size_t off) { return off + d; };
        if (majors.count(r[0]))
            r[0] = (uint8_t)majors[r[0]];
        switch (minor) {
        case 0: case 1:
            return;
        case 2:
            fix(r, n, at(4), F);
            return;
        case 4:  // CreatePicture: alpha map and clip mask
            fix(r, n, at(4), I);
            fix(r, n, at(8), W);
            fix(r, n, at(12), F);
            values(r, n, at(16), 1u << 1 | 1u << 6);
            return;
        case 5:
            fix(r, n, at(4), I);
            values(r, n, at(8), 1u << 1 | 1u << 6);
            return;
        case 6: case 7: case 19: case 20: case 22: case 28: case 30: case 32: case 33: case 34: case 35: case 36:
            fix(r, n, at(4), I);
            return;
        case 8:  // Composite: src, mask, dst
            fix(r, n, at(8), I);
            fix(r, n, at(12), I);
            fix(r, n, at(16), I);
            return;
        case 10: case 11: case 12: case 13:
            fix(r, n, at(8), I);
            fix(r, n, at(12), I);
            fix(r, n, at(16), F);
            return;
        case 17:
            fix(r, n, at(4), I);
            fix(r, n, at(8), F);
            return;
        case 18:
            fix(r, n, at(4), I);
            fix(r, n, at(8), I);
            return;
        case 23: case 24: case 25:  // CompositeGlyphs: items may switch the glyph set
        {
            fix(r, n, at(8), I);
            fix(r, n, at(12), I);
            fix(r, n, at(16), F);
            fix(r, n, at(20), I);
            size_t size = minor == 23 ? 1 : minor == 24 ? 2 : 4;
            size_t p = at(28);
            while (p + 8 <= n) {
                int count = r[p];
                if (count == 255) {
                    fix(r, n, p + 8, I);
                    p += 12;
                } else {
                    p += 8 + ((count * size + 3) & ~(size_t)3);
                }
            }
            return;
        }
        case 26:
            fix(r, n, at(8), I);
            return;
        case 27:
            fix(r, n, at(4), I);
            fix(r, n, at(8), I);
            return;
        case 29:
            fix(r, n, at(4), W);
            return;
        case 31:  // CreateAnimCursor: cursor, then (cursor, delay) pairs
            fix(r, n, at(4), I);
            for (size_t p = at(8); p + 8 <= n; p += 8)
                fix(r, n, p, I);
            return;
        default:
            unknown["RENDER " + std::to_string(minor)]++;
        }
    }
};

// Splits a recorded client stream (little-endian) after its setup into requests: calls
// fn(request, length, head) for each. BIG-REQUESTS' zero length is taken once it shows.
template <typename Fn>
size_t eachRequest(const Bytes &s, size_t from, size_t to, Fn fn)
{
    size_t at = from, count = 0;
    while (at + 4 <= to) {
        size_t units = get16(&s[at + 2]), head = 4;
        if (units == 0) {
            if (at + 8 > to)
                break;
            units = get32(&s[at + 4]);
            head = 8;
        }
        size_t len = units * 4;
        if (len < head || at + len > to)
            break;
        fn(&s[at], len, head);
        at += len;
        count++;
    }
    return count;
}

// Where the requests start: past the client's setup.
// The atoms beyond the predefined ones that a recorded stream's property and selection
// requests name (whichever client interned them).
inline std::vector<uint32_t> atomsUsed(const Bytes &s, size_t from)
{
    std::vector<uint32_t> atoms;
    eachRequest(s, from, s.size(), [&](const uint8_t *r, size_t n, size_t head) {
        static const std::map<int, std::vector<size_t>> kAt = {
            {18, {8, 12}}, {19, {8}}, {20, {8, 12}}, {22, {8}}, {24, {8, 12, 16}}};
        auto it = kAt.find(r[0]);
        if (it == kAt.end())
            return;
        for (size_t at : it->second)
            if (at + head - 4 + 4 <= n) {
                uint32_t a = get32(r + at + head - 4);
                if (a > 68)
                    atoms.push_back(a);
            }
    });
    return atoms;
}

inline size_t setupLength(const Bytes &s)
{
    if (s.size() < 12 || s[0] != 'l')
        return 0;
    size_t n = get16(&s[6]), d = get16(&s[8]);
    return 12 + ((n + 3) & ~(size_t)3) + ((d + 3) & ~(size_t)3);
}

}  // namespace x11rec
