// Test helpers shared by the display tests that drive the LeanX display handlers: frames
// built by the simulated proxy (tests/peer/run.py frames), fed to the dispatch table, and
// connections to a harness server with its cookie.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "dix/leanx/dispatch.h"
#include "foundation/pack.h"
#include "link/xio.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace lxpeer {

// "$NAME" -> a number, longest names first in the table.
inline std::string ids(std::string s, const std::vector<std::pair<std::string, uint32_t>> &names)
{
    for (auto &n : names)
        for (size_t at; (at = s.find(n.first)) != std::string::npos;)
            s.replace(at, n.first.size(), std::to_string(n.second));
    return s;
}

// Each group (a JSON list of requests) -> its frames, one after another.
inline std::vector<std::vector<uint8_t>> frames(const std::vector<std::string> &groups)
{
    harness::TempDir dir;
    std::string path = dir.file("r.json"), all = "[";
    for (size_t i = 0; i < groups.size(); i++)
        all += (i ? "," : "") + groups[i];
    harness::write_file(path, all + "]");
    std::string out;
    std::vector<std::vector<uint8_t>> result;
    if (harness::run_command(harness::peer_run({"frames", "--script", path}), &out) != 0)
        return result;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::vector<uint8_t> b;
        for (size_t i = at; i + 1 < nl; i += 2)
            b.push_back(uint8_t(strtol(out.substr(i, 2).c_str(), nullptr, 16)));
        result.push_back(b);
    }
    return result;
}

// Runs each frame's handler as the dispatch would; the results in order.
inline std::vector<int> feed(const std::vector<uint8_t> &b)
{
    std::vector<int> results;
    for (size_t at = 0; at + 1 < b.size();) {
        size_t head = b[at + 1] == 255 ? 6 : 2;
        size_t len = b[at + 1] == 255 ? getCARD32(&b[at + 2]) : b[at + 1];
        const LxSlot *s = lxDispatchSlot(b[at]);
        if (!s || !s->handler || at + head + len > b.size()) {
            results.push_back(-1);
            break;
        }
        std::vector<uint8_t> payload(b.begin() + long(at + head), b.begin() + long(at + head + len));
        results.push_back(int(len) < s->minimum ? LX_BAD_LENGTH : s->handler(payload.data(), int(len)));
        at += head + len;
    }
    return results;
}

inline std::string cookie(const harness::XServer &s)
{
    std::string c;
    for (size_t i = 0; i + 1 < s.cookie_hex().size(); i += 2)
        c += char(strtol(s.cookie_hex().substr(i, 2).c_str(), nullptr, 16));
    return c;
}

inline XioRec *openXio(const harness::XServer &s)
{
    std::string c = cookie(s);
    XioAuth auth = {"MIT-MAGIC-COOKIE-1", 18, (const unsigned char *)c.data(), int(c.size())};
    return xioOpen("hostx", s.display_name().c_str(), &auth);
}

inline xcb_connection_t *connect(const harness::XServer &s)
{
    std::string c = cookie(s);
    xcb_auth_info_t auth;
    auth.namelen = 18;
    auth.name = const_cast<char *>("MIT-MAGIC-COOKIE-1");
    auth.datalen = int(c.size());
    auth.data = &c[0];
    return xcb_connect_to_display_with_auth_info(s.display_name().c_str(), &auth, nullptr);
}

}  // namespace lxpeer
