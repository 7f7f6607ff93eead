#pragma once

#include <filesystem>

#include <webkit2/webkit2.h>

namespace nuvari {

// The panel's page is small, static and served from memory, and the panel stays hidden most of the
// day: the webview is set up for that, to keep the idle agent's WebKit processes small.

// The web context: website data (the page's local storage) under `data_directory`, whatever
// WebKit caches under `cache_directory`, no memory or disk cache of resources (the document-viewer
// model), and web and network processes that give memory back under pressure early. Owned by the
// caller.
WebKitWebContext* make_lean_web_context(const std::filesystem::path& data_directory,
                                        const std::filesystem::path& cache_directory);

// A view's settings: no hardware acceleration (its GPU buffers cost the web process most of its
// idle memory), no back-forward page cache, and none of the media, WebGL or WebAudio stacks.
void apply_lean_view_settings(WebKitSettings* settings);

}  // namespace nuvari
