/*
 * Keeps section/key/value configuration in memory and reads and writes it as bracketed sections
 * with key=value lines. A file owns an array of pointers to blocks, and a block owns its entries
 * with copies of key and value; each level has a name index beside the array for lookups. Changes
 * go through CFG_setKey, which flags an entry only when its value really changes, and the flag
 * counters let a caller see whether anything needs saving. Public functions check a type tag first
 * and return early on a wrong object. There is no locking here, so sharing between threads is up
 * to the caller.
 */
#include "src/config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/debug.h"
#include "foundation/files.h"
#include "foundation/strutil.h"

static const char CFG_MODULE[] = "src/config";
// The tags differ from the third byte on, so a block passed where a file is expected, or the
// reverse, is refused.
static const char CFG_FILE_TAG[4] = {'C', 'f', 'i', 'l'};
static const char CFG_BLOCK_TAG[4] = {'C', 'f', 'g', 0};

// CFG_LINE_MAX counts the characters of one read without the terminating zero, hence the + 1 at
// the buffer and at fgets.
enum { CFG_LINE_MAX = 8193, CFG_SECTION_MAX = 4096 };

// A macro rather than a function because it must return from the function using it and report that
// place's __LINE__. In void functions the argument is left empty, which turns it into a plain
// return.
#define CFG_BAD(fail)                                                                     \
    do {                                                                                  \
        debugPrintL(DEBUG_BAD_OBJECT, "Bad Object passed at %s:%d\n", CFG_MODULE, __LINE__); \
        return fail;                                                                      \
    } while (0)

static int cfg_file_ok(const CfgFile *f)
{
    return f && memcmp(f->tag, CFG_FILE_TAG, 4) == 0;
}

static int cfg_block_ok(const CfgBlock *b)
{
    return b && memcmp(b->tag, CFG_BLOCK_TAG, 4) == 0;
}

static const char *cfg_text(const char *s)
{
    return s ? s : "";
}

CfgFile *CFG_newFile(void)
{
    CfgFile *f = (CfgFile *)calloc(1, sizeof *f);
    if (f)
        memcpy(f->tag, CFG_FILE_TAG, 4);
    return f;
}

// Frees the blocks but keeps the pointer array and its capacity, so the file can be filled again
// without growing from the start. The index is emptied along with it, as its items would otherwise
// point at array positions that no longer hold a block.
void CFG_clearFile(CfgFile *file)
{
    if (!cfg_file_ok(file))
        CFG_BAD();
    for (int i = 0; i < file->count; i++) {
        CFG_freeBlock(file->blocks[i]);
        file->blocks[i] = NULL;
    }
    file->count = 0;
    nameIndexClear(&file->sections);
}

void CFG_freeFile(CfgFile *file)
{
    if (!cfg_file_ok(file))
        CFG_BAD();
    // Has to run while the tag is still intact, and before the array goes, because it walks the
    // array to free the blocks.
    CFG_clearFile(file);
    nameIndexFree(&file->sections);
    free(file->blocks);
    memset(file, 0, sizeof *file);
    free(file);
}

CfgBlock *CFG_newBlock(const char *name)
{
    CfgBlock *b = (CfgBlock *)calloc(1, sizeof *b);
    if (!b)
        return NULL;
    b->name = strdup(cfg_text(name));
    if (!b->name) {
        // Plain free, not CFG_freeBlock: the tag isn't set yet, so that function would refuse the
        // block and leak it.
        free(b);
        return NULL;
    }
    memcpy(b->tag, CFG_BLOCK_TAG, 4);
    return b;
}

void CFG_freeBlock(CfgBlock *block)
{
    if (!cfg_block_ok(block))
        CFG_BAD();
    for (int i = 0; i < block->count; i++) {
        free(block->entries[i].key);
        free(block->entries[i].value);
    }
    free(block->entries);
    nameIndexFree(&block->keys);
    free(block->name);
    // Wiping the structure also removes the tag before the memory is given back.
    memset(block, 0, sizeof *block);
    free(block);
}

// Lookups go through the indexes (items: array position + 1), which hold the first holder of
// each name as a walk in order finds it; an index that ran out of memory is off, and the
// array is walked instead.
static const char *cfg_block_name(const void *file, uintptr_t item)
{
    // Items are positions plus one, leaving 0 to mean "not found": item 1 is blocks[0].
    return cfg_text(((const CfgFile *)file)->blocks[item - 1]->name);
}

static const char *cfg_entry_key(const void *block, uintptr_t item)
{
    return cfg_text(((const CfgBlock *)block)->entries[item - 1].key);
}

// A null name is looked up as the empty name. Both ways must give the same answer, the first block
// of that name regardless of case.
static CfgBlock *cfg_find_section(const CfgFile *file, const char *name)
{
    name = cfg_text(name);
    if (file->sections.off) {
        for (int i = 0; i < file->count; i++)
            if (stricmp(cfg_text(file->blocks[i]->name), name) == 0)
                return file->blocks[i];
        return NULL;
    }
    uintptr_t at = nameIndexFind(&file->sections, name, nameIndexHash(name), cfg_block_name, file);
    return at ? file->blocks[at - 1] : NULL;
}

// The result points into the entries array, so it is valid only until the next append, which may
// move the array. Pointers to blocks don't have this limit, because a file's array holds pointers.
static CfgEntry *cfg_find_key(const CfgBlock *block, const char *key)
{
    key = cfg_text(key);
    if (block->keys.off) {
        for (int i = 0; i < block->count; i++)
            if (stricmp(cfg_text(block->entries[i].key), key) == 0)
                return &block->entries[i];
        return NULL;
    }
    uintptr_t at = nameIndexFind(&block->keys, key, nameIndexHash(key), cfg_entry_key, block);
    return at ? &block->entries[at - 1] : NULL;
}

// Called right after the append: a name already held keeps its first holder.
static void cfg_index(NameIndex *ix, const char *name, uintptr_t item, NameIndexNameFn nameOf, const void *owner)
{
    // Once the index is off, lookups walk the array, so there is nothing left to maintain.
    if (ix->off)
        return;
    uint32_t h = nameIndexHash(name);
    if (!nameIndexFind(ix, name, h, nameOf, owner))
        nameIndexAdd(ix, h, item);
}

// The next capacity of a full array: doubled (at least CFG_GROW), so that n appends copy
// O(n) in all; 0 past what an int32_t count holds.
static int32_t cfg_grown(int32_t capacity)
{
    // Also covers the first append, when the capacity is 0 and doubling would stay at 0.
    if (capacity < CFG_GROW)
        return CFG_GROW;
    return capacity <= INT32_MAX / 2 ? capacity * 2 : 0;
}

// Takes ownership of b; on a failed growth b is freed and 0 returned.
static int cfg_append_block(CfgFile *file, CfgBlock *b)
{
    if (file->count == file->capacity) {
        int32_t cap = cfg_grown(file->capacity);
        // Kept in a separate pointer because a failed realloc leaves the old array alive and still
        // owned by the file. A capacity of 0 from cfg_grown is treated as the same failure.
        CfgBlock **n = cap ? (CfgBlock **)realloc(file->blocks, sizeof *n * (size_t)cap) : NULL;
        if (!n) {
            CFG_freeBlock(b);
            return 0;
        }
        memset(n + file->capacity, 0, sizeof *n * (size_t)(cap - file->capacity));
        file->blocks = n;
        file->capacity = cap;
    }
    file->blocks[file->count++] = b;
    // count has already been raised, so it equals the new block's position plus one, the form the
    // index expects.
    cfg_index(&file->sections, cfg_text(b->name), (uintptr_t)file->count, cfg_block_name, file);
    return 1;
}

void CFG_addEmptySectionToFile(CfgFile *file, const char *name)
{
    if (!cfg_file_ok(file))
        CFG_BAD();
    // Section names are unique within a file: asking for an existing one changes nothing, whatever
    // the letter case.
    if (cfg_find_section(file, name))
        return;
    CfgBlock *b = CFG_newBlock(name);
    if (b)
        cfg_append_block(file, b);
}

// Creates the section when it is missing, so a lookup can change the file. The block stays owned
// by the file and must not be freed by the caller.
CfgBlock *CFG_getSection(CfgFile *file, const char *name)
{
    if (!cfg_file_ok(file))
        CFG_BAD(NULL);
    CfgBlock *b = cfg_find_section(file, name);
    if (b)
        return b;
    CFG_addEmptySectionToFile(file, name);
    // Looked up again because adding reports no result; null here means that memory ran out.
    return cfg_find_section(file, name);
}

// Appends an entry with copies of key and value; 0 (nothing added) when memory runs out.
static int cfg_append_entry(CfgBlock *block, const char *key, const char *value, int changed)
{
    if (block->count == block->capacity) {
        int32_t cap = cfg_grown(block->capacity);
        CfgEntry *n = cap ? (CfgEntry *)realloc(block->entries, sizeof *n * (size_t)cap) : NULL;
        if (!n)
            return 0;
        memset(n + block->capacity, 0, sizeof *n * (size_t)(cap - block->capacity));
        block->entries = n;
        block->capacity = cap;
    }
    // Both copies are made before count is raised, so a failure leaves no half-filled entry; an
    // array that has already grown simply keeps its larger capacity.
    char *k = strdup(cfg_text(key)), *v = strdup(cfg_text(value));
    if (!k || !v) {
        free(k);
        free(v);
        return 0;
    }
    CfgEntry *e = &block->entries[block->count++];
    e->key = k;
    e->value = v;
    e->changed = changed;
    cfg_index(&block->keys, k, (uintptr_t)block->count, cfg_entry_key, block);
    return 1;
}

// Merges into a section of the same name or adds a full copy; the given block stays with the
// caller. A merge flags only entries that are new or differ, while a copy takes over the flags of
// its source.
void CFG_addSectionToFile(CfgFile *file, const CfgBlock *block)
{
    if (!cfg_file_ok(file) || !cfg_block_ok(block))
        CFG_BAD();
    CfgBlock *into = cfg_find_section(file, block->name);
    if (into) {
        for (int i = 0; i < block->count; i++)
            CFG_setKey(into, block->entries[i].key, block->entries[i].value);
        return;
    }
    CfgBlock *copy = CFG_newBlock(block->name);
    if (!copy)
        return;
    // The copy is completed before it joins the file, so running out of memory here leaves the
    // file as it was.
    for (int i = 0; i < block->count; i++) {
        const CfgEntry *e = &block->entries[i];
        if (!cfg_append_entry(copy, e->key, e->value, e->changed)) {
            CFG_freeBlock(copy);
            return;
        }
    }
    cfg_append_block(file, copy);
}

// dest must have room for CFG_VALUE_SIZE bytes; longer values are cut. The default applies only
// when the key is absent: a key with an empty value gives empty text. On a bad block dest isn't
// written at all.
void CFG_getKey(const CfgBlock *block, const char *key, char *dest, const char *def)
{
    if (!cfg_block_ok(block))
        CFG_BAD();
    if (!dest)
        return;
    const CfgEntry *e = cfg_find_key(block, key);
    const char *v = e ? cfg_text(e->value) : cfg_text(def);
    snprintf(dest, CFG_VALUE_SIZE, "%s", v);
}

// The default is for a missing key or bad block only. A value without leading digits gives 0, and
// digits end at the first other character: " 12ab" gives 12.
int CFG_getIntKey(const CfgBlock *block, const char *key, int def)
{
    if (!cfg_block_ok(block))
        CFG_BAD(def);
    const CfgEntry *e = cfg_find_key(block, key);
    if (!e)
        return def;
    // atoi without its undefined overflow: leading sign and digits, saturated.
    const char *s = cfg_text(e->value);
    while (asciiIsSpace((unsigned char)*s))
        s++;
    int neg = 0;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    // Capped inside the loop at one above the largest int, so v * 10 can't overflow however many
    // digits follow. That extra one lets "-2147483648" come out exactly; "3000000000" ends as
    // 2147483647 and "-3000000000" as -2147483648.
    long long v = 0;
    while (asciiIsDigit((unsigned char)*s)) {
        v = v * 10 + (*s++ - '0');
        if (v > 2147483648LL)
            v = 2147483648LL;
    }
    if (neg)
        v = -v;
    if (v > 2147483647LL)
        v = 2147483647LL;
    return (int)v;
}

void CFG_setKey(CfgBlock *block, const char *key, const char *value)
{
    if (!cfg_block_ok(block))
        CFG_BAD();
    CfgEntry *e = cfg_find_key(block, key);
    if (!e) {
        cfg_append_entry(block, key, value, 1);
        return;
    }
    // Writing the same value again must not raise the flag, or an unchanged file would look as if
    // it needed saving. The comparison is case-sensitive, unlike that of keys.
    if (strcmp(cfg_text(e->value), cfg_text(value)) == 0)
        return;
    // Copied before the old value is freed, so a failure keeps the old value, and value may even
    // point into the text being replaced. The key keeps its first spelling, which also leaves the
    // index valid.
    char *v = strdup(cfg_text(value));
    if (!v)
        return;
    free(e->value);
    e->value = v;
    e->changed = 1;
}

int CFG_countChangedKeys(const CfgBlock *block)
{
    if (!cfg_block_ok(block))
        CFG_BAD(0);
    int n = 0;
    for (int i = 0; i < block->count; i++)
        n += block->entries[i].changed != 0;
    return n;
}

// Counts sections with at least one changed entry, not the entries: three changes in one section
// count as 1.
int CFG_countChangedSections(const CfgFile *file)
{
    if (!cfg_file_ok(file))
        CFG_BAD(0);
    int n = 0;
    for (int i = 0; i < file->count; i++)
        n += CFG_countChangedKeys(file->blocks[i]) > 0;
    return n;
}

void CFG_clearChangedFlag(CfgBlock *block)
{
    if (!cfg_block_ok(block))
        CFG_BAD();
    for (int i = 0; i < block->count; i++)
        block->entries[i].changed = 0;
}

// Starts a new round of change tracking. Writing to disk doesn't do this by itself, so a caller
// that saves has to clear the flags separately.
void CFG_clearChangedFlagFile(CfgFile *file)
{
    if (!cfg_file_ok(file))
        CFG_BAD();
    for (int i = 0; i < file->count; i++)
        CFG_clearChangedFlag(file->blocks[i]);
}

// Secrets (the session key, passwords, the XDM key): traces show as many '*' as they have characters.
static int cfg_secret_key(const char *key)
{
    const char *k = cfg_text(key);
    return stricmp(k, "SessionKey") == 0 || stricmp(k, "Password") == 0 || stricmp(k, "KeyPassPhrase") == 0 ||
           stricmp(k, "XdmDspKey") == 0;
}

void CFG_debugPrintBlock(const CfgBlock *block, unsigned int level)
{
    if (!cfg_block_ok(block))
        CFG_BAD();
    // Checked up front so that no masked copies are built when the level isn't being traced.
    if (!(level & unPrintMask))
        return;
    // A block without a name gets no heading, only its entries.
    if (block->name && *block->name)
        debugPrintL(level, "[%s] %d keys\n", block->name, block->count);
    for (int i = 0; i < block->count; i++) {
        const CfgEntry *e = &block->entries[i];
        const char *value = cfg_text(e->value);
        char *masked = NULL;
        if (cfg_secret_key(e->key)) {
            size_t n = strlen(value);
            masked = (char *)malloc(n + 1);
            if (masked) {
                memset(masked, '*', n);
                masked[n] = 0;
            }
            // If the mask can't be allocated, the secret is replaced by empty text rather than
            // printed. Normally "abcd" shows as "****".
            value = masked ? masked : "";
        }
        debugPrintL(level, "\t%s = %s %s\n", cfg_text(e->key), value, e->changed ? "(*)" : "");
        free(masked);
    }
}

void CFG_debugPrintFile(const CfgFile *file, unsigned int level)
{
    if (!cfg_file_ok(file))
        CFG_BAD();
    if (!(level & unPrintMask))
        return;
    for (int i = 0; i < file->count; i++)
        CFG_debugPrintBlock(file->blocks[i], level);
}

// Returns a new file that the caller frees, or null if it can't be opened, memory runs out or a
// line is malformed; an empty file gives an object with no sections. A malformed line discards
// everything read so far. Values just read are not flagged as changed.
CfgFile *CFG_readFromDisk(const char *path)
{
    FILE *fp = path ? fopen(path, "re") : NULL;
    if (!fp)
        return NULL;
    CfgFile *file = CFG_newFile();
    char *line = (char *)malloc(CFG_LINE_MAX + 1);
    if (!file || !line) {
        fclose(fp);
        free(line);
        // Tested because CFG_freeFile would report a null pointer as a bad object.
        if (file)
            CFG_freeFile(file);
        return NULL;
    }
    CfgBlock *cur = NULL;
    int ok = 1;
    while (ok && fgets(line, CFG_LINE_MAX + 1, fp)) {
        removeTrailingWhitespace(line);
        char *s = advanceWhitespace(line);
        if (!*s)
            continue;
        // The last bracket closes the name, so "[a]b]" names the section "a]b", and text after
        // that bracket is ignored. A line with '[' but no ']' is handled as a key line.
        char *close = s[0] == '[' ? strrchr(s, ']') : NULL;
        if (close) {
            *close = 0;
            // Cuts the name to CFG_SECTION_MAX characters; for a shorter name this only rewrites
            // its terminating zero.
            s[1 + strnlen(s + 1, CFG_SECTION_MAX)] = 0;
            // CFG_setKey flags each entry it adds, so the flags are cleared when a section ends;
            // the last section has no successor and is cleared after the loop.
            if (cur)
                CFG_clearChangedFlag(cur);
            // A section that appears twice continues the first one, and its repeated keys take the
            // later value.
            cur = CFG_getSection(file, s + 1);
            ok = cur != NULL;
            continue;
        }
        // Split at the first '=', so a value may contain more of them: "a = b=c" gives key "a" and
        // value " b=c", with the space after the sign kept.
        char *eq = strchr(s, '=');
        // A key before any section, or a line without '=', has nowhere to go and fails the whole
        // read.
        if (!cur || !eq) {
            ok = 0;
            break;
        }
        *eq = 0;
        removeTrailingWhitespace(s);
        CFG_setKey(cur, s, eq + 1);
    }
    fclose(fp);
    free(line);
    if (!ok) {
        CFG_freeFile(file);
        return NULL;
    }
    if (cur)
        CFG_clearChangedFlag(cur);
    return file;
}

// Callback for fileSave; user is the CfgFile. Blocks and entries go out in array order, so a file
// read and saved again keeps its order, though blank lines and spacing are normalised. A nonzero
// result means that the stream has recorded no error.
static int cfgWriter(FILE *fp, void *user)
{
    const CfgFile *file = (const CfgFile *)user;
    for (int i = 0; i < file->count; i++) {
        const CfgBlock *b = file->blocks[i];
        fprintf(fp, "[%s]\n", b->name ? b->name : "(nil)");
        for (int j = 0; j < b->count; j++)
            fprintf(fp, "%s=%s\n", b->entries[j].key ? b->entries[j].key : "(nil)",
                    b->entries[j].value ? b->entries[j].value : "(nil)");
        fputs("\n", fp);
    }
    return !ferror(fp);
}

int CFG_writeToDisk(const CfgFile *file, const char *path)
{
    if (!cfg_file_ok(file))
        CFG_BAD(0);
    // The cast drops const only to pass through the callback's void pointer; cfgWriter restores it
    // and changes nothing. A null path gives 0.
    return path ? fileSave(path, FILE_MODE_KEEP_UMASK, cfgWriter, (void *)file) : 0;
}
