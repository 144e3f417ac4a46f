/*
 * Builds outgoing requests in a connection's single reusable buffer and takes replies apart one
 * element at a time. Writers append typed values through requestWrite, and sendRequest then places
 * a short or long head directly in front of the payload and writes both in one call. Readers pull
 * bytes through pe_read, which shuts the connection down when an element does not arrive whole,
 * because nothing after that point can be matched to a request. Pings use the same buffer and
 * stream, so a ping must not be started while another request is being built or its reply is still
 * being read.
 */
#include "src/protocol_elements.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/debug.h"
#include "foundation/strutil.h"

static const char PE_MODULE[] = "src/protocol_elements";
// The IPv4-mapped IPv6 prefix. The address writer puts it in front of four IPv4 bytes and the
// address reader recognises IPv4 by it, so both depend on the same 12 bytes.
static const uint8_t pucIPV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

enum { PE_CAT_PING = 16, PE_CODE_PING = 1, PE_CODE_KEEPALIVE = 255 };

// The position starts at 0, which is below the head room: sendRequest refuses the buffer and a
// writer would fill the head's own bytes until startNewRequest has run.
LXPMRequest *newRequest(void)
{
    LXPMRequest *r = (LXPMRequest *)calloc(1, sizeof *r);
    if (!r)
        return NULL;
    r->data = (uint8_t *)calloc(1, LXPM_REQUEST_CHUNK);
    if (!r->data) {
        free(r);
        return NULL;
    }
    r->capacity = LXPM_REQUEST_CHUNK;
    return r;
}

void freeRequest(LXPMRequest *r)
{
    if (!r)
        return;
    free(r->data);
    free(r);
}

// Drops whatever was being built. The buffer keeps the size it has grown to, and all of it is
// zeroed, so no bytes of an earlier, longer request remain behind the new one. Payload begins at
// offset 7, leaving room for the larger of the two heads.
void startNewRequest(LXPMRequest *r, uint8_t category, uint8_t code)
{
    if (!r)
        return;
    memset(r->data, 0, r->capacity);
    r->category = category;
    r->code = code;
    r->position = LXPM_REQUEST_HEAD;
}

// On failure the buffer, its capacity and the position are unchanged. The source must not lie
// inside r->data, since growing may move that block before the copy is made.
int requestWrite(LXPMRequest *r, const void *bytes, uint32_t length)
{
    if (!r)
        return 0;
    if (length == 0)
        return 1;
    if (!bytes)
        return 0;
    // The sum is made in 64 bits so that it cannot wrap. The limit below leaves one chunk spare,
    // so the rounded-up capacity still fits a positive int.
    uint64_t need = (uint64_t)r->position + length;
    // The long form carries a 32-bit length, and LXPMWrite takes an int.
    if (need > 0x7FFFFFFFu - LXPM_REQUEST_CHUNK)
        return 0;
    if (need > r->capacity) {
        // Rounds down to a whole chunk and adds one, so the capacity ends up above the need: 1030
        // bytes give 2048, and exactly 2048 give 3072.
        uint32_t cap = (uint32_t)(need / LXPM_REQUEST_CHUNK * LXPM_REQUEST_CHUNK + LXPM_REQUEST_CHUNK);
        uint8_t *d = (uint8_t *)realloc(r->data, cap);
        if (!d)
            return 0;
        memset(d + r->capacity, 0, cap - r->capacity);
        r->data = d;
        r->capacity = cap;
    }
    memcpy(r->data + r->position, bytes, length);
    r->position += length;
    return 1;
}

// Requests whose payload carries a password, an enciphered password, a prompt's answer, an
// auth token or the download's auth data: only their head is dumped (their fields are traced
// on their own, secrets masked).
static const struct {
    uint8_t category, code;
} pe_secret_requests[] = {
    {17, 1}, {17, 3},                    // login, prompt answer
    {20, 4}, {20, 5}, {20, 19}, {20, 38},  // launch, resume, join: the cluster manager's token
    {20, 65}, {20, 66},                  // Xrunspec runs: the token
    {23, 1},                             // file stream: the auth data
    {24, 2},                             // resume: the lost session's forwarding key
    {25, 6},                             // section saves: an Xrunspec's enciphered passwords
    {25, 8},                             // file saves: an imported Xrunspec's enciphered passwords
};

// A request missing from the table is dumped with its whole payload when tracing is on, so a new
// request that carries a secret needs an entry there.
static int pe_secret_request(uint8_t cat, uint8_t code)
{
    for (const auto &s : pe_secret_requests)
        if (s.category == cat && s.code == code)
            return 1;
    return 0;
}

// Frames whatever the buffer holds. A writer that failed earlier leaves no mark in the request, so
// callers have to check each writer's result before sending.
int sendRequest(LXPMConnection *c)
{
    LXPMRequest *r = LXPMGetRequest(c);
    if (!r || r->position < LXPM_REQUEST_HEAD)
        return 0;
    // One request at a time: a keep-alive ping's reply is read before the next request.
    if (LXPMPingPending(c) && !LXPMPingReceive(c, NULL))
        return 0;
    // Waiting for the ping's reply above does not touch the request buffer, so the payload built
    // before this call is still intact.
    uint32_t a = r->position;
    const uint8_t *from;
    uint32_t n;
    // The short head takes 3 bytes and sits at offset 4, against the payload; its length counts
    // head and payload. A payload of 10 bytes gives position 17 and sends 13 bytes from offset 4.
    // The largest short payload is 124 bytes (length 127); with 125 the position is 132 and the
    // long form sends all 132 bytes from offset 0.
    if (a - 4 <= 127) {
        r->data[4] = r->category;
        r->data[5] = r->code;
        r->data[6] = (uint8_t)(a - 4);
        from = r->data + 4;
        n = a - 4;
    } else {
        r->data[0] = r->category;
        r->data[1] = r->code;
        r->data[2] = LXPM_SIZE_LONG;
        fill4IntMSB(r->data + 3, a);
        from = r->data;
        n = a;
    }
    unsigned level = (r->category == PE_CAT_PING && r->code == PE_CODE_PING) ? DEBUG_KEEPALIVE : DEBUG_LXPM_SEND;
    debugPrintL(level, "Sending Request, %u bytes\n", n);
    // Bytes of head in front of the payload: 3 in the short form, 7 in the long one. For a secret
    // request the dump stops there.
    int head = (int)(n - (a - LXPM_REQUEST_HEAD));
    debugPrintBuffer(level, from, pe_secret_request(r->category, r->code) ? head : (int)n);
    return LXPMWrite(c, from, (int)n) == (int)n;
}

// A reply element that does not arrive whole leaves the rest of the reply unread: the next
// request would read it, so the connection is given up.
static int pe_read(LXPMConnection *c, void *buf, int len)
{
    if (LXPMRead(c, buf, len) == len)
        return 1;
    // A bad handle reports socket -1 and has nothing to shut down.
    if (LXPMGetSocket(c) >= 0)
        LXPMShutdown(c);
    return 0;
}

// For data that arrived but cannot be accepted, or a buffer that cannot be allocated: the rest of
// the reply stays unread, so the connection ends as in pe_read. Returns 0 so that a reader can
// return it directly.
static int pe_fail(LXPMConnection *c)
{
    if (LXPMGetSocket(c) >= 0)
        LXPMShutdown(c);
    return 0;
}

// On any failure *status keeps the caller's value, so it should be preset if it is looked at
// afterwards.
int readReplyHeader(LXPMConnection *c, uint8_t category, uint8_t code, int *status)
{
    uint8_t cat, cd, st;
    if (!pe_read(c, &cat, 1) || !pe_read(c, &cd, 1) || !pe_read(c, &st, 1))
        return 0;
    if (cat != category || cd != code) {
        debugPrintL(DEBUG_LXPM_REPLY, "Reply %u,%u to request %u,%u\n", cat, cd, category, code);
        // A head of another request means the stream is out of step, and no later read could put
        // it right.
        return pe_fail(c);
    }
    // a foreign reply's status is not this request's
    if (status)
        *status = st;
    return 1;
}

// ---- writers -----------------------------------------------------------------------------

int writePEByte(LXPMRequest *r, uint8_t v)
{
    return requestWrite(r, &v, 1);
}

int writePEUChar(LXPMRequest *r, unsigned char v)
{
    return requestWrite(r, &v, 1);
}

int writePEChar(LXPMRequest *r, char v)
{
    return requestWrite(r, &v, 1);
}

int writePEUShort(LXPMRequest *r, uint16_t v)
{
    uint8_t b[2];
    fill2IntMSB(b, v);
    return requestWrite(r, b, 2);
}

// The bit pattern is kept: -2 goes out as FF FE, and readPEShort casts it back.
int writePEShort(LXPMRequest *r, int16_t v)
{
    return writePEUShort(r, (uint16_t)v);
}

int writePEUInt(LXPMRequest *r, uint32_t v)
{
    uint8_t b[4];
    fill4IntMSB(b, v);
    return requestWrite(r, b, 4);
}

int writePEInt(LXPMRequest *r, int32_t v)
{
    return writePEUInt(r, (uint32_t)v);
}

// 127 goes out as 7F, 128 as 80 00 00 00 80 and 300 as 80 00 00 01 2C. The one-byte form stops
// below 128, so a leading 80 is unambiguous.
int writePESize(LXPMRequest *r, uint32_t v)
{
    if (v < 128)
        return writePEByte(r, (uint8_t)v);
    uint8_t b[5] = {LXPM_SIZE_LONG};
    fill4IntMSB(b + 1, v);
    return requestWrite(r, b, 5);
}

int writePEBinaryString(LXPMRequest *r, const void *bytes, uint32_t length)
{
    // Checked before the size is written, so this failure adds nothing to the request. If the
    // buffer cannot grow for the bytes, the size is already in it and the request has to be
    // started again.
    if (length && !bytes)
        return 0;
    return writePESize(r, length) && requestWrite(r, bytes, length);
}

int writePEString(LXPMRequest *r, const char *text)
{
    if (!text)
        return writePESize(r, 0);
    size_t n = strlen(text);
    // Keeps the cast below from shortening the length where size_t is wider than 32 bits.
    if (n > 0xFFFFFFFFu)
        return 0;
    return writePEBinaryString(r, text, (uint32_t)n);
}

int writePEVersion(LXPMRequest *r, const VER *v)
{
    if (!v)
        return 0;
    uint8_t b[4] = {v->major, v->minor, v->beta, (uint8_t)(v->update & 0xFF)};
    return requestWrite(r, b, 4);
}

// Sends 16 address bytes and a 2-byte port, 18 in all; port 5500 ends the element as 15 7C. Family
// 2 (IPv4) is sent in mapped form, any other family as its 16 bytes unchanged, and a NULL address
// as 16 zero bytes.
int writePESocketAddress(LXPMRequest *r, const SocketAddress *addr, int port)
{
    uint8_t b[18];
    memset(b, 0, sizeof b);
    if (addr && addr->family == 2) {
        memcpy(b, pucIPV6Prefix, 12);
        memcpy(b + 12, addr->addr, 4);
    } else if (addr) {
        memcpy(b, addr->addr, 16);
    }
    fill2IntMSB(b + 16, (uint16_t)port);
    return requestWrite(r, b, sizeof b);
}

int writePEConfigBlockChanged(LXPMRequest *r, const CfgBlock *block)
{
    // Comparing 4 bytes includes the tag's terminating NUL.
    if (!block || memcmp(block->tag, "Cfg", 4) != 0) {
        debugPrintL(DEBUG_BAD_OBJECT, "Bad Object passed at %s:%d\n", PE_MODULE, __LINE__);
        return 0;
    }
    // The receiver takes exactly as many key and value pairs as announced here, so
    // CFG_countChangedKeys must agree with the e->changed test in the loop. The flags themselves
    // are not cleared by sending.
    if (!writePEString(r, block->name) || !writePESize(r, (uint32_t)CFG_countChangedKeys(block)))
        return 0;
    for (int i = 0; i < block->count; i++) {
        const CfgEntry *e = &block->entries[i];
        if (e->changed && (!writePEString(r, e->key) || !writePEString(r, e->value)))
            return 0;
    }
    return 1;
}

// ---- readers -----------------------------------------------------------------------------

int LXPMIsSmallSize(uint8_t first)
{
    return first != LXPM_SIZE_LONG;
}

// Like the other readers here, accepts a NULL destination: the bytes are still taken off the
// stream, which lets a caller skip an element and stay in step. A number is stored only once all
// of its bytes have arrived.
int readPEByte(LXPMConnection *c, uint8_t *v)
{
    uint8_t b;
    if (!pe_read(c, &b, 1))
        return 0;
    if (v)
        *v = b;
    return 1;
}

int readPEUChar(LXPMConnection *c, unsigned char *v)
{
    return readPEByte(c, v);
}

int readPEChar(LXPMConnection *c, char *v)
{
    uint8_t b;
    if (!readPEByte(c, &b))
        return 0;
    if (v)
        *v = (char)b;
    return 1;
}

int readPEUShort(LXPMConnection *c, uint16_t *v)
{
    uint8_t b[2];
    if (!pe_read(c, b, 2))
        return 0;
    if (v)
        *v = make2IntMSB(b);
    return 1;
}

int readPEShort(LXPMConnection *c, int16_t *v)
{
    uint16_t u;
    if (!readPEUShort(c, &u))
        return 0;
    if (v)
        *v = (int16_t)u;
    return 1;
}

int readPEUInt(LXPMConnection *c, uint32_t *v)
{
    uint8_t b[4];
    if (!pe_read(c, b, 4))
        return 0;
    if (v)
        *v = make4IntMSB(b);
    return 1;
}

int readPEInt(LXPMConnection *c, int32_t *v)
{
    uint32_t u;
    if (!readPEUInt(c, &u))
        return 0;
    if (v)
        *v = (int32_t)u;
    return 1;
}

// Bytes 81 to FF are taken as the values 129 to 255, although writePESize sends such values in the
// long form.
int readPESize(LXPMConnection *c, uint32_t *v)
{
    uint8_t b;
    if (!readPEByte(c, &b))
        return 0;
    if (LXPMIsSmallSize(b)) {
        if (v)
            *v = b;
        return 1;
    }
    return readPEUInt(c, v);
}

static const size_t PE_READ_CHUNK = 64 * 1024;

// When the stream fails part-way, *text receives the bytes so far, NUL-terminated, and must still
// be freed, while *length stays 0. A refused size or a failed allocation leaves *text NULL. Size 0
// succeeds with an empty string.
int readPEStringSized(LXPMConnection *c, char **text, uint32_t *length, uint32_t max)
{
    if (text)
        *text = NULL;
    if (length)
        *length = 0;
    uint32_t n;
    if (!readPESize(c, &n))
        return 0;
    if (!max)
        max = LXPM_MAX_STRING;
    // A size from the peer is bounded before anything is allocated for it.
    if (n > max) {
        debugPrintL(DEBUG_LXPM_REPLY, "String of %u bytes refused\n", n);
        // The string's bytes are still on the stream, so refusing it also ends the connection.
        return pe_fail(c);
    }
    // The buffer grows as the bytes come (a declared size buys nothing before its bytes).
    size_t cap = n < PE_READ_CHUNK ? n : PE_READ_CHUNK, have = 0;
    // The extra zeroed byte terminates the string; each enlargement below zeroes its new part for
    // the same reason.
    char *s = (char *)calloc(1, cap + 1);
    if (!s)
        return pe_fail(c);
    while (have < n) {
        if (have == cap) {
            // Doubles up to the declared size: for 200000 bytes the capacity goes 65536, 131072,
            // 200000, and the reads take 65536, 65536 and 68928 bytes.
            size_t grown = cap * 2 < n ? cap * 2 : n;
            char *t = (char *)realloc(s, grown + 1);
            if (!t) {
                free(s);
                return pe_fail(c);
            }
            s = t;
            memset(s + cap, 0, grown + 1 - cap);
            cap = grown;
        }
        if (!pe_read(c, s + have, (int)(cap - have))) {
            if (text)
                *text = s;
            else
                free(s);
            return 0;
        }
        have = cap;
    }
    if (length)
        *length = n;
    if (text)
        *text = s;
    else
        free(s);
    return 1;
}

int readPEString(LXPMConnection *c, char **text)
{
    return readPEStringSized(c, text, NULL, 0);
}

int readPEVersion(LXPMConnection *c, VER *v)
{
    uint8_t b[4];
    if (!pe_read(c, b, 4))
        return 0;
    if (v)
        VER_initVersion(v, b[0], b[1], b[2], b[3]);
    return 1;
}

// The reverse of writePESocketAddress. A mapped address always comes back as family 2 with four
// bytes, even if it was sent as a 16-byte IPv6 address; everything else becomes family 10.
int readPESocketAddress(LXPMConnection *c, SocketAddress *addr, int *port)
{
    uint8_t b[16];
    uint16_t p;
    if (!pe_read(c, b, 12) || !pe_read(c, b + 12, 4) || !readPEUShort(c, &p))
        return 0;
    if (addr) {
        memset(addr, 0, sizeof *addr);
        if (memcmp(b, pucIPV6Prefix, 12) == 0) {
            addr->family = 2;
            memcpy(addr->addr, b + 12, 4);
        } else {
            addr->family = 10;
            memcpy(addr->addr, b, 16);
        }
    }
    if (port)
        *port = p;
    return 1;
}

// With a NULL block the entries are still read in full and then discarded, so the next element of
// the reply is where the caller expects it.
int readPEConfigBlock(LXPMConnection *c, CfgBlock **block)
{
    if (block)
        *block = NULL;
    char *name = NULL;
    uint32_t n;
    if (!readPEString(c, &name) || !readPESize(c, &n)) {
        free(name);
        return 0;
    }
    // Every key is looked up before it is stored: a count without bound would cost time
    // quadratic in what the peer chooses to send.
    if (n > LXPM_MAX_BLOCK_ENTRIES) {
        free(name);
        debugPrintL(DEBUG_LXPM_REPLY, "Config block of %u entries refused\n", n);
        return pe_fail(c);
    }
    CfgBlock *b = CFG_newBlock(name);
    free(name);
    if (!b)
        return pe_fail(c);
    // Handed over before the entries are read: if one of them fails, the caller receives the block
    // with the entries stored so far and has to free it.
    if (block)
        *block = b;
    for (uint32_t i = 0; i < n; i++) {
        char *k = NULL, *v = NULL;
        int ok = readPEString(c, &k) && readPEString(c, &v);
        if (ok)
            CFG_setKey(b, k, v);
        // Freed on failure too, because readPEString may hand out a partly read string.
        free(k);
        free(v);
        if (!ok) {
            if (!block)
                CFG_freeBlock(b);
            return 0;
        }
    }
    if (!block)
        CFG_freeBlock(b);
    return 1;
}

// Replaces the contents of the connection's request buffer. In the keep-alive form success only
// means that the request was written, and *status is left untouched.
int LXPMPing(LXPMConnection *c, int *status)
{
    LXPMRequest *r = LXPMGetRequest(c);
    if (!r)
        return 0;
    if (LXPMGetKeepAlive(c)) {
        startNewRequest(r, PE_CAT_PING, PE_CODE_KEEPALIVE);
        debugPrintL(DEBUG_KEEPALIVE, "LXPMPing: keep-alive (%d,%d) to %s %s\n", PE_CAT_PING, PE_CODE_KEEPALIVE,
                    LXPMServerTypeName(LXPMGetServerType(c)), LXPMGetPeerText(c) ? LXPMGetPeerText(c) : "(nil)");
        return sendRequest(c);
    }
    startNewRequest(r, PE_CAT_PING, PE_CODE_PING);
    debugPrintL(DEBUG_KEEPALIVE, "LXPMPing: (%d,%d) to %s %s\n", PE_CAT_PING, PE_CODE_PING,
                LXPMServerTypeName(LXPMGetServerType(c)), LXPMGetPeerText(c) ? LXPMGetPeerText(c) : "(nil)");
    int ok = sendRequest(c) && readReplyHeader(c, PE_CAT_PING, PE_CODE_PING, status);
    debugPrintL(DEBUG_KEEPALIVE, "LXPMPing: reply status %d\n", ok && status ? *status : -1);
    return ok;
}

int LXPMPingSend(LXPMConnection *c, uint32_t replyMs)
{
    LXPMRequest *r = LXPMGetRequest(c);
    // Only one ping can be outstanding. Without this test sendRequest would first wait for the
    // earlier reply.
    if (!r || LXPMPingPending(c))
        return 0;
    int keepAlive = LXPMGetKeepAlive(c);
    startNewRequest(r, PE_CAT_PING, keepAlive ? PE_CODE_KEEPALIVE : PE_CODE_PING);
    debugPrintL(DEBUG_KEEPALIVE, "LXPMPing: %s(%d,%d) to %s %s\n", keepAlive ? "keep-alive " : "", PE_CAT_PING,
                keepAlive ? PE_CODE_KEEPALIVE : PE_CODE_PING, LXPMServerTypeName(LXPMGetServerType(c)),
                LXPMGetPeerText(c) ? LXPMGetPeerText(c) : "(nil)");
    if (!sendRequest(c))
        return 0;
    // Marked only after the send, since sendRequest waits for any pending ping and would otherwise
    // wait for a reply to one not yet sent. A time of 0 would clear the mark, so it becomes 1 ms.
    if (!keepAlive)
        LXPMSetPingPending(c, replyMs ? replyMs : 1);
    return 1;
}

// Judges the result r of LXPMPingReplyNow. The head h is filled only when r is 1, so the other
// results return before it is looked at. A whole head that is not the ping's ends the connection
// and becomes -1.
static int pe_ping_reply(LXPMConnection *c, int r, const uint8_t *h, int *status)
{
    if (r <= 0)
        return r;
    debugPrintL(DEBUG_KEEPALIVE, "LXPMPing: reply status %d\n", h[2]);
    if (h[0] != PE_CAT_PING || h[1] != PE_CODE_PING) {
        debugPrintL(DEBUG_LXPM_REPLY, "Reply %u,%u to request %u,%u\n", h[0], h[1], PE_CAT_PING, PE_CODE_PING);
        pe_fail(c);
        return -1;
    }
    if (status)
        *status = h[2];
    return 1;
}

// Waits for the reply and folds the outcome into 1 or 0; LXPMPingPoll keeps "not yet" (0) apart
// from failure (-1), so its result must not be tested as a plain truth value.
int LXPMPingReceive(LXPMConnection *c, int *status)
{
    uint8_t h[3];
    return pe_ping_reply(c, LXPMPingReplyNow(c, 1, h), h, status) == 1;
}

int LXPMPingPoll(LXPMConnection *c, int *status)
{
    uint8_t h[3];
    return pe_ping_reply(c, LXPMPingReplyNow(c, 0, h), h, status);
}
