// Small helpers over WindowRec shared by clip validation, exposures, backing
// store and mapping. Internal to the display core's window modules.
#ifndef TVMXC_DIX_WINUTIL_H
#define TVMXC_DIX_WINUTIL_H

#include "dix/display.h"
#include "dix/sessionconfig.h"
#include "dix/validate.h"
#include "dix/window.h"

namespace winutil {

inline bool viewable(const WindowRec *w) { return winFlag(w, WF_VIEWABLE) != 0; }
inline bool mapped(const WindowRec *w) { return winFlag(w, WF_MAPPED) != 0; }
inline bool realized(const WindowRec *w) { return winFlag(w, WF_REALIZED) != 0; }
inline bool glWindow(const WindowRec *w) { return winFlag(w, WF_GL_WINDOW) != 0; }
inline bool hasBorder(const WindowRec *w) { return w->borderWidth || (w->optional && w->optional->clipShape); }
inline bool parentRelativeBorder(const WindowRec *w) {
    return hasBorder(w) && !winFlag(w, WF_BORDER_IS_PIXEL) &&
           winFlag(w, WF_BACKGROUND_STATE) == BackgroundParentRelative;
}
// A real mark (not NULL and not the unmap marker).
inline ValidateRec *mark(const WindowRec *w) {
    return w->valdata && w->valdata != UnmapValData ? w->valdata : nullptr;
}
inline RegionRec *exposeClip(WindowRec *w) { return &w->priv->exposeClipList; }
inline RegionRec *exposeBorder(WindowRec *w) { return &w->priv->exposeBorderClip; }
inline bool reduceWinExposure() { return XDESKSETget()->ReduceWinExposure != 0; }
inline ScreenRec *screenOf(const WindowRec *w) { return w->drawable.pScreen; }
// Pre-order successor of x within the subtree of top (NULL at the end).
inline WindowRec *nextInSubtree(WindowRec *x, WindowRec *top) {
    if (x->firstChild) return x->firstChild;
    while (x != top && !x->nextSib) x = x->parent;
    return x == top ? nullptr : x->nextSib;
}
// Pre-order successor that skips x's children.
inline WindowRec *skipSubtree(WindowRec *x, WindowRec *top) {
    while (x != top && !x->nextSib) x = x->parent;
    return x == top ? nullptr : x->nextSib;
}
// The window's outer box, right and bottom edges clamped to 32767.
inline BoxRec outerBox(const WindowRec *w) {
    int bw = w->borderWidth;
    auto clamp = [](int v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); };
    return {clamp(w->drawable.x - bw), clamp(w->drawable.y - bw), clamp(w->drawable.x + w->drawable.width + bw),
            clamp(w->drawable.y + w->drawable.height + bw)};
}
inline uint32_t eventMasks(const WindowRec *w) {
    return w->eventMask | (w->optional ? w->optional->otherEventMasks : 0);
}

}  // namespace winutil

#endif
