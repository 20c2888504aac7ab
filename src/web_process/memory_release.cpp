// Loaded by the web engine into each web process of the launcher (from the folder that the launcher
// names, beside itself). Once the first page of the process has loaded, the process gives the memory
// it frees back to the system: blocks of 128 KiB and more are mapped on their own and unmapped when
// freed (the C library would otherwise raise that bound as the page frees large blocks, and keep
// them in its heap), and what lies free inside the heap is released every few seconds. Until then
// the C library's own tuning stands: the page starts faster when it reuses its large blocks.
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include "shell_gtk/gobject_ptr.hpp"

namespace {

using qm::gtk::as_callback;

// The C library's own starting bounds for mapping a block alone and for trimming the heap's top.
constexpr int LargeBlockBytes = 128 * 1024;
constexpr guint ReleaseIntervalSeconds = 5;

bool releasing = false;

gboolean release_free_memory(gpointer) {
    malloc_trim(0);
    return G_SOURCE_CONTINUE;
}

void on_document_loaded(WebKitWebPage*, gpointer) {
    if (releasing)
        return;
    releasing = true;
    mallopt(M_MMAP_THRESHOLD, LargeBlockBytes);
    mallopt(M_TRIM_THRESHOLD, LargeBlockBytes);
    g_timeout_add_seconds(ReleaseIntervalSeconds, release_free_memory, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "document-loaded", as_callback(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", as_callback(on_page_created), nullptr);
}
