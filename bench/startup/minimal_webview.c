/* The baseline for the start-up benchmark: a bare WebKitGTK window of the launcher's size whose
 * page sends one script message; it prints when that message arrived. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void on_message(WebKitUserContentManager *m, JSCValue *v, gpointer data) {
    static int done = 0;
    (void)m; (void)v; (void)data;
    /* The static counter lets only the first message through; later ones return before the clock
       is read. */
    if (done++) return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* Seconds are widened before multiplying, so 12 s and 5 ns print as 12000000005. */
    fprintf(stderr, "qm-trace first-command %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager *ucm = webkit_user_content_manager_new();
    /* The name "ipc" must match both the signal detail below and the page's messageHandlers.ipc,
       or no message arrives. */
    webkit_user_content_manager_register_script_message_handler(ucm, "ipc");
    g_signal_connect(ucm, "script-message-received::ipc", G_CALLBACK(on_message), NULL);
    GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
    /* The request is a minimum size for the view; the window grows to fit it. */
    gtk_widget_set_size_request(view, 1550, 800);
    gtk_container_add(GTK_CONTAINER(win), view);
    /* Only closing the window ends the main loop; the message leaves the process running. */
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
        "<!doctype html><html><body><div id=root>Minimal</div>"
        "<script>window.webkit.messageHandlers.ipc.postMessage('ready')</script></body></html>", "about:blank");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
