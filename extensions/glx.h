// The GLX relay: the session's GLX requests (LeanX GlxRequest) are checked, rewritten,
// converted from the other byte order when needed and forwarded to the local GLX
// extension; its replies and errors go back to the proxy as GlxReply messages.
// GlxMatchVisuals fills the visual maps. Engine thread only.
#ifndef TVMXC_EXTENSIONS_GLX_H
#define TVMXC_EXTENSIONS_GLX_H

#include <stddef.h>
#include <stdint.h>

struct XioRec;

enum { GLX_UP_REPLY = 51, GLX_UP_OVERLAY_VISUALS = 55 };
enum { GLX_LX_REQUEST = 100, GLX_LX_MATCH_VISUALS = 101 };
// A swapped large command is never collected beyond this.
enum { GLX_LARGE_MAX = 64 << 20 };

// The request being handled.
struct GLXRequestRec {
    int index;
    uint8_t *request;
    size_t length;  // bytes of the request (4 x its length field)
    int swapped;
    uint16_t sequence;
    uint32_t word;
    int hasWord;
};

typedef void (*GlxReplySwapFn)(uint8_t *head, uint8_t *data, size_t length);
typedef void (*GlxReplyFn)(const unsigned char *bytes, int length, void *context);

struct GLXReplyRec {
    GLXReplyRec *prev, *next;  // the outstanding contexts
    int index;
    const uint8_t *request;
    int swapped;
    uint16_t sequence;
    GlxReplySwapFn swap;
    GlxReplyFn callback;
    int generation;  // of the X connection when made: a later one never answers it
    int orphaned;    // its client was reset: the reply is consumed and not relayed
    uint32_t used;   // head bytes its reply's layout uses (bit n: byte n); 0: not known
};

struct GLXClientState {
    int inUse;
    size_t largeCount;
    size_t largeLength;
    int piecesSoFar;
    int piecesTotal;
    size_t firstLength;
    uint8_t *buffer;
    size_t bufferSize;
    GLXRequestRec *current;
    GLXReplyRec *pending;  // registered by a handler, armed right before the send
};

typedef int (*GlxSingleFn)(GLXClientState *state, uint8_t *request);

extern uint8_t __glXext, __glXevent, __glXerror;
extern GLXClientState **__glXClients;
extern int num__glXClients;  // slots in the table

// The two LeanX rows, at every engine start: without a local GLX their requests are refused
// (and answered with an error when they expect a reply).
void glxInstallHandlers(void);
// Engine start, when the local server lists GLX; installs the rows too.
void __glxRegister(XioRec *x, int major, int firstEvent, int firstError);
int lxGlxRequest(const uint8_t *payload, int length);
int lxGlxMatchVisuals(const uint8_t *payload, int length);

int __glXDispatch(GLXRequestRec *request);
int __glXHandleLargeRequests(GLXRequestRec *request);
// Clears a client's state. Replies it still waits for stay with the X connection, which
// consumes them; they are no longer relayed.
int __glXResetClientState(int index);
void __glXResetLargeCommandStatus(GLXClientState *state);
// Every client state and outstanding reply context (reset and shut-down); the GLX numbers
// too when all is set.
void glxResetAll(int all);

int __glXRegisterReply(GLXClientState *state, GlxReplyFn callback, GlxReplySwapFn swap);
void cb__glXRegisterReply(const unsigned char *bytes, int length, void *context);
void DoGLXReply(uint8_t *head, int headLength, uint8_t *data, size_t length, GLXReplyRec *context);
// Reply edits, then relayed.
void cb__glXQueryVersion(const unsigned char *bytes, int length, void *context);
void cb__glXServerVendor(const unsigned char *bytes, int length, void *context);
void cb__glXServerVersion(const unsigned char *bytes, int length, void *context);
void cb__glXExtensionsString(const unsigned char *bytes, int length, void *context);
void cb__glXVisualConfigs(const unsigned char *bytes, int length, void *context);
void cb__glXFBConfigs(const unsigned char *bytes, int length, void *context);
void cb__glXGLVersion(const unsigned char *bytes, int length, void *context);
void cb__glXGLExtensions(const unsigned char *bytes, int length, void *context);
char *__glXcombine_strings(const char *first, const char *second);

// The tables' view of a request (rewriting and byte swapping).
extern GlxSingleFn __glXSingleTable[160];
extern GlxSingleFn __glXSwapSingleTable[160];
extern GlxSingleFn __glXVendorPrivTable_EXT[14];
extern GlxSingleFn __glXSwapVendorPrivTable_EXT[14];
int glxRenderOpcodeKnown(uint32_t opcode);
// Converts one render command's parameters in place; 0, or 16/2 for a command that does
// not hold what its fields announce.
int glxSwapRenderCommand(uint32_t opcode, uint8_t *params, size_t length);
// Whether the request of a GLX opcode (and vendor code) has a reply.
int glxHasReply(int opcode, uint32_t vendor);
int __glXTypeSize(uint32_t type);

// Reply swap functions.
void __glXSwapGLXSingleReply_8(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGLXSingleReply_16(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGLXSingleReply_32(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGLXSingleReply_64(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapRenderModeReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGetTexImageReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGetSeparableFilterReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGetConvolutionFilterReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGetHistogramReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGetColorTableReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapMakeCurrentReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapIsDirectReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapQueryVersionReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapQueryExtensionsStringReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapQueryServerStringReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGetVisualConfigsReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGetFBConfigsReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapQueryContextInfoEXTReply(uint8_t *head, uint8_t *data, size_t length);
void __glXSwapGetDrawableAttributesReply(uint8_t *head, uint8_t *data, size_t length);

// Handlers shared by the native and the swapped tables.
int glxNativeVendorPrivateWithReply(GLXClientState *s, uint8_t *r, uint32_t code);
int glxQueryContextInfoEXT(GLXClientState *s, uint8_t *r);
int glxMakeCurrentReadSGI(GLXClientState *s, uint8_t *r);
int glxGetFBConfigsSGIX(GLXClientState *s, uint8_t *r);
int glxCreateContextWithConfigSGIX(GLXClientState *s, uint8_t *r);
int glxCreateGLXPixmapWithConfigSGIX(GLXClientState *s, uint8_t *r);
int glxGetDrawableAttributesSGIX(GLXClientState *s, uint8_t *r);
int glxRelay(GLXClientState *s, uint8_t *r);
// 1 when the current request holds at least that many 32-bit words.
int glxHasWords(const GLXClientState *s, size_t words);

#endif
