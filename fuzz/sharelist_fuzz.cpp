// Share-list text comes from the server (a user file) or from a local file: any bytes read
// by both readers give names no longer than the text and a View Only or Participate flag;
// the text written back from what was read reads again as the same users; the server text's
// unread lines are no longer than the text.
#include "editors/sharelist.h"
#include "fuzz/amplify.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

struct Read {
    size_t limit;
    std::vector<std::string> names;
    std::vector<int> permissions;
};

void collect(void *ctx, const char *name, size_t length, int permission)
{
    Read *r = (Read *)ctx;
    if (length == 0 || length > r->limit || (permission != SHARE_VIEW && permission != SHARE_PARTICIPATE))
        abort();
    r->names.emplace_back(name, length);
    r->permissions.push_back(permission);
}

void roundTrip(void (*reader)(const char *, size_t, ShareReadFn, void *), const uint8_t *data, size_t size)
{
    Read first{size, {}, {}};
    reader((const char *)data, size, collect, &first);
    std::vector<ShareListRow> rows;
    for (size_t i = 0; i < first.names.size(); i++)
        rows.push_back({first.names[i].c_str(), first.permissions[i]});
    size_t length = 0;
    char *text = shareListText(rows.data(), (int)rows.size(), &length);
    if (!text)
        return;
    Read again{length, {}, {}};
    reader(text, length, collect, &again);
    free(text);
    if (again.names != first.names || again.permissions != first.permissions)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ampBegin("sharelist_fuzz");
    ampPeer(size);
    roundTrip(shareReadServerText, data, size);
    roundTrip(shareReadImportText, data, size);
    // the server lines no user was read from, kept for the save: never more than the text
    size_t unread = 0;
    char *rest = shareServerTextUnread((const char *)data, size, &unread);
    if (rest && unread > size + 1)
        abort();
    free(rest);
    ampEnd();
    return 0;
}
