// LXPM framing and protocol elements: every request is built in its connection's one
// request buffer from typed elements, framed with category, code and length and written in
// one go; the reply starts with the same category and code and a status byte, and its
// elements are read one by one. Numbers are big-endian.
//
// Calling order: startNewRequest(LXPMGetRequest(c), cat, code), writePE*, sendRequest(c),
// readReplyHeader(c, cat, code, &status), readPE* in the reply's order. One request at a
// time per connection. Any reader that fails after the request went out marks the
// connection broken: the rest of the reply is unknown, so the stream is out of step.
//
// Elements of records owned by the request modules (user file, access list, generic list,
// file list) are coded next to their records, from the calls here.
#pragma once

#include <stdint.h>

#include "foundation/net.h"
#include "foundation/version.h"
#include "src/config.h"
#include "src/lxpmxclientprotocol.h"

enum {
    LXPM_OK = 1,
    LXPM_CONNECTION_LOST = 128,  // the client's own: a request not sent whole or a reply not read
    LXPM_REQUEST_HEAD = 7,
    LXPM_REQUEST_CHUNK = 1024,
    LXPM_SIZE_LONG = 0x80,
};

// Largest string a reader accepts unless told otherwise (readPEStringSized), the most
// entries a config block may announce, and the most sections a reply may.
#define LXPM_MAX_STRING (1u << 20)
#define LXPM_MAX_BLOCK_ENTRIES 65536u
#define LXPM_MAX_SECTIONS 65536u

struct LXPMRequest {
    uint8_t category;
    uint8_t code;
    uint8_t *data;      // the first LXPM_REQUEST_HEAD bytes stay free for the head
    uint32_t position;  // bytes used, head room included
    uint32_t capacity;  // a whole number of KiB
};

LXPMRequest *newRequest(void);
void freeRequest(LXPMRequest *r);  // NULL allowed
// The connection's request buffer (NULL for a bad handle).
LXPMRequest *LXPMGetRequest(LXPMConnection *c);
void startNewRequest(LXPMRequest *r, uint8_t category, uint8_t code);
// 1, or 0 for NULL bytes with a nonzero length or when the buffer cannot grow.
int requestWrite(LXPMRequest *r, const void *bytes, uint32_t length);
// Frames and writes the connection's request: 1 when every byte was written.
int sendRequest(LXPMConnection *c);
// Reads the three head bytes; *status is stored whenever it was read. 1 only when all three
// arrived and category and code are the expected ones.
int readReplyHeader(LXPMConnection *c, uint8_t category, uint8_t code, int *status);

// Writers: 1, or 0 when the buffer cannot grow (or, for a version, none is given).
int writePEByte(LXPMRequest *r, uint8_t v);
int writePEUChar(LXPMRequest *r, unsigned char v);
int writePEChar(LXPMRequest *r, char v);
int writePEUShort(LXPMRequest *r, uint16_t v);
int writePEShort(LXPMRequest *r, int16_t v);
int writePEUInt(LXPMRequest *r, uint32_t v);
int writePEInt(LXPMRequest *r, int32_t v);
int writePESize(LXPMRequest *r, uint32_t v);  // < 128 one byte, else 0x80 and 32 bits
int writePEString(LXPMRequest *r, const char *text);  // NULL is size 0
int writePEBinaryString(LXPMRequest *r, const void *bytes, uint32_t length);
int writePEVersion(LXPMRequest *r, const VER *v);  // major, minor, beta, update & 0xFF
int writePESocketAddress(LXPMRequest *r, const SocketAddress *addr, int port);
// Section name and the changed entries only; 0 for a bad block.
int writePEConfigBlockChanged(LXPMRequest *r, const CfgBlock *block);

// 1 when the first byte of a size is the size itself, 0 when it is the 0x80 that announces
// the 32-bit form.
int LXPMIsSmallSize(uint8_t first);

// Readers: 1 when the whole element was read. What they hand out belongs to the caller,
// also on failure.
int readPEByte(LXPMConnection *c, uint8_t *v);
int readPEUChar(LXPMConnection *c, unsigned char *v);
int readPEChar(LXPMConnection *c, char *v);
int readPEUShort(LXPMConnection *c, uint16_t *v);
int readPEShort(LXPMConnection *c, int16_t *v);
int readPEUInt(LXPMConnection *c, uint32_t *v);
int readPEInt(LXPMConnection *c, int32_t *v);
int readPESize(LXPMConnection *c, uint32_t *v);  // 0x80 then 32 bits; any other byte is the value
// A new zero-filled buffer of size + 1 bytes holding the string (NUL bytes kept). Sizes
// over LXPM_MAX_STRING fail before any allocation.
int readPEString(LXPMConnection *c, char **text);
// The same with the byte count and its own cap (0 = LXPM_MAX_STRING), for file bodies.
int readPEStringSized(LXPMConnection *c, char **text, uint32_t *length, uint32_t max);
int readPEVersion(LXPMConnection *c, VER *v);  // update = the byte sent
int readPESocketAddress(LXPMConnection *c, SocketAddress *addr, int *port);
// A new block whose entries all carry the changed flag.
int readPEConfigBlock(LXPMConnection *c, CfgBlock **block);

// The keep-alive ping: (16,1) with its reply head, or (16,255) without a reply on a
// connection whose server asked for keep-alives.
int LXPMPing(LXPMConnection *c, int *status);
// The ping in two steps, for a caller that reads the reply once it is there: LXPMPingSend
// writes it (1), its reply due within replyMs; the keep-alive form has no reply and leaves
// nothing pending. LXPMPingReceive reads the pending reply within what is left of that time
// (1 when it came); a reply that does not come ends the connection, so it is never read as
// another request's. A request sent while a ping is pending reads that reply first.
int LXPMPingSend(LXPMConnection *c, uint32_t replyMs);
int LXPMPingReceive(LXPMConnection *c, int *status);
// The same without waiting: 1 the reply came, 0 not yet, -1 failed (the connection ended).
int LXPMPingPoll(LXPMConnection *c, int *status);
