/*
 * Builds a GTK menu bar whose items run capture-less actions against one shared MenuContext.
 * build_default_menu creates that context, ties its lifetime to the bar, attaches one accelerator
 * group to the window and fills each submenu through add_submenu and add_item. Each item stores
 * its own action pointer, and the signal data carries the context, so a single trampoline serves
 * every item. Edit commands go to the web view's editing commands, not to GTK widgets.
 */
#include "shell/app_menu.hpp"

#include <functional>

namespace pelmor {

namespace {

// Everything an action may use. There is one per bar. window and view are plain pointers: the
// context takes no reference to them.
struct MenuContext {
    GtkWindow* window;
    WebKitWebView* view;
    std::string application_name;
    std::string version;
};

using Action = void (*)(MenuContext&);

// Appends a labelled item. An accelerator string in gtk_accelerator_parse form, such as
// "<Primary>q", becomes a visible shortcut in the shared group. A null accelerator means the item
// has no shortcut.
GtkWidget* add_item(GtkWidget* menu, GtkAccelGroup* accelerators, MenuContext* context,
                    const std::string& label, const char* accelerator, Action action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    if (accelerator) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(accelerator, &key, &modifiers);
        gtk_widget_add_accelerator(item, "activate", accelerators, key, modifiers,
                                   GTK_ACCEL_VISIBLE);
    }
    // The action is stored on the item under "pelmor-menu-action" because the signal's one data
    // slot already carries the context. The capture-less lambdas at the call sites convert to the
    // Action function pointer that this needs.
    g_object_set_data(G_OBJECT(item), "pelmor-menu-action", reinterpret_cast<gpointer>(action));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                         auto run = reinterpret_cast<Action>(
                             g_object_get_data(G_OBJECT(self), "pelmor-menu-action"));
                         run(*static_cast<MenuContext*>(data));
                     }),
                     context);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void add_separator(GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// Creates a top-level entry with an empty submenu that shares the accelerator group, and returns
// the submenu for add_item to fill.
GtkWidget* add_submenu(GtkWidget* bar, const std::string& label, GtkAccelGroup* accelerators) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    return menu;
}

// Runs a WebKit editing command, such as cut or paste, on the view's page.
void edit(MenuContext& context, const char* command) {
    webkit_web_view_execute_editing_command(context.view, command);
}

} // namespace

GtkWidget* build_default_menu(GtkWindow* window, WebKitWebView* view,
                              const std::string& application_name, const std::string& version) {
    auto* context = new MenuContext{window, view, application_name, version};
    GtkWidget* bar = gtk_menu_bar_new();
    // The context lives as long as the bar: the destroy notify deletes it when the bar drops its
    // data.
    g_object_set_data_full(G_OBJECT(bar), "pelmor-menu-context", context,
                           [](gpointer data) { delete static_cast<MenuContext*>(data); });
    // The window takes its own reference to the group, so dropping the creation reference leaves
    // the window holding it.
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accelerators);
    g_object_unref(accelerators);

    GtkWidget* app = add_submenu(bar, application_name, accelerators);
    // The About dialog is modal over the window and destroys itself on any response, including a
    // close.
    add_item(app, accelerators, context, "About " + application_name, nullptr, [](MenuContext& c) {
        GtkWidget* about = gtk_about_dialog_new();
        gtk_window_set_transient_for(GTK_WINDOW(about), c.window);
        gtk_window_set_modal(GTK_WINDOW(about), TRUE);
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), c.application_name.c_str());
        gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), c.version.c_str());
        g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(about);
    });
    add_separator(app);
    add_item(app, accelerators, context, "Hide " + application_name, "<Primary>h",
             [](MenuContext& c) { gtk_window_iconify(c.window); });
    add_separator(app);
    // Quit destroys the window outright, so no delete-event handler can refuse it. The Close
    // Window items use gtk_window_close instead, which does emit delete-event.
    add_item(app, accelerators, context, "Quit " + application_name, "<Primary>q",
             [](MenuContext& c) { gtk_widget_destroy(GTK_WIDGET(c.window)); });

    GtkWidget* file = add_submenu(bar, "File", accelerators);
    add_item(file, accelerators, context, "Close Window", "<Primary>w",
             [](MenuContext& c) { gtk_window_close(c.window); });

    GtkWidget* edit_menu = add_submenu(bar, "Edit", accelerators);
    add_item(edit_menu, accelerators, context, "Undo", "<Primary>z",
             [](MenuContext& c) { edit(c, WEBKIT_EDITING_COMMAND_UNDO); });
    add_item(edit_menu, accelerators, context, "Redo", "<Primary><Shift>z",
             [](MenuContext& c) { edit(c, WEBKIT_EDITING_COMMAND_REDO); });
    add_separator(edit_menu);
    add_item(edit_menu, accelerators, context, "Cut", "<Primary>x",
             [](MenuContext& c) { edit(c, WEBKIT_EDITING_COMMAND_CUT); });
    add_item(edit_menu, accelerators, context, "Copy", "<Primary>c",
             [](MenuContext& c) { edit(c, WEBKIT_EDITING_COMMAND_COPY); });
    add_item(edit_menu, accelerators, context, "Paste", "<Primary>v",
             [](MenuContext& c) { edit(c, WEBKIT_EDITING_COMMAND_PASTE); });
    add_item(edit_menu, accelerators, context, "Select All", "<Primary>a",
             [](MenuContext& c) { edit(c, WEBKIT_EDITING_COMMAND_SELECT_ALL); });

    GtkWidget* view_menu = add_submenu(bar, "View", accelerators);
    // Despite its label, this item toggles. A window that is already full screen is restored. A
    // window without a GdkWindow, or one not in full screen, is sent to full screen.
    add_item(view_menu, accelerators, context, "Enter Full Screen", "F11", [](MenuContext& c) {
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(c.window));
        if (surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(c.window);
        else
            gtk_window_fullscreen(c.window);
    });

    GtkWidget* window_menu = add_submenu(bar, "Window", accelerators);
    add_item(window_menu, accelerators, context, "Minimize", "<Primary>m",
             [](MenuContext& c) { gtk_window_iconify(c.window); });
    // Toggles between maximized and the window's previous size.
    add_item(window_menu, accelerators, context, "Zoom", nullptr, [](MenuContext& c) {
        if (gtk_window_is_maximized(c.window))
            gtk_window_unmaximize(c.window);
        else
            gtk_window_maximize(c.window);
    });
    add_separator(window_menu);
    add_item(window_menu, accelerators, context, "Close Window", nullptr,
             [](MenuContext& c) { gtk_window_close(c.window); });

    // Help stays an empty submenu.
    add_submenu(bar, "Help", accelerators);
    // The bar is returned unpacked; the caller places it in the window.
    return bar;
}

} // namespace pelmor
