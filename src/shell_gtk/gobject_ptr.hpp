#pragma once
#include <glib-object.h>

#include <memory>

namespace qm::gtk {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p)
            g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const {
        if (e)
            g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// G_CALLBACK for lambdas: a function, so commas inside the lambda's body are fine.
template <class R, class... A>
GCallback as_callback(R (*fn)(A...)) {
    return reinterpret_cast<GCallback>(fn);
}

}  // namespace qm::gtk
