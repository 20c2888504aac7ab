// Loaded by the web engine into each web process of the launcher (from the folder that the launcher
// names, beside itself). Once the first page of the process has loaded, the process gives the memory
// it frees back to the system: blocks of 128 KiB and more are mapped on their own and unmapped when
// freed (the C library would otherwise raise that bound as the page frees large blocks, and keep
// them in its heap), and what lies free inside the heap is released every few seconds. Until then
// the C library's own tuning stands: the page starts faster when it reuses its large blocks.
//
// The script engine, left to itself, lets an install's thousands of progress events pile up as
// garbage in its own heap and sweeps what it collects a little at a time, so the process would still
// hold tens of megabytes after an install. Whenever the process has grown by a few megabytes since
// the last collection, it collects and sweeps the page's script heap at once. The engine offers that
// only as an exported function outside its public headers; where it lacks it, the step is skipped.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "shell_gtk/gobject_ptr.hpp"

namespace {

using qm::gtk::as_callback;

// The C library's own starting bounds for mapping a block alone and for trimming the heap's top.
constexpr int LargeBlockBytes = 128 * 1024;
constexpr guint CheckIntervalSeconds = 1;
constexpr guint TrimEveryChecks = 5;
// Growth of the process since the last collection that is worth a collection.
constexpr long CollectAfterGrowthBytes = 4L * 1024 * 1024;

using CollectNow = void (*)(JSContextRef);

struct Release {
    WebKitWebPage* page = nullptr;  // weak: cleared when the page goes
    CollectNow collect_now = nullptr;
    long resident_after_collection = 0;
    guint checks = 0;
};

bool releasing = false;

long resident_bytes() {
    FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm)
        return 0;
    char text[128] = {};
    const bool read = std::fgets(text, sizeof text, statm) != nullptr;
    std::fclose(statm);
    // "total resident shared ...", counted in pages.
    const std::string_view fields{text};
    const std::size_t space = fields.find(' ');
    long pages_resident = 0;
    if (!read || space == std::string_view::npos ||
        std::from_chars(fields.data() + space + 1, fields.data() + fields.size(), pages_resident).ec != std::errc{})
        return 0;
    return pages_resident * sysconf(_SC_PAGESIZE);
}

gboolean release_free_memory(gpointer data) {
    auto* r = static_cast<Release*>(data);
    bool trim = ++r->checks % TrimEveryChecks == 0;
    if (r->collect_now && r->page) {
        long const resident = resident_bytes();
        if (resident > r->resident_after_collection + CollectAfterGrowthBytes) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            JSGlobalContextRef context =
                webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(r->page));
            G_GNUC_END_IGNORE_DEPRECATIONS
            if (context) {
                r->collect_now(context);
                malloc_trim(0);
                trim = false;
                r->resident_after_collection = resident_bytes();
            }
        } else if (resident < r->resident_after_collection) {
            r->resident_after_collection = resident;
        }
    }
    if (trim)
        malloc_trim(0);
    return G_SOURCE_CONTINUE;
}

void on_document_loaded(WebKitWebPage* page, gpointer) {
    if (releasing)
        return;
    releasing = true;
    mallopt(M_MMAP_THRESHOLD, LargeBlockBytes);
    mallopt(M_TRIM_THRESHOLD, LargeBlockBytes);
    auto* r = new Release;  // lives as long as the process
    r->page = page;
    g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&r->page));
    r->collect_now = reinterpret_cast<CollectNow>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    r->resident_after_collection = resident_bytes();
    g_timeout_add_seconds(CheckIntervalSeconds, release_free_memory, r);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "document-loaded", as_callback(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", as_callback(on_page_created), nullptr);
}
