/*
 * Reads and writes INI-style files through a small cache of parsed images, each a list of sections
 * that hold lists of entries. A lookup or write goes through GetIniFile, which returns the cached
 * image or loads one, and then through FindSection and FindEntry. Writes change the image and set
 * its changed flag; the disk is updated later by a commit, a flush or an eviction, or at once by a
 * copy or an override. The cache, the held lines and the switches are process-wide. An image
 * pointer lasts only until a later call evicts, reverts or flushes it.
 */
#include "foundation/profile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/files.h"
#include "foundation/nameidx.h"
#include "foundation/strutil.h"

// The value is kept without its quotes; quoted makes writeImage put them back, as double quotes
// whichever kind was read.
struct ProfileEntry {
    char *key;
    char *value;
    int keyLen;
    int quoted;
    ProfileEntry *next;
};

// Entries stay in file order and may repeat a key. The list owns them; the index only refers to
// them for lookup.
struct ProfileSection {
    char *name;
    int nameLen;
    ProfileEntry *first, *last;
    int count;
    NameIndex keys;  // first entry of each key
    ProfileSection *next;
};

// hasMtime is 0 when the file could not be examined, for instance because it does not exist yet;
// GetIniFile then takes a file that appears later as newer than the image.
struct ProfileFile {
    char *path;
    ProfileSection *first, *last;
    int count;
    NameIndex sections;  // first section of each name
    int changed;
    int hasMtime;
    struct timespec mtime;
    time_t loadTime;
    int pinned;  // held by a call that works on two images; never evicted meanwhile
    ProfileFile *next;
};

namespace {

// kCacheMax is the count at which eviction starts. kLineBuf is also the size of buffer that
// GetFileLine expects from its caller.
enum { kCacheMax = 5, kLineBuf = 4096 };

struct HeldLine {
    char *text;
    HeldLine *next;
};

ProfileFile *gHead, *gTail;
int gCount;
// Lines pushed back while reading, last in first out; GetFileLine takes from here before it turns
// to the file.
HeldLine *gHeld;
int gStatSwitch = 1;
int gReplaceMode = 1;
time_t (*gClock)(void) = nullptr;

time_t now() { return gClock ? gClock() : time(nullptr); }

bool empty(const char *s) { return !s || !*s; }

// Trims in place; returns the start.
char *StripWhiteSpace(char *text, int leading, int trailing) {
    if (!text) return text;
    // Only the returned pointer moves, so a caller that passed a malloc block must keep the
    // original pointer for free.
    if (leading)
        while (*text && asciiIsSpace((unsigned char)*text)) text++;
    if (trailing) {
        size_t n = strlen(text);
        while (n && asciiIsSpace((unsigned char)text[n - 1])) text[--n] = 0;
    }
    return text;
}

// Trimmed value with a matching pair of quotes removed, in one new block.
char *processValue(const char *raw, int *quoted) {
    const char *t = raw ? raw : "";
    while (*t && asciiIsSpace((unsigned char)*t)) t++;
    size_t n = strlen(t);
    while (n && asciiIsSpace((unsigned char)t[n - 1])) n--;
    *quoted = 0;
    // Both ends must be the same quote character, otherwise they stay part of the value. For the
    // text " a " with its quotes, n is 5 here and becomes 3, so the blanks inside the quotes
    // survive.
    if (n >= 2 && t[0] == t[n - 1] && (t[0] == '"' || t[0] == '\'')) {
        t++;
        n -= 2;
        *quoted = 1;
    }
    char *r = (char *)malloc(n + 1);
    // NULL means that memory ran out; an empty or NULL raw text gives an empty string.
    if (!r) return nullptr;
    memcpy(r, t, n);
    r[n] = 0;
    return r;
}

void freeSection(ProfileSection *s) {
    for (ProfileEntry *e = s->first; e;) {
        ProfileEntry *n = e->next;
        free(e->key);
        free(e->value);
        free(e);
        e = n;
    }
    nameIndexFree(&s->keys);
    free(s->name);
    free(s);
}

void FreeIniFileData(ProfileFile *f) {
    for (ProfileSection *s = f->first; s;) {
        ProfileSection *n = s->next;
        freeSection(s);
        s = n;
    }
    nameIndexFree(&f->sections);
    free(f->path);
    free(f);
}

ProfileSection *newSection(const char *name) {
    ProfileSection *s = (ProfileSection *)calloc(1, sizeof *s);
    if (!s) return nullptr;
    s->name = strdup(name);
    if (!s->name) {
        free(s);
        return nullptr;
    }
    s->nameLen = (int)strlen(name);
    return s;
}

// The indexes hold the first section of a name and the first entry of a key, as a walk of
// the lists in order would find them; without an index (memory ran out) the lists are walked.
const char *sectionName(const void *, uintptr_t item) { return ((const ProfileSection *)item)->name; }
const char *entryKey(const void *, uintptr_t item) { return ((const ProfileEntry *)item)->key; }

ProfileSection *scanSections(ProfileFile *f, const char *name) {
    int len = (int)strlen(name);
    for (ProfileSection *s = f->first; s; s = s->next)
        if (s->nameLen == len && stricmp(s->name, name) == 0) return s;
    return nullptr;
}

ProfileSection *FindSection(ProfileFile *f, const char *name) {
    // NULL in gives NULL out, as in FindEntry, so lookup can chain GetIniFile, FindSection and
    // FindEntry without checks in between.
    if (!f || !name) return nullptr;
    if (f->sections.off) return scanSections(f, name);
    return (ProfileSection *)nameIndexFind(&f->sections, name, nameIndexHash(name), sectionName, nullptr);
}

ProfileEntry *FindEntry(ProfileSection *s, const char *key) {
    if (!s || !key) return nullptr;
    if (s->keys.off) {
        int len = (int)strlen(key);
        for (ProfileEntry *e = s->first; e; e = e->next)
            if (e->keyLen == len && stricmp(e->key, key) == 0) return e;
        return nullptr;
    }
    return (ProfileEntry *)nameIndexFind(&s->keys, key, nameIndexHash(key), entryKey, nullptr);
}

// A section that has no namesake before it becomes the one its name finds.
void indexSection(ProfileFile *f, ProfileSection *s) {
    if (f->sections.off) return;
    uint32_t h = nameIndexHash(s->name);
    if (!nameIndexFind(&f->sections, s->name, h, sectionName, nullptr))
        nameIndexAdd(&f->sections, h, (uintptr_t)s);
}

// After a section left the list or one came before the others.
void reindexSections(ProfileFile *f) {
    nameIndexClear(&f->sections);
    for (ProfileSection *s = f->first; s; s = s->next) indexSection(f, s);
}

void appendSection(ProfileFile *f, ProfileSection *s) {
    if (f->last)
        f->last->next = s;
    else
        f->first = s;
    f->last = s;
    f->count++;
    indexSection(f, s);
}

ProfileSection *CreateSection(ProfileFile *f, const char *name) {
    ProfileSection *s = newSection(name);
    if (s) appendSection(f, s);
    return s;
}

ProfileSection *CreateSectionOnFront(ProfileFile *f, const char *name) {
    ProfileSection *s = newSection(name);
    if (!s) return nullptr;
    s->next = f->first;
    f->first = s;
    if (!f->last) f->last = s;
    f->count++;
    // The new section may stand before a namesake that is already indexed; merely adding it would
    // leave the later one to be found.
    reindexSections(f);
    return s;
}

ProfileSection *AddSectionUnique(ProfileFile *f, const char *name) {
    char *tmp = strdup(name);
    if (!tmp) return nullptr;
    // Trimming comes before the search, so a name with blanks around it finds the same section as
    // the bare name.
    char *t = StripWhiteSpace(tmp, 1, 1);
    ProfileSection *s = FindSection(f, t);
    if (!s) s = CreateSection(f, t);
    free(tmp);
    return s;
}

void DeleteSection(ProfileFile *f, const char *name) {
    ProfileSection *prev = nullptr;
    for (ProfileSection *s = f->first; s; prev = s, s = s->next) {
        if (stricmp(s->name, name) != 0) continue;
        if (prev)
            prev->next = s->next;
        else
            f->first = s->next;
        // When the only section goes, prev is NULL and first and last both end up NULL, which is
        // what appendSection tests for.
        if (f->last == s) f->last = prev;
        f->count--;
        freeSection(s);
        reindexSections(f);  // a later section of the name, if any, is now the first
        return;
    }
}

// Takes key and value (already processed) over.
ProfileEntry *CreateEntry(ProfileSection *s, char *key, char *value, int quoted) {
    ProfileEntry *e = (ProfileEntry *)calloc(1, sizeof *e);
    // Ownership passes only on success: after NULL the caller still has to free key and value, as
    // SetEntry and ParseEntry do.
    if (!e) return nullptr;
    e->key = key;
    e->value = value;
    e->keyLen = (int)strlen(key);
    e->quoted = quoted;
    if (s->last)
        s->last->next = e;
    else
        s->first = e;
    s->last = e;
    s->count++;
    if (!s->keys.off) {
        uint32_t h = nameIndexHash(key);
        // A repeated key is linked but not indexed, so lookups keep returning the earlier entry.
        if (!nameIndexFind(&s->keys, key, h, entryKey, nullptr)) nameIndexAdd(&s->keys, h, (uintptr_t)e);
    }
    return e;
}

int SetEntry(ProfileSection *s, const char *key, const char *value) {
    // A missing or empty key is stored under the literal name NUL.
    char *ktmp = strdup(empty(key) ? "NUL" : key);
    if (!ktmp) return 0;
    char *k = StripWhiteSpace(ktmp, 1, 1);
    int quoted;
    char *v = processValue(value, &quoted);
    if (!v) {
        free(ktmp);
        return 0;
    }
    // With replace mode off a second entry is appended even if the key exists; the file then holds
    // both, and reading still gives the first.
    ProfileEntry *e = gReplaceMode ? FindEntry(s, k) : nullptr;
    if (e) {
        // v was copied from value before this point, so value may even point at the text being
        // freed.
        free(e->value);
        e->value = v;
        e->quoted = quoted;
        free(ktmp);
        return 1;
    }
    char *kk = strdup(k);
    free(ktmp);
    if (!kk || !CreateEntry(s, kk, v, quoted)) {
        free(kk);
        free(v);
        return 0;
    }
    return 1;
}

// ---- reading ---------------------------------------------------------------------------

void PutFileLineBack(const char *line) {
    HeldLine *h = (HeldLine *)malloc(sizeof *h);
    if (!h) return;
    h->text = strdup(line);
    if (!h->text) {
        free(h);
        return;
    }
    h->next = gHeld;
    gHeld = h;
}

void dropHeldLines() {
    while (gHeld) {
        HeldLine *n = gHeld->next;
        free(gHeld->text);
        free(gHeld);
        gHeld = n;
    }
}

// A line of more than 4095 characters comes in pieces, each handled as a line.
bool GetFileLine(FILE *f, char *buf) {
    if (gHeld) {
        HeldLine *h = gHeld;
        gHeld = h->next;
        snprintf(buf, kLineBuf, "%s", h->text);
        free(h->text);
        free(h);
        return true;
    }
    return fgets(buf, kLineBuf, f) != nullptr;
}

// 0 when the key is empty: the section ends there.
int ParseEntry(ProfileSection *s, char *line) {
    // The first equals sign divides the line: a=b=c gives the key a and the value b=c.
    char *eq = strchr(line, '=');
    // A line without an equals sign is passed over. It is not kept in the image, so the next save
    // writes the file without it.
    if (!eq) return 1;
    *eq = 0;
    char *k = StripWhiteSpace(line, 1, 1);
    // On 0 ReadSection returns the section as it stands, and its next call skips the remaining
    // lines up to the next header.
    if (!*k) return 0;
    int quoted;
    char *v = processValue(eq + 1, &quoted);
    char *kk = strdup(k);
    // If memory runs out this one entry is dropped and reading goes on.
    if (!v || !kk || !CreateEntry(s, kk, v, quoted)) {
        free(v);
        free(kk);
    }
    return 1;
}

ProfileSection *ReadSection(FILE *f, bool *atEnd) {
    char line[kLineBuf];
    ProfileSection *s = nullptr;
    // Everything before the first usable header is skipped, entries included.
    while (!s) {
        if (!GetFileLine(f, line)) {
            *atEnd = true;
            return nullptr;
        }
        char *p = StripWhiteSpace(line, 1, 0);
        if (*p != '[') continue;
        // The last bracket closes the name, so [a]b] names the section a]b. The name is not
        // trimmed, and an empty pair of brackets is no header.
        char *close = strrchr(p, ']');
        if (!close || close == p + 1) continue;
        *close = 0;
        s = newSection(p + 1);
        if (!s) {
            *atEnd = true;
            return nullptr;
        }
    }
    for (;;) {
        if (!GetFileLine(f, line)) {
            *atEnd = true;
            return s;
        }
        char *p = StripWhiteSpace(line, 1, 0);
        if (!*p || *p == '\n' || *p == '\r') continue;
        if (*p == '[') {
            // The header belongs to the next call, which gets it back from GetFileLine. A line
            // that starts with a bracket but has no closing one ends the section too; the next
            // call then passes over it.
            PutFileLineBack(line);
            return s;
        }
        if (!ParseEntry(s, p)) return s;
    }
}

bool statFile(const char *path, struct timespec *mtime) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *mtime = st.st_mtim;
    return true;
}

// ---- writing ---------------------------------------------------------------------------

// CR and LF would read back as further lines, so they are written as blanks.
bool putText(FILE *f, const char *s) {
    for (; *s; s++) {
        char c = (*s == '\r' || *s == '\n') ? ' ' : *s;
        if (putc(c, f) == EOF) return false;
    }
    return true;
}

// Writes only what the image holds, in list order. The blank line after each section is skipped
// again by ReadSection.
bool writeImage(FILE *f, const ProfileFile *img) {
    for (const ProfileSection *s = img->first; s; s = s->next) {
        if (fputc('[', f) == EOF || !putText(f, s->name) || fputs("]\n", f) == EOF) return false;
        for (const ProfileEntry *e = s->first; e; e = e->next) {
            if (!putText(f, e->key) || fputc('=', f) == EOF) return false;
            if (e->quoted && fputc('"', f) == EOF) return false;
            if (!putText(f, e->value)) return false;
            if (e->quoted && fputc('"', f) == EOF) return false;
            if (fputc('\n', f) == EOF) return false;
        }
        if (fputc('\n', f) == EOF) return false;
    }
    return true;
}

uint32_t pauseSeed() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint32_t)(tv.tv_sec ^ (tv.tv_usec << 8)) | 1u;
}

// 30 to 279 ms between attempts at opening a file.
void retryPause(uint32_t *seed) {
    *seed = *seed * 1103515245u + 12345u;
    // The upper half of the seed is used because the low bits of such a generator repeat after
    // short periods.
    MySleep(30 + (int)((*seed >> 16) % 250));
}

int imageWriter(FILE *f, void *img) { return writeImage(f, (const ProfileFile *)img) ? 1 : 0; }

// Through fileSave: the file the path names is updated whole or not at all, and keeps its mode
// (a new file gets 0600); a read-only file is refused.
int SaveFile(const ProfileFile *img, const char *path) {
    if (empty(path)) return 0;
    // The cast drops const only to fit the callback's type; imageWriter turns it back and only
    // reads the image.
    return fileSave(path, FILE_MODE_KEEP, imageWriter, (void *)img);
}

// ---- the cache -------------------------------------------------------------------------

void unlinkFromCache(ProfileFile *f) {
    ProfileFile *prev = nullptr;
    for (ProfileFile *c = gHead; c; prev = c, c = c->next) {
        if (c != f) continue;
        if (prev)
            prev->next = c->next;
        else
            gHead = c->next;
        if (gTail == c) gTail = prev;
        gCount--;
        // The link is cut here, so a loop over the cache must read next before calling, as
        // XFlushAllProfiles does.
        c->next = nullptr;
        return;
    }
}

// Pushes out the image loaded first whose changes are safe on disk; an image whose save
// fails stays, so its changes are not lost.
void evictOne() {
    for (ProfileFile *c = gHead; c; c = c->next) {
        if (c->pinned) continue;
        if (c->changed) {
            // Saving comes before unlinking, so a failure leaves the image in place and the next
            // one is tried. If none can go, the cache grows past kCacheMax.
            if (!SaveFile(c, c->path)) continue;
            c->changed = 0;
        }
        unlinkFromCache(c);
        FreeIniFileData(c);
        return;
    }
}

void AddIniToCache(ProfileFile *f) {
    struct timespec m;
    f->hasMtime = statFile(f->path, &m);
    if (f->hasMtime) f->mtime = m;
    f->loadTime = now();
    // Evicting before f is linked keeps the new image from being chosen itself. The victim's
    // memory is freed, so pointers into any unpinned image may be stale after this.
    if (gCount >= kCacheMax) evictOne();
    if (gTail)
        gTail->next = f;
    else
        gHead = f;
    gTail = f;
    gCount++;
}

ProfileFile *loadImage(const char *path) {
    ProfileFile *img = (ProfileFile *)calloc(1, sizeof *img);
    if (!img) return nullptr;
    img->path = strdup(path);
    if (!img->path) {
        free(img);
        return nullptr;
    }
    FILE *f;
    // A file that is absent or cannot be read gives an empty image instead of NULL, so that a
    // later write and save can create it.
    if (MUSTOPENFILE(&f, path, 1)) {
        // Held lines are process-wide; leftovers from another read would be parsed as the start of
        // this file.
        dropHeldLines();
        for (;;) {
            bool atEnd = false;
            ProfileSection *s = ReadSection(f, &atEnd);
            // Sections that share a name are kept apart and all written back, but a lookup by name
            // reaches only the first.
            if (s) appendSection(img, s);
            if (atEnd && !gHeld) break;
        }
        fclose(f);
    }
    return img;
}

bool sameMtime(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

ProfileFile *GetIniFile(const char *path) {
    if (empty(path)) return nullptr;
    ProfileFile *c = gHead;
    while (c && strcmp(c->path, path) != 0) c = c->next;
    // An image loaded within the current second is taken without a stat. After that second each
    // call examines the file again while the switch is on.
    if (c && gStatSwitch && c->loadTime != now()) {
        struct timespec m;
        // If the file cannot be examined, for instance because it was deleted, the cached image
        // stays in use.
        if (statFile(path, &m) && (!c->hasMtime || !sameMtime(m, c->mtime))) {
            // The file on disk wins over unsaved changes.
            XRevertProfile(c);
            // The image was freed by the call above; clearing the pointer leads on to a fresh
            // load.
            c = nullptr;
        }
    }
    if (c) return c;
    ProfileFile *img = loadImage(path);
    if (img) AddIniToCache(img);
    return img;
}

void afterSave(ProfileFile *img) {
    img->changed = 0;
    struct timespec m;
    // Without the new time stamp GetIniFile would take this program's own write for an outside
    // change and load the file again.
    img->hasMtime = statFile(img->path, &m);
    if (img->hasMtime) img->mtime = m;
}

int copyOut(const char *text, char *buf, int size) {
    if (!buf || size <= 0) return 0;
    int n = (int)strlen(text);
    // One byte is reserved for the NUL: "hello" into a buffer of 4 leaves "hel" and returns 3.
    if (n > size - 1) n = size - 1;
    memcpy(buf, text, (size_t)n);
    buf[n] = 0;
    return n;
}

// Names one after another, each with its NUL, in a zero-filled buffer.
template <typename Node, typename NameOf>
int listNames(Node *first, NameOf nameOf, char *buf, int size) {
    if (!buf || size <= 0) return 0;
    memset(buf, 0, (size_t)size);
    // With size 10 and the names ab and cde, room goes from 9 to 6 to 2 and the result is 7, which
    // counts the NUL after each name.
    int room = size - 1, at = 0;
    for (Node *n = first; n && room > 0; n = n->next) {
        const char *name = nameOf(n);
        int len = (int)strlen(name);
        if (len > room) {
            memcpy(buf + at, name, (size_t)room);
            break;
        }
        memcpy(buf + at, name, (size_t)len);
        at += len + 1;
        room -= len + 1;
    }
    return size - 1 - room;
}

// strtoul of a 32-bit platform: out-of-range values saturate instead of wrapping.
int readInt(const char *text) {
    errno = 0;
    const char *p = text;
    while (asciiIsSpace((unsigned char)*p)) p++;
    bool neg = *p == '-';
    // strtoull stops at the first character that is not a digit, so "12px" gives 12 and text
    // without digits gives 0.
    unsigned long long v = strtoull(text, nullptr, 10);
    if (errno == ERANGE) return -1;
    if (neg) {
        // strtoull has already negated the number in 64 bits; negating again recovers the
        // magnitude. For "-5" mag is 5 and the result is -5.
        unsigned long long mag = -v;
        if (mag > 0xFFFFFFFFull) return -1;
        return (int)(uint32_t)(0u - (uint32_t)mag);
    }
    // Values up to 4294967295 keep their 32 bits, so 3000000000 returns -1294967296; 5000000000
    // gives -1, the saturated value read as signed.
    if (v > 0xFFFFFFFFull) return -1;
    return (int)(uint32_t)v;
}

ProfileEntry *lookup(const char *section, const char *key, const char *path) {
    if (empty(section) || empty(key) || empty(path)) return nullptr;
    return FindEntry(FindSection(GetIniFile(path), section), key);
}

}  // namespace

// ---- public calls ----------------------------------------------------------------------

int XGetPrivateProfileString(const char *section, const char *key, const char *def, char *buf, int size,
                             const char *path) {
    const char *d = def ? def : "";
    ProfileFile *img = GetIniFile(path);
    // Without a section name the result is the list of section names, and without a key the list
    // of the section's keys. def serves only when the image, the section or the key is missing.
    if (empty(section)) {
        if (!img) return copyOut(d, buf, size);
        return listNames(img->first, [](const ProfileSection *s) { return s->name; }, buf, size);
    }
    ProfileSection *s = FindSection(img, section);
    if (!s) return copyOut(d, buf, size);
    if (empty(key)) return listNames(s->first, [](const ProfileEntry *e) { return e->key; }, buf, size);
    ProfileEntry *e = FindEntry(s, key);
    return copyOut(e ? e->value : d, buf, size);
}

int XGetPrivateProfileStringBuf(const char *section, const char *key, char *buf, int size, const char *path) {
    ProfileEntry *e = lookup(section, key, path);
    if (!e) return 0;
    copyOut(e->value, buf, size);
    return 1;
}

int XGetPrivateProfileInt(const char *section, const char *key, int def, const char *path) {
    ProfileEntry *e = lookup(section, key, path);
    // def applies only to a missing entry; an entry that is present but empty reads as 0.
    return e ? readInt(e->value) : def;
}

int XGetPrivateProfileIntBuf(const char *section, const char *key, int *value, const char *path) {
    ProfileEntry *e = lookup(section, key, path);
    if (!e) return 0;
    if (value) *value = readInt(e->value);
    return 1;
}

int XWritePrivateProfileString(const char *section, const char *key, const char *value, const char *path) {
    if (empty(section)) return 0;
    ProfileFile *img = GetIniFile(path);
    if (!img) return 0;
    // An empty key removes the first section of that name with all its entries. An empty value, by
    // contrast, is stored as an entry.
    if (empty(key)) {
        DeleteSection(img, section);
        img->changed = 1;
        return 1;
    }
    ProfileSection *s = AddSectionUnique(img, section);
    if (!s || !SetEntry(s, key, value ? value : "")) return 0;
    img->changed = 1;
    return 1;
}

int AddSectionUniqueToFront(const char *path, const char *section) {
    if (empty(section)) return 0;
    ProfileFile *img = GetIniFile(path);
    if (!img) return 0;
    char *tmp = strdup(section);
    if (!tmp) return 0;
    char *t = StripWhiteSpace(tmp, 1, 1);
    int r = 0;
    if (*t) {
        // A section that already exists stays where it is; only a new one goes to the front.
        r = FindSection(img, t) || CreateSectionOnFront(img, t);
        img->changed = 1;
    }
    free(tmp);
    return r;
}

int XFlushProfile(const char *path) {
    if (empty(path)) return 1;
    ProfileFile *c = gHead;
    while (c && strcmp(c->path, path) != 0) c = c->next;
    // A path that is not cached has nothing to save, so it counts as success.
    if (!c) return 1;
    if (c->changed) {
        // After a failed save the image stays cached with its changes, so the flush can be tried
        // again.
        if (!SaveFile(c, c->path)) return 0;
        c->changed = 0;
    }
    unlinkFromCache(c);
    FreeIniFileData(c);
    return 1;
}

// Mode 1 opens for reading; any other value opens with w+, which creates the file or empties an
// existing one.
int MUSTOPENFILE(FILE **fp, const char *path, int mode) {
    *fp = nullptr;
    if (empty(path)) return 0;
    // Checked first so that a missing file is refused at once instead of after ten attempts with
    // pauses.
    if (mode == 1 && !canReadFile(path)) return 0;
    uint32_t seed = pauseSeed();
    // A pause follows each failed attempt, so giving up takes between 0.3 and about 2.8 seconds
    // and blocks the caller.
    for (int attempt = 0; attempt < 10; attempt++) {
        *fp = fopen(path, mode == 1 ? "re" : "w+e");
        if (*fp) return 1;
        retryPause(&seed);
    }
    return 0;
}

int profileKeyIsValueString(const char *section, const char *key, const char *text, const char *path) {
    char buf[4096];
    // A missing section or key compares as empty text. Values over 4095 characters are cut before
    // the comparison, which ignores case.
    XGetPrivateProfileString(section, key, "", buf, sizeof buf, path);
    return text && stricmp(buf, text) == 0;
}

int XGetAllKeys(const char *section, char ***keys, char ***values, int *count, const char *path) {
    if (empty(section) || !keys || !values || !count || empty(path)) return 0;
    ProfileSection *s = FindSection(GetIniFile(path), section);
    if (!s) return 0;
    int n = s->count;
    // The extra zeroed slot leaves both arrays NULL-terminated. On success the caller owns the
    // arrays and each string in them.
    char **k = (char **)calloc((size_t)n + 1, sizeof *k), **v = (char **)calloc((size_t)n + 1, sizeof *v);
    bool ok = k && v;
    int i = 0;
    for (ProfileEntry *e = s->first; ok && e; e = e->next, i++) {
        k[i] = strdup(e->key);
        v[i] = strdup(e->value);
        ok = k[i] && v[i];
    }
    if (!ok) {
        // The loop above has already advanced i past the entry that failed, hence the bound by n
        // as well. Slots not yet filled are NULL, which free accepts.
        for (int j = 0; k && v && j <= i && j < n; j++) {
            free(k[j]);
            free(v[j]);
        }
        free(k);
        free(v);
        return 0;
    }
    *keys = k;
    *values = v;
    *count = n;
    return 1;
}

int XCopyPrivateProfile(const char *from, const char *to) {
    if (empty(from) || empty(to)) return 0;
    if (strcmp(from, to) == 0) return 1;
    ProfileFile *img = GetIniFile(from);
    // The copy is written from the image, so it includes changes not yet saved to the source file;
    // the source stays marked as changed.
    return img ? SaveFile(img, to) : 0;
}

int XOveridePrivateProfile(const char *from, const char *to, const char *section) {
    if (empty(from) || empty(to)) return 0;
    ProfileFile *src = GetIniFile(from);
    if (!src) return 0;
    // Loading the target may evict an image to make room, and without the pin that could be src,
    // which the loop below still walks.
    src->pinned = 1;
    ProfileFile *dst = GetIniFile(to);
    if (!dst) {
        src->pinned = 0;
        return 0;
    }
    if (dst != src) {
        for (ProfileSection *s = src->first; s; s = s->next) {
            // A NULL section copies all of them; a given name must match exactly, case included.
            if (section && strcmp(s->name, section) != 0) continue;
            ProfileSection *d = AddSectionUnique(dst, s->name);
            if (!d) continue;
            // SetEntry follows the replace mode: when it is on, the source's value overwrites the
            // target's, and keys found only in the target remain.
            for (ProfileEntry *e = s->first; e; e = e->next) SetEntry(d, e->key, e->value);
            dst->changed = 1;
        }
    }
    src->pinned = 0;
    // The target is saved at once, even when no section matched, together with any earlier unsaved
    // changes in its image.
    int r = SaveFile(dst, dst->path);
    if (r) afterSave(dst);
    return r;
}

int XCommitProfile(const char *path) {
    if (empty(path)) return 0;
    ProfileFile *c = gHead;
    while (c && strcmp(c->path, path) != 0) c = c->next;
    // Nothing cached or nothing changed counts as success. Unlike XFlushProfile, a commit keeps
    // the image in the cache.
    if (!c || !c->changed) return 1;
    if (!SaveFile(c, c->path)) return 0;
    afterSave(c);
    return 1;
}

int XFlushAllProfiles(void) {
    int ok = 1;
    for (ProfileFile *c = gHead; c;) {
        // Read first, because the image may be freed below.
        ProfileFile *n = c->next;
        if (c->changed && !SaveFile(c, c->path)) {
            // One failed save does not stop the others; that image stays cached with its changes,
            // and the result is 0.
            ok = 0;
        } else {
            unlinkFromCache(c);
            FreeIniFileData(c);
        }
        c = n;
    }
    return ok;
}

void XRevertProfile(ProfileFile *image) {
    if (!image) return;
    // Unsaved changes are thrown away, and the caller's pointer is invalid afterwards.
    unlinkFromCache(image);
    FreeIniFileData(image);
}

int XSetEnableIniStatSysCall(int on) {
    int prev = gStatSwitch;
    // Returns the previous setting so that a caller can restore it; XSetPrivateProfileReplaceMode
    // returns the new one instead.
    gStatSwitch = on;
    return prev;
}

int XSetPrivateProfileReplaceMode(int mode) {
    gReplaceMode = mode;
    return mode;
}

int filenameCompare(const char *a, const char *b) { return strcmp(a, b); }

char *strupr(char *text) {
    // Changes the text in place, so it must be writable; NULL is passed straight back.
    for (char *p = text; p && *p; p++) *p = (char)asciiUpper((unsigned char)*p);
    return text;
}

int AddSection(ProfileFile *image, const char *name) {
    if (!image || !name) return 0;
    char *tmp = strdup(name);
    if (!tmp) return 0;
    // No search for a namesake is made, so this can add a second section of the same name, which
    // is saved but not found by name while the first exists.
    int r = CreateSection(image, StripWhiteSpace(tmp, 1, 1)) != nullptr;
    free(tmp);
    if (r) image->changed = 1;
    return r;
}

// NULL goes back to time(). The clock decides only whether GetIniFile is still in the second in
// which an image was loaded.
void XProfileSetClock(time_t (*clock)(void)) { gClock = clock; }
