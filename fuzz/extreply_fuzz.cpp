// The parsers of the small extensions' replies and of QueryPictFormats: the first byte
// chooses the parser, the rest is the reply as the local server would send it (its length
// word may say anything). Nothing may be read past the bytes given.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "extensions/render.h"
#include "extensions/smallext.h"
#include "fuzz/amplify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ampBegin("extreply_fuzz");
    ampPeer(size);
    std::vector<uint8_t> rep(data + 1, data + size);  // exactly the reply, for ASan
    const uint8_t *p = rep.empty() ? NULL : rep.data();
    size_t n = rep.size();
    MonitorRect m[XINERAMA_MAX_MONITORS];
    VidModeRec s;
    memset(&s, 0, sizeof s);
    s.major = data[0] >> 4;
    KbdRec k;
    MseRec mouse;
    memset(&mouse, 0, sizeof mouse);
    switch (data[0] % 10) {
    case 0: xineramaParseScreens(p, n, m, XINERAMA_MAX_MONITORS); break;
    case 1: xineramaParseOld(p, n, m, XINERAMA_MAX_MONITORS); break;
    case 2: xf86miscParseKbd(p, n, &k); break;
    case 3: xf86miscParseMouse(p, n, &mouse); free(mouse.devname); break;
    case 4: vidmodeParseRamp(&s, p, n); break;
    case 5: vidmodeParseDotClocks(&s, p, n); break;
    case 6: vidmodeParseMonitor(&s, p, n); break;
    case 7: vidmodeParseAllModeLines(&s, p, n); break;
    case 8: vidmodeParseModeLine(&s, p, n); vidmodeParseGamma(&s, p, n); break;
    case 9: renderLoadFormats(p, n); renderReset(); break;
    }
    vidmodeFree(&s);
    ampEnd();
    return 0;
}
