// The local X server's side of a session: its events (input, crossing, focus, exposures,
// structure, properties, colormaps, client messages, mappings, selections) and the answers
// to the client's round trips, all taken from the input, beside the proxy's requests.
//
// Byte 0: the display mode (bits 0-1), the input flag (bit 2). Then records of a kind byte
// and a 16-bit length: kind 0 proxy bytes, kind 1 bytes from the local server (events,
// errors, replies outside a round trip), kind 2 answers to the client's round trips (each the
// major opcode of the request it answers, a 16-bit length and the reply; its serial and length
// word are set, the rest is the input's), taken in order by the round trips of that request
// (the records of kind 2 are gathered first; a request without one gets a reply of zeros). In the local server's bytes a word 0x7E7E00nn names a window the input cannot
// know: nn 0 the session root's local window, 1-3 the session's windows 0x200010-0x200012,
// 0xFE the host root, 0xFF the shell window; so in the answers. Before the records the proxy has made the
// session root and three windows (the third inside the second) and mapped them, and the
// client its atoms, its shell window and its selection bridge (their InternAtom answers the
// first of the input's).
//
// Under the amplification oracle; and what goes upstream stays within A + k x the input's
// bytes.
#include <string>
#include <vector>

#include "dix/adaptor.h"
#include "dix/atoms.h"
#include "dix/hostevents.h"
#include "dix/selection.h"
#include "fuzz/lxsession.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Upstream bytes: the session's own messages, and per input byte at most a relayed property
// byte and its message's head.
constexpr uint64_t kUpstreamA = 64 << 10, kUpstreamK = 4;

enum : uint32_t { ROOT = 1, WIN1 = 0x200010, WIN2 = 0x200011, WIN3 = 0x200012 };

uint32_t named(uint8_t nn);
void substitute(Bytes &b);

// The answers by the major opcode of the request they answer, each opcode's in order.
struct Script {
    std::vector<Bytes> answers[256];
    size_t next[256] = {};
};
Script s_script;

int answerFromScript(void *user, const XioReply *r, uint8_t **reply)
{
    Script *sc = (Script *)user;
    int op = r->opcode & 0xFF;
    if (sc->next[op] >= sc->answers[op].size())
        return 0;
    uint32_t serial = (uint32_t)r->serial;
    Bytes b = sc->answers[op][sc->next[op]++];
    substitute(b);
    if (b.size() < 32)
        b.resize(32, 0);
    if (b[0] != 0)
        b[0] = 1;
    else
        b.resize(32);  // an error is 32 bytes
    b.resize((b.size() + 3) & ~(size_t)3, 0);
    b[2] = (uint8_t)serial;
    b[3] = (uint8_t)(serial >> 8);
    uint32_t words = (uint32_t)(b.size() - 32) / 4;
    for (int i = 0; i < 4; i++)
        b[4 + i] = (uint8_t)(words >> (8 * i));
    // A property value the session did not set is filled with its word: none goes upstream.
    if (op == 20)
        xprivacy::markProperty((int)serial, b.data(), b.size());
    *reply = (uint8_t *)malloc(b.size());
    if (!*reply)
        return 0;
    memcpy(*reply, b.data(), b.size());
    return (int)b.size();
}

void put8(Bytes &b, uint32_t v) { b.push_back((uint8_t)v); }
void put16(Bytes &b, uint32_t v)
{
    put8(b, v);
    put8(b, v >> 8);
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

void request(int opcode, const Bytes &payload)
{
    Bytes f;
    put8(f, (uint32_t)opcode);
    put8(f, (uint32_t)payload.size());
    f.insert(f.end(), payload.begin(), payload.end());
    lx_session_feed(f.data(), f.size());
}

void prologue(void)
{
    Bytes p;
    put32(p, ROOT);
    put8(p, 0);
    put16(p, 0);
    put16(p, 0);
    put16(p, 1280);
    put16(p, 1024);
    put8(p, 24);
    request(1, p);  // CreateDrawable: the session root
    static const uint32_t wins[][2] = {{WIN1, ROOT}, {WIN2, ROOT}, {WIN3, WIN2}};
    for (const auto &w : wins) {
        p.clear();
        put32(p, w[0]);
        put32(p, w[1]);
        put8(p, 24);
        put16(p, 10);
        put16(p, 20);
        put16(p, 200);
        put16(p, 100);
        put16(p, 0);
        put32(p, 0);
        put32(p, 0);
        request(72, p);  // CreateSubwindow
    }
    for (uint32_t id : {ROOT, WIN1, WIN2, WIN3}) {
        p.clear();
        put32(p, id);
        request(59, p);  // MapWindow
    }
}

uint32_t named(uint8_t nn)
{
    static const uint32_t ids[] = {ROOT, WIN1, WIN2, WIN3};
    if (nn < 4)
        return lx2x(RT_WINDOW, ids[nn]);
    if (nn == 0xFE)
        return xio && xio->info ? xioRoot(xio, 0) : 0;
    if (nn == 0xFF)
        return xdt.shell_window;
    return 0x7E7E0000u | nn;
}

void substitute(Bytes &b)
{
    for (size_t i = 0; i + 4 <= b.size(); i += 4)
        if (b[i + 3] == 0x7E && b[i + 2] == 0x7E && b[i + 1] == 0) {
            uint32_t id = named(b[i]);
            for (int k = 0; k < 4; k++)
                b[i + k] = (uint8_t)(id >> (8 * k));
        }
}

void localBytes(Bytes b)
{
    substitute(b);
    if (!xio || b.empty())
        return;
    xsinkDeliver(xio, b.data(), b.size());
    if (xio)
        xioFlushEvents(xio);
}

void checkUpstream(uint64_t peer)
{
    drain();
    uint64_t limit = kUpstreamA + kUpstreamK * peer;
    if (lx_upstream_bytes > limit)
        amp::violation("upstream", lx_upstream_bytes, limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int started;
    if (!started) {
        lx_session_init();
        started = 1;
    }
    if (size < 1)
        return 0;
    // the records, and the answers gathered first
    struct Record {
        int kind;
        const uint8_t *p;
        size_t n;
    };
    std::vector<Record> records;
    for (int op = 0; op < 256; op++) {
        s_script.answers[op].clear();
        s_script.next[op] = 0;
    }
    for (size_t at = 1; at + 3 <= size;) {
        int kind = data[at] % 3;
        size_t n = (size_t)data[at + 1] | (size_t)data[at + 2] << 8;
        at += 3;
        if (n > size - at)
            n = size - at;
        if (kind == 2) {
            for (size_t k = 0; k + 3 <= n;) {
                int op = data[at + k];
                size_t m = (size_t)data[at + k + 1] | (size_t)data[at + k + 2] << 8;
                k += 3;
                if (m > n - k)
                    m = n - k;
                s_script.answers[op].emplace_back(data + at + k, data + at + k + m);
                k += m;
            }
        } else {
            records.push_back({kind, data + at, n});
        }
        at += n;
    }
    ampBegin("hostx_fuzz");
    ampPeer(size);
    open_sink();
    pio = open_connection();
    if (!pio || !xio) {
        ampEnd();
        end_session();
        return 0;
    }
    xdt.display_mode = data[0] & 3;
    if (data[0] & 4)
        xdtSetFlags(XDT_INPUT);
    tvmRegisterCoreEvents(xio);
    prologue();
    xsinkScript(s_sink, answerFromScript, &s_script);
    initAtoms();  // as the engine does at its start: the atoms the mirror relays
    qrnShell(0);
    checkUpstream(size);
    for (const Record &r : records) {
        if (!pio || pio->state == PIO_STATE_DEAD || !xio)
            break;
        if (r.kind == 0)
            lx_session_feed(r.p, r.n);
        else
            localBytes(Bytes(r.p, r.p + r.n));
        checkUpstream(size);
    }
    if (getenv("TVMXC_AMP_REPORT"))
        fprintf(stderr, "amplification: hostx_fuzz upstream %llu of B %zu\n", (unsigned long long)lx_upstream_bytes, size);
    ampEnd();
    xdtClearFlags(XDT_INPUT);
    end_session();
    xdt.display_mode = 0;
    return 0;
}
