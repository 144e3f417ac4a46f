// The native handlers: ids and visuals rewritten in place, replies registered, the reply
// edits (versions, vendor, extension lists, visual ids), and the native tables.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dix/leanx/dispatch.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "extensions/glx.h"
#include "extensions/glxres.h"
#include "foundation/pack.h"
#include "foundation/strutil.h"

namespace {

// Turns a GLX request into one the local server understands: ids and visuals are overwritten in
// place, and creating or destroying an object adds or drops its record in the resource table. A
// handler returns 0 to let the request go on or an error code to refuse it; where an answer is due
// it registers a callback and a byte-order conversion. The callbacks cap versions, intersect
// extension lists and translate visual ids, then hand the answer to DoGLXReply or
// cb__glXRegisterReply. Handlers are found through __glXSingleTable, indexed by minor opcode and
// filled during static initialisation.
const char GLXServerVendorName[] = "Brenlock";
// Has to agree with the numeric limits in cb__glXQueryVersion (major 1, minor 3), or the version
// query and the version string would tell a client different things.
const char GLXServerVersion[] = "1.3";
const char GLServerVersion[] = "1.2";
const char GLXServerExtensions[] = "GLX_EXT_visual_info GLX_EXT_visual_rating GLX_EXT_import_context ";
// Intersected with the local server's list, so a name missing here is hidden from clients even
// when the local server offers it. The space at the end is harmless: __glXcombine_strings never
// matches an empty word.
const char GLServerExtensions[] =
    "GL_ARB_depth_texture GL_ARB_imaging GL_ARB_multitexture GL_ARB_point_parameters GL_ARB_point_sprite "
    "GL_ARB_shadow GL_ARB_shadow_ambient GL_ARB_texture_border_clamp GL_ARB_texture_cube_map "
    "GL_ARB_texture_env_add GL_ARB_texture_env_combine GL_ARB_texture_env_crossbar GL_ARB_texture_env_dot3 "
    "GL_ARB_texture_mirrored_repeat GL_ARB_transpose_matrix GL_ARB_window_pos GL_ARB_texture_non_power_of_two "
    "GL_EXT_abgr GL_EXT_bgra GL_EXT_blend_color GL_EXT_blend_func_separate GL_EXT_blend_logic_op "
    "GL_EXT_blend_minmax GL_EXT_blend_subtract GL_EXT_clip_volume_hint GL_EXT_copy_texture "
    "GL_EXT_draw_range_elements GL_EXT_fog_coord GL_EXT_multi_draw_arrays GL_EXT_packed_pixels "
    "GL_EXT_polygon_offset GL_EXT_rescale_normal GL_EXT_secondary_color GL_EXT_separate_specular_color "
    "GL_EXT_shadow_funcs GL_EXT_stencil_two_side GL_EXT_stencil_wrap GL_EXT_subtexture GL_EXT_texture "
    "GL_EXT_texture3D GL_EXT_texture_edge_clamp GL_EXT_texture_env_add GL_EXT_texture_env_combine "
    "GL_EXT_texture_env_dot3 GL_EXT_texture_lod GL_EXT_texture_lod_bias GL_EXT_texture_object "
    "GL_EXT_texture_rectangle GL_EXT_vertex_array GL_EXT_framebuffer_object GL_APPLE_packed_pixels "
    "GL_ATI_texture_mirror_once GL_ATI_texture_env_combine3 GL_HP_occlusion_test GL_IBM_texture_mirrored_repeat "
    "GL_MESA_pack_invert GL_MESA_ycbcr_texture GL_NV_blend_square GL_NV_point_sprite GL_NV_texgen_reflection "
    "GL_NV_texture_rectangle GL_NV_texture_env_combine4 GL_SGIS_generate_mipmap GL_SGIS_texture_border_clamp "
    "GL_SGIS_texture_edge_clamp GL_SGIS_texture_lod GL_SGIX_depth_texture GL_SGIX_shadow GL_SGIX_shadow_ambient ";

// Word n is the 32-bit value at byte 4 * n, word 0 being the request header. Nothing is bounded
// here, so a handler checks the length with NEED before it reads or writes a word.
inline uint32_t word(const uint8_t *r, int n) { return getCARD32(r + 4 * n); }
inline void setWord(uint8_t *r, int n, uint32_t v) { putCARD32(r + 4 * n, v); }
// Replaces a LeanX id by the local one of the same type. It must run once per word: a second pass
// would look up a local id as if it were the client's.
inline void mapWord(uint8_t *r, int n, uint32_t type) { setWord(r, n, lx2x(type, word(r, n))); }

// A drawable word: outside display mode 2 the LeanX root maps to the desktop's root, which GL
// never draws on or reads; it takes the root's own local window, never mapped there, instead.
void drawableWord(uint8_t *r, int n, uint32_t type)
{
    uint32_t local = lx2x(type, word(r, n));
    // The test is on the local id, so it has to follow the mapping. Without a root record the
    // mapped id is kept as it is.
    if (tvmDesktopRoot(local) && _rootWindow)
        local = _rootWindow->drawable.local;
    setWord(r, n, local);
}

// Creation: the id word takes the new record's local id first.
int create(uint8_t *r, int n, IdPairRec *(*creator)(uint32_t))
{
    // The client's id is read here because the word is overwritten below. Handlers call this
    // before they map their other words, so a failed creation is refused before anything in the
    // request has changed.
    IdPairRec *rec = creator(word(r, n));
    if (!rec)
        return LX_BAD_ALLOC;
    setWord(r, n, rec->local);
    return 0;
}

// Destruction: the forwarded request destroys the local object; the record goes without
// its delete function.
void destroy(uint8_t *r, int n, uint32_t type)
{
    // Kept aside because the next line overwrites the word, while the lookup and the removal still
    // need the client's id.
    uint32_t id = word(r, n);
    setWord(r, n, lx2x(type, id));
    IdPairRec *rec = (IdPairRec *)LookupIDByType(id, type);
    if (rec) {
        // The delete function of these types sends a destroy request of its own and frees the
        // record. Since it is skipped, the local id's mapping and the record's memory have to be
        // released here, with rec->local read before the free.
        FreeResourceByType(id, type, 1);
        _remove_mapper(rec->local);
        free(rec);
    }
}

// Marks a window as drawn on by GL, then maps the word. The lookup has to come first because it
// needs the LeanX id; an id that is no window finds no record here and is just mapped.
void currentDrawable(uint8_t *r, int n)
{
    uint32_t id = word(r, n);
    WindowRec *w = (WindowRec *)LookupIDByType(id, RT_WINDOW);
    if (w)
        winSetFlag(w, WF_GL_WINDOW, 1);
    drawableWord(r, n, RC_DRAWABLE);
}

// A context made current on no local drawable (an unknown one maps to none) makes the local
// server drop the whole connection: refused here as X11 does for a bad drawable.
int currentNeedsDrawables(const uint8_t *r, int context, int first, int last)
{
    // No context means the client is releasing its current one, which needs no drawable. The words
    // are read after mapping, so 0 stands for an id with no local object as well as for one the
    // client sent as 0.
    if (!word(r, context))
        return 0;
    for (int n = first; n <= last; n++)
        if (!word(r, n))
            return 9;  // BadDrawable
    return 0;
}

// Leaves the calling handler with a length error unless the request holds this many 4-byte words,
// header included: NEED(s, 5) makes words 0 to 4 readable. It belongs before the first word() or
// mapWord() of a handler.
#define NEED(s, words)                 \
    do {                               \
        if (!glxHasWords(s, words))    \
            return LX_BAD_LENGTH;      \
    } while (0)

int __glXNoSuchSingleOpcode(GLXClientState *, uint8_t *) { return LX_BAD_REQUEST; }
// For requests with neither an id to translate nor an answer to register: they go on unchanged.
int forward(GLXClientState *, uint8_t *) { return 0; }

// Word 1 is the new context, word 2 the visual and word 4 the context to share lists with. XVid
// turns the client's visual id into the local one, the reverse of the LxVid applied to the visual
// lists in replies.
int __glXCreateContext(GLXClientState *s, uint8_t *r)
{
    NEED(s, 5);
    if (int e = create(r, 1, CreateGLXContext))
        return e;
    mapWord(r, 4, RT_GLX_CONTEXT);
    setWord(r, 2, XVid(word(r, 2)));
    return 0;
}
int __glXDestroyContext(GLXClientState *s, uint8_t *r) { NEED(s, 2); destroy(r, 1, RT_GLX_CONTEXT); return 0; }
// Word 1 is the drawable and word 2 the context; word 3, the old context tag, comes from the local
// server and goes back untouched. Both ids must be mapped before currentNeedsDrawables looks at
// them.
int __glXMakeCurrent(GLXClientState *s, uint8_t *r)
{
    NEED(s, 4);
    mapWord(r, 2, RT_GLX_CONTEXT);
    currentDrawable(r, 1);
    if (int e = currentNeedsDrawables(r, 2, 1, 1))
        return e;
    return __glXRegisterReply(s, cb__glXRegisterReply, __glXSwapMakeCurrentReply);
}
int __glXIsDirect(GLXClientState *s, uint8_t *r)
{
    NEED(s, 2);
    mapWord(r, 1, RT_GLX_CONTEXT);
    return __glXRegisterReply(s, cb__glXRegisterReply, __glXSwapIsDirectReply);
}
int __glXQueryVersion(GLXClientState *s, uint8_t *)
{
    NEED(s, 3);
    return __glXRegisterReply(s, cb__glXQueryVersion, __glXSwapQueryVersionReply);
}
int __glXCopyContext(GLXClientState *s, uint8_t *r)
{
    NEED(s, 5);
    mapWord(r, 1, RT_GLX_CONTEXT);
    mapWord(r, 2, RT_GLX_CONTEXT);
    return 0;
}
// Word 1 is the context tag, so the drawable is in word 2.
int __glXSwapBuffers(GLXClientState *s, uint8_t *r) { NEED(s, 3); drawableWord(r, 2, RC_DRAWABLE); return 0; }
int __glXUseXFont(GLXClientState *s, uint8_t *r) { NEED(s, 6); mapWord(r, 2, RT_FONT); return 0; }
int __glXCreateGLXPixmap(GLXClientState *s, uint8_t *r)
{
    NEED(s, 5);
    if (int e = create(r, 4, CreateGLXPixmap))
        return e;
    mapWord(r, 3, RT_PIXMAP);
    setWord(r, 2, XVid(word(r, 2)));
    return 0;
}

int __glXGetVisualConfigs(GLXClientState *s, uint8_t *)
{
    NEED(s, 2);
    return __glXRegisterReply(s, cb__glXVisualConfigs, __glXSwapGetVisualConfigsReply);
}
int __glXDestroyGLXPixmap(GLXClientState *s, uint8_t *r) { NEED(s, 2); destroy(r, 1, RT_GLX_PIXMAP); return 0; }
int __glXQueryExtensionsString(GLXClientState *s, uint8_t *)
{
    NEED(s, 2);
    return __glXRegisterReply(s, cb__glXExtensionsString, __glXSwapQueryExtensionsStringReply);
}
int __glXQueryServerString(GLXClientState *s, uint8_t *r)
{
    NEED(s, 3);
    GlxReplyFn cb;
    // The name asked for picks the edit its answer gets: vendor, version or extension list. An
    // unknown name is refused here and never reaches the local server.
    switch (word(r, 2)) {
    case 1: cb = cb__glXServerVendor; break;
    case 2: cb = cb__glXServerVersion; break;
    case 3: cb = cb__glXExtensionsString; break;
    default: return 8;  // BadMatch
    }
    return __glXRegisterReply(s, cb, __glXSwapQueryServerStringReply);
}
int __glXGetFBConfigs(GLXClientState *s, uint8_t *)
{
    NEED(s, 2);
    return __glXRegisterReply(s, cb__glXFBConfigs, __glXSwapGetFBConfigsReply);
}
// Unlike __glXCreateGLXPixmap, word 2 holds a framebuffer config and not a visual. Config ids are
// the local server's own, since cb__glXFBConfigs leaves them alone, so they need no mapping on the
// way back.
int __glXCreatePixmap(GLXClientState *s, uint8_t *r)
{
    NEED(s, 5);
    if (int e = create(r, 4, CreateGLXPixmap))
        return e;
    mapWord(r, 3, RT_PIXMAP);
    return 0;
}
int __glXCreateNewContext(GLXClientState *s, uint8_t *r)
{
    NEED(s, 6);
    if (int e = create(r, 1, CreateGLXContext))
        return e;
    mapWord(r, 5, RT_GLX_CONTEXT);
    return 0;
}
int __glXQueryContext(GLXClientState *s, uint8_t *r)
{
    NEED(s, 2);
    mapWord(r, 1, RT_GLX_CONTEXT);
    return __glXRegisterReply(s, cb__glXRegisterReply, __glXSwapQueryContextInfoEXTReply);
}
// Words 2 and 3 are the drawables to draw on and read from, word 4 the context. With a context
// set, both drawables must exist locally: if either word is 0 after mapping, the request is
// refused with 9.
int __glXMakeContextCurrent(GLXClientState *s, uint8_t *r)
{
    NEED(s, 5);
    currentDrawable(r, 2);
    currentDrawable(r, 3);
    mapWord(r, 4, RT_GLX_CONTEXT);
    if (int e = currentNeedsDrawables(r, 4, 2, 3))
        return e;
    return __glXRegisterReply(s, cb__glXRegisterReply, __glXSwapMakeCurrentReply);
}
int __glXCreatePbuffer(GLXClientState *s, uint8_t *r) { NEED(s, 4); return create(r, 3, CreateGLXPbuffer); }
int __glXDestroyPbuffer(GLXClientState *s, uint8_t *r) { NEED(s, 2); destroy(r, 1, RT_GLX_PBUFFER); return 0; }
int __glXGetDrawableAttributes(GLXClientState *s, uint8_t *r)
{
    NEED(s, 2);
    drawableWord(r, 1, RC_DRAWABLE);
    return __glXRegisterReply(s, cb__glXRegisterReply, __glXSwapGetDrawableAttributesReply);
}
int __glXChangeDrawableAttributes(GLXClientState *s, uint8_t *r)
{
    NEED(s, 2);
    drawableWord(r, 1, RC_DRAWABLE);
    return 0;
}
// Word 3 is the window being wrapped, looked up as a window and not as just any drawable, and word
// 4 is the id of the new GLX window.
int __glXCreateWindow(GLXClientState *s, uint8_t *r)
{
    NEED(s, 5);
    if (int e = create(r, 4, CreateGLXWindow))
        return e;
    drawableWord(r, 3, RT_WINDOW);
    return 0;
}
int __glXDestroyWindow(GLXClientState *s, uint8_t *r) { NEED(s, 2); destroy(r, 1, RT_GLX_WINDOW); return 0; }

// Word 1 is the context tag and word 2 the string's name. The answers for 0x1F03 and 0x1F02 go
// through the extension and version edits; other strings are relayed as they come.
int __glXDisp_GetString(GLXClientState *s, uint8_t *r)
{
    NEED(s, 3);
    GlxReplyFn cb = cb__glXRegisterReply;
    if (word(r, 2) == 0x1F03)
        cb = cb__glXGLExtensions;
    else if (word(r, 2) == 0x1F02)
        cb = cb__glXGLVersion;
    return __glXRegisterReply(s, cb, __glXSwapGLXSingleReply_8);
}

// ---- Reply edits ---------------------------------------------------------------------

// The reply rebuilt around a string: words 0, 2, 4-7 kept, word 3 its length + 1, the
// string, its NUL and zero bytes to a multiple of 4.
void relayString(const uint8_t *head, const char *text, GLXReplyRec *c)
{
    size_t n = text ? strlen(text) : 0;
    // Rounds the string and its NUL up to whole words: "1.3" has n = 3, giving (3 + 4) & ~3 = 4
    // bytes, while a string of 4 needs 8. A null text gives an answer with no data and a count of
    // 0.
    size_t data = text ? (n + 4) & ~(size_t)3 : 0;
    // The zeroed buffer supplies the NUL and the padding, so copying the n characters below is
    // enough.
    uint8_t *m = (uint8_t *)calloc(1, 32 + data);
    if (!m) {
        cb__glXRegisterReply(NULL, 0, c);
        return;
    }
    // Takes the whole 32-byte head, which callers have checked to be present. The length in words
    // and the string's count are then replaced: for "1.3" these are 1 and 4.
    memcpy(m, head, 32);
    putCARD32(m + 4, (uint32_t)(data / 4));
    putCARD32(m + 12, text ? (uint32_t)(n + 1) : 0);
    if (text)
        memcpy(m + 32, text, n);
    DoGLXReply(m, 32, m + 32, data, c);
    free(m);
}

// The reply's string, NUL-terminated (the data may not be).
char *replyString(const unsigned char *bytes, int length)
{
    // An answer that is just a head gives an empty string. The data may carry padding, but users
    // of the copy stop at its first NUL. The caller frees the result, which is null when the
    // allocation fails.
    size_t n = length > 32 ? (size_t)length - 32 : 0;
    char *t = (char *)malloc(n + 1);
    if (!t)
        return NULL;
    memcpy(t, bytes + 32, n);
    t[n] = 0;
    return t;
}

// Compares the number at the start of the local string with the cap. "2.1 xyz" against "1.2" is
// replaced whole by "1.2", whereas an equal or lower version is relayed with whatever text follows
// its number.
void versionCap(const unsigned char *bytes, int length, void *context, const char *cap)
{
    GLXReplyRec *c = (GLXReplyRec *)context;
    // Anything but a full reply (type 1), such as an error, is passed on unedited. The length is
    // tested first, so bytes isn't read when there are fewer than 32 of them.
    if (length < 32 || bytes[0] != 1) {
        cb__glXRegisterReply(bytes, length, c);
        return;
    }
    char *t = replyString(bytes, length);
    if (t && strtodC(t, NULL) > strtodC(cap, NULL))
        relayString(bytes, cap, c);
    else
        cb__glXRegisterReply(bytes, length, c);
    free(t);
}

void extensions(const unsigned char *bytes, int length, void *context, int gl)
{
    GLXReplyRec *c = (GLXReplyRec *)context;
    if (length < 32 || bytes[0] != 1) {
        cb__glXRegisterReply(bytes, length, c);
        return;
    }
    char *t = replyString(bytes, length);
    // The result follows the order of the shorter list; the order of the arguments matters just
    // for lists of equal length, where the first one is walked.
    char *common = !t ? NULL
                   : gl ? __glXcombine_strings(GLServerExtensions, t)
                        : __glXcombine_strings(t, GLXServerExtensions);
    // If either allocation failed, common is null and the client gets an empty list, not
    // extensions that were never checked against ours.
    relayString(bytes, common, c);
    free(common);
    free(t);
}

}  // namespace

void cb__glXQueryVersion(const unsigned char *bytes, int length, void *context)
{
    GLXReplyRec *c = (GLXReplyRec *)context;
    if (length < 32 || bytes[0] != 1) {
        cb__glXRegisterReply(bytes, length, c);
        return;
    }
    // The received bytes are const, so the caps are applied to a copy, which is freed once
    // DoGLXReply returns.
    uint8_t *copy = (uint8_t *)malloc((size_t)length);
    if (!copy) {
        cb__glXRegisterReply(NULL, 0, c);
        return;
    }
    memcpy(copy, bytes, (size_t)length);
    // Major and minor are words 2 and 3 of the reply and are capped one by one: a local 1.4 is
    // reported as 1.3.
    if (getCARD32(copy + 8) > 1)
        putCARD32(copy + 8, 1);
    if (getCARD32(copy + 12) > 3)
        putCARD32(copy + 12, 3);
    DoGLXReply(copy, 32, copy + 32, (size_t)length - 32, c);
    free(copy);
}

void cb__glXServerVersion(const unsigned char *b, int n, void *c) { versionCap(b, n, c, GLXServerVersion); }
void cb__glXGLVersion(const unsigned char *b, int n, void *c) { versionCap(b, n, c, GLServerVersion); }
void cb__glXExtensionsString(const unsigned char *b, int n, void *c) { extensions(b, n, c, 0); }
void cb__glXGLExtensions(const unsigned char *b, int n, void *c) { extensions(b, n, c, 1); }

void cb__glXServerVendor(const unsigned char *bytes, int length, void *context)
{
    GLXReplyRec *c = (GLXReplyRec *)context;
    if (length < 32 || bytes[0] != 1) {
        cb__glXRegisterReply(bytes, length, c);
        return;
    }
    char *local = replyString(bytes, length);
    // The 4 extra bytes are the space, the two brackets and the NUL: a vendor name of 8 letters
    // and a local "abc" take 8 + 3 + 4 = 15.
    char *text = local ? (char *)malloc(strlen(GLXServerVendorName) + strlen(local) + 4) : NULL;
    if (text)
        sprintf(text, "%s (%s)", GLXServerVendorName, local);
    relayString(bytes, text ? text : GLXServerVendorName, c);
    free(text);
    free(local);
}

void cb__glXVisualConfigs(const unsigned char *bytes, int length, void *context)
{
    GLXReplyRec *c = (GLXReplyRec *)context;
    if (length < 32 || bytes[0] != 1) {
        cb__glXRegisterReply(bytes, length, c);
        return;
    }
    uint8_t *copy = (uint8_t *)malloc((size_t)length);
    if (!copy) {
        cb__glXRegisterReply(NULL, 0, c);
        return;
    }
    memcpy(copy, bytes, (size_t)length);
    // Word 2 is the number of visuals and word 3 the number of 32-bit properties each one has.
    // Both come from the reply, so they are checked against the data it really carries.
    uint64_t v = getCARD32(copy + 8), p = getCARD32(copy + 12);
    uint64_t values = ((uint64_t)length - 32) / 4;
    if (p && v > values / p)
        v = values / p;  // no more visuals than the data holds
    // The first property of a visual is its id and the one value translated; the step of p words
    // lands on the next visual. A p of 0 skips the loop.
    for (uint64_t i = 0; p && i < v; i++) {
        uint8_t *at = copy + 32 + 4 * i * p;
        putCARD32(at, LxVid(getCARD32(at)));
    }
    DoGLXReply(copy, 32, copy + 32, (size_t)length - 32, c);
    free(copy);
}

void cb__glXFBConfigs(const unsigned char *bytes, int length, void *context)
{
    GLXReplyRec *c = (GLXReplyRec *)context;
    if (length < 32 || bytes[0] != 1) {
        cb__glXRegisterReply(bytes, length, c);
        return;
    }
    uint8_t *copy = (uint8_t *)malloc((size_t)length);
    if (!copy) {
        cb__glXRegisterReply(NULL, 0, c);
        return;
    }
    memcpy(copy, bytes, (size_t)length);
    uint64_t f = getCARD32(copy + 8), a = getCARD32(copy + 12);
    uint64_t pairs = ((uint64_t)length - 32) / 8;
    // The smaller of f * a and the pairs present, found by dividing so that the product isn't
    // trusted. With 160 bytes of data there are 20 pairs; f = 3 and a = 8 ask for 24, and since 3
    // > 20 / 8 the total becomes 20.
    uint64_t total = a && f > pairs / a ? pairs : f * a;
    for (uint64_t i = 0; i < total; i++) {
        uint8_t *at = copy + 32 + 8 * i;
        // Pairs are walked as one flat list, as an attribute means the same in any config. The
        // value after 0x800B is a visual id; the rest, config ids included, stays local.
        if (getCARD32(at) == 0x800B)
            putCARD32(at + 4, LxVid(getCARD32(at + 4)));
    }
    DoGLXReply(copy, 32, copy + 32, (size_t)length - 32, c);
    free(copy);
}

// Returns the words found in both space-separated lists, each followed by a space, in a buffer the
// caller frees; null when memory runs out. The shorter list is split into words and each is
// searched for in the longer one.
char *__glXcombine_strings(const char *first, const char *second)
{
    if (!first)
        first = "";
    if (!second)
        second = "";
    size_t l1 = strlen(first), l2 = strlen(second);
    const char *shorter = l2 < l1 ? second : first;
    const char *other = l2 < l1 ? first : second;
    size_t ls = l2 < l1 ? l2 : l1;
    // Room for the whole shorter list, one space after its last word and the NUL: "A B" can give
    // "A B " and needs 3 + 2 = 5 bytes.
    char *result = (char *)malloc(ls + 2);
    char *copy = (char *)malloc(ls + 1);
    if (!result || !copy) {
        free(result);
        free(copy);
        return NULL;
    }
    // strtok_r writes NULs into the text it splits, so it works on a copy and not on the caller's
    // string.
    memcpy(copy, shorter, ls + 1);
    result[0] = 0;
    size_t used = 0;
    char *save = NULL;
    for (char *tok = strtok_r(copy, " ", &save); tok; tok = strtok_r(NULL, " ", &save)) {
        size_t tl = strlen(tok);
        for (const char *w = other;;) {
            const char *e = strchr(w, ' ');
            size_t wl = e ? (size_t)(e - w) : strlen(w);
            // Whole words are compared, length first, so GL_EXT_texture isn't found inside
            // GL_EXT_texture3D as a plain substring search would do.
            if (wl == tl && !memcmp(w, tok, tl)) {
                if (used + tl + 1 <= ls + 1) {
                    memcpy(result + used, tok, tl);
                    result[used + tl] = ' ';
                    used += tl + 1;
                    result[used] = 0;
                }
                // Stops at the first match, so a word repeated in the longer list is still added
                // once for this token.
                break;
            }
            if (!e)
                break;
            w = e + 1;
        }
    }
    free(copy);
    return result;
}

// ---- Vendor-private handlers -----------------------------------------------------------

int glxQueryContextInfoEXT(GLXClientState *s, uint8_t *r)
{
    // In the vendor-private layout word 1 is the vendor code and word 2 the context tag, so the
    // request's own fields start at word 3. The handlers below count from there.
    NEED(s, 4);
    mapWord(r, 3, RT_GLX_CONTEXT);
    return __glXRegisterReply(s, cb__glXRegisterReply, __glXSwapQueryContextInfoEXTReply);
}
int glxMakeCurrentReadSGI(GLXClientState *s, uint8_t *r)
{
    NEED(s, 6);
    mapWord(r, 5, RT_GLX_CONTEXT);
    drawableWord(r, 3, RC_DRAWABLE);
    drawableWord(r, 4, RC_DRAWABLE);
    if (int e = currentNeedsDrawables(r, 5, 3, 4))
        return e;
    return __glXRegisterReply(s, cb__glXRegisterReply, __glXSwapMakeCurrentReply);
}
int glxGetFBConfigsSGIX(GLXClientState *s, uint8_t *)
{
    NEED(s, 4);
    return __glXRegisterReply(s, cb__glXFBConfigs, __glXSwapGetFBConfigsReply);
}
int glxCreateContextWithConfigSGIX(GLXClientState *s, uint8_t *r)
{
    NEED(s, 8);
    if (int e = create(r, 3, CreateGLXContext))
        return e;
    mapWord(r, 7, RT_GLX_CONTEXT);
    return 0;
}
int glxCreateGLXPixmapWithConfigSGIX(GLXClientState *s, uint8_t *r)
{
    NEED(s, 7);
    if (int e = create(r, 6, CreateGLXPixmap))
        return e;
    mapWord(r, 5, RT_PIXMAP);
    return 0;
}
int glxGetDrawableAttributesSGIX(GLXClientState *s, uint8_t *r)
{
    NEED(s, 4);
    drawableWord(r, 3, RC_DRAWABLE);
    return __glXRegisterReply(s, cb__glXRegisterReply, __glXSwapGetDrawableAttributesReply);
}

// ---- Native tables ---------------------------------------------------------------------

int __glXRender(GLXClientState *s, uint8_t *r);
int __glXRenderLarge(GLXClientState *s, uint8_t *r);
int __glXVendorPrivate(GLXClientState *s, uint8_t *r);
int __glXVendorPrivateWithReply(GLXClientState *s, uint8_t *r);

namespace {

// GL single requests forwarded without a reply.
bool noReplySingle(int op)
{
    // These opcodes are the ones for which singleSwap in glxswap.cpp has a reply flag of 0. Change
    // both lists together, or clients of the two byte orders would be treated differently.
    switch (op) {
    case 101: case 102: case 103: case 105: case 106: case 109: case 110: case 142: case 144: return true;
    default: return false;
    }
}

struct SingleTable {
    GlxSingleFn f[160];
};

// Fills the table from general to special: refuse everything, set 1 to 32 from the list, then 101
// to 159, and last the string query at 129. Entries 0 and 33 to 100 keep refusing.
SingleTable buildSingle()
{
    SingleTable t;
    for (int i = 0; i < 160; i++)
        t.f[i] = __glXNoSuchSingleOpcode;
    // The position in this list is the minor opcode. Opcode 23 shares the destroy handler of 15,
    // because both ways of creating a GLX pixmap register the same record type.
    GlxSingleFn glx[33] = {
        NULL, __glXRender, __glXRenderLarge, __glXCreateContext, __glXDestroyContext, __glXMakeCurrent,
        __glXIsDirect, __glXQueryVersion, forward, forward, __glXCopyContext, __glXSwapBuffers,
        __glXUseXFont, __glXCreateGLXPixmap, __glXGetVisualConfigs, __glXDestroyGLXPixmap,
        __glXVendorPrivate, __glXVendorPrivateWithReply, __glXQueryExtensionsString, __glXQueryServerString,
        forward, __glXGetFBConfigs, __glXCreatePixmap, __glXDestroyGLXPixmap, __glXCreateNewContext,
        __glXQueryContext, __glXMakeContextCurrent, __glXCreatePbuffer, __glXDestroyPbuffer,
        __glXGetDrawableAttributes, __glXChangeDrawableAttributes, __glXCreateWindow, __glXDestroyWindow};
    for (int i = 1; i <= 32; i++)
        t.f[i] = glx[i];
    for (int op = 101; op <= 159; op++)
        t.f[op] = noReplySingle(op) ? forward : glxRelay;
    t.f[129] = __glXDisp_GetString;
    return t;
}

const SingleTable kSingle = buildSingle();

}  // namespace

GlxSingleFn __glXSingleTable[160];
// Indexed by vendor code minus 1. Code 12 is forwarded because it has no answer, as glxHasReply
// also states.
GlxSingleFn __glXVendorPrivTable_EXT[14] = {glxRelay, glxRelay, glxRelay, glxRelay, glxRelay, glxRelay, glxRelay,
                                            glxRelay, glxRelay, glxRelay, glxRelay, forward, glxRelay, glxRelay};

namespace {
// Runs after kSingle is built, since statics of one file are initialised in the order they are
// defined. Static initialisers in other files can't count on the table being filled yet.
struct FillSingle {
    FillSingle() { memcpy(__glXSingleTable, kSingle.f, sizeof kSingle.f); }
} s_fillSingle;
}  // namespace

// Tells whether a request is answered, with the vendor code used just for opcode 17. The listed
// opcodes match the handlers above that register a reply; one that starts or stops doing so needs
// its entry here changed too.
int glxHasReply(int op, uint32_t vendor)
{
    switch (op) {
    case 5: case 6: case 7: case 14: case 18: case 19: case 21: case 25: case 26: case 29: return 1;
    case 17:
        return vendor != 12 && vendor != 65541 && vendor != 65542;
    default:
        return op >= 101 && op <= 159 && !noReplySingle(op);
    }
}
