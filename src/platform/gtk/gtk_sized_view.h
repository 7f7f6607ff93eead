#pragma once

#include <webkit2/webkit2.h>

namespace nuvari {

// A WebKit view that asks for exactly its size request. A plain view's natural size is its page's
// content size, which is never smaller than the view itself, so a window that takes its child's
// natural size (one that is not resizable) could grow with the page but never shrink back.
// Takes the same construct properties as WebKitWebView; owned by the caller (floating).
WebKitWebView* new_sized_web_view(WebKitWebContext* context, WebKitUserContentManager* content);

}  // namespace nuvari
