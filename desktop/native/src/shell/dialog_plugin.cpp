/*
 * Implements the "dialog" plugin: each command reads its texts from the call's arguments, builds a
 * modal GTK dialog over the host window and passes it to show_dialog. The callback given to
 * show_dialog answers the call's resolver once the user responds, so the answer comes later from
 * the GTK main loop, not when handle returns. The page's own alert and confirm boxes take the same
 * message_dialog and show_dialog path through WebKit's script-dialog signal. initialize must run
 * before any command or signal, because every path reads the host pointer it stores.
 */
#include "shell/dialog_plugin.hpp"

#include "core/json_text.hpp"
#include "shell/plugin_args.hpp"
#include "shell/shell_host.hpp"

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>

namespace pelmor {

namespace {

// Maps the optional "kind" to a GTK message type. An absent or unknown kind, such as "question",
// falls back to the caller's default: info for message, question for ask and confirm.
GtkMessageType message_type(const std::optional<std::string>& kind, GtkMessageType fallback) {
    if (!kind)
        return fallback;
    if (*kind == "warning")
        return GTK_MESSAGE_WARNING;
    if (*kind == "error")
        return GTK_MESSAGE_ERROR;
    if (*kind == "info")
        return GTK_MESSAGE_INFO;
    return fallback;
}

// Runs `done` once with the dialog's response, then destroys the dialog. A dialog destroyed
// without a response (its window went away) answers GTK_RESPONSE_DELETE_EVENT.
void show_dialog(GtkWidget* dialog, std::function<void(GtkDialog*, int)> done) {
    struct State {
        std::function<void(GtkDialog*, int)> done;
    };
    // The state is heap-allocated and shared by both handlers. It is freed by the destroy
    // connection's notifier when that connection goes away with the dialog.
    auto* state = new State{std::move(done)};
    g_signal_connect_data(dialog, "response",
                          G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                              auto* state = static_cast<State*>(data);
                              // Swapping the callback for an empty one makes it run at most once.
                              // The response handler destroys the dialog, which then emits
                              // destroy, and that second handler finds nothing left to call.
                              if (auto done = std::exchange(state->done, {}))
                                  done(self, response);
                              gtk_widget_destroy(GTK_WIDGET(self));
                          }),
                          state, nullptr, GConnectFlags(0));
    // Covers a dialog destroyed without any response, for example through DESTROY_WITH_PARENT when
    // its window closes, so the call is still answered.
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget* self, gpointer data) {
            auto* state = static_cast<State*>(data);
            if (auto done = std::exchange(state->done, {}))
                done(GTK_DIALOG(self), GTK_RESPONSE_DELETE_EVENT);
        }),
        state, [](gpointer data, GClosure*) { delete static_cast<State*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, const std::string& title,
                          const std::string& message) {
    // GTK_BUTTONS_NONE leaves the buttons to the caller. Passing the text through "%s" keeps
    // percent signs in page text from being read as format directives.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    return dialog;
}

class DialogPlugin final : public ShellPlugin {
public:
    std::string_view name() const override { return "dialog"; }

    std::expected<void, std::string> initialize(ShellHost& host) override {
        m_host = &host;
        return {};
    }

    // on_script_dialog reads the stored host pointer, so initialize must have run before the web
    // view raises this signal.
    void on_window_created(ShellHost& host) override {
        // The page's alert and confirm boxes become native dialogs. Handled here rather than by
        // replacing the page's functions, so that confirm still returns the user's answer.
        g_signal_connect(host.web_view(), "script-dialog", G_CALLBACK(on_script_dialog), this);
    }

    // Returns false only for an unknown operation, so the router answers "not available". A known
    // operation returns true even when its arguments fail to read and it returns early.
    bool handle(CommandCall& call) override {
        if (call.name == "message")
            message(call);
        else if (call.name == "ask")
            question(call, "Yes", "No");
        else if (call.name == "confirm")
            question(call, "Ok", "Cancel");
        else if (call.name == "open")
            choose_file(call, GTK_FILE_CHOOSER_ACTION_OPEN);
        else if (call.name == "save")
            choose_file(call, GTK_FILE_CHOOSER_ACTION_SAVE);
        else
            return false;
        return true;
    }

private:
    std::string default_title() const { return m_host->window_config().title; }

    struct DialogTexts {
        std::string message;
        std::string title;
        std::optional<std::string> kind;
    };

    // The message is required; title and kind are optional. Any failure gives nullopt, and the
    // caller then returns without showing a dialog. A missing title falls back to the window's
    // configured title.
    std::optional<DialogTexts> read_texts(PluginArgs& args) {
        if (!args.valid())
            return std::nullopt;
        const auto message = args.required_string("message");
        if (!message)
            return std::nullopt;
        std::optional<std::string> title;
        std::optional<std::string> kind;
        if (!args.optional_string("title", title) || !args.optional_string("kind", kind))
            return std::nullopt;
        return DialogTexts{*message, title.value_or(default_title()), kind};
    }

    void message(CommandCall& call) {
        PluginArgs args(call);
        const auto texts = read_texts(args);
        if (!texts)
            return;
        std::optional<std::string> ok_label;
        if (!args.optional_string("okLabel", ok_label))
            return;
        GtkWidget* dialog =
            message_dialog(m_host->window(), message_type(texts->kind, GTK_MESSAGE_INFO),
                           texts->title, texts->message);
        // The single button answers OK, but message resolves with null on every response,
        // including a closed window.
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.value_or("Ok").c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        // Holding the resolver through a shared pointer keeps the lambda copyable, as
        // std::function requires, whatever CommandResolver's own copy rules are.
        show_dialog(dialog, [resolver = std::make_shared<CommandResolver>(std::move(
                                 call.resolver))](GtkDialog*, int) { resolver->resolve("null"); });
    }

    void question(CommandCall& call, const char* ok_default, const char* cancel_default) {
        PluginArgs args(call);
        const auto texts = read_texts(args);
        if (!texts)
            return;
        std::optional<std::string> ok_label;
        std::optional<std::string> cancel_label;
        if (!args.optional_string("okLabel", ok_label) ||
            !args.optional_string("cancelLabel", cancel_label))
            return;
        GtkWidget* dialog =
            message_dialog(m_host->window(), message_type(texts->kind, GTK_MESSAGE_QUESTION),
                           texts->title, texts->message);
        // Cancel is added before Ok, so Ok comes last and is the default: Return answers true. Any
        // other response, including a destroyed dialog, answers false.
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.value_or(cancel_default).c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.value_or(ok_default).c_str(),
                              GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        show_dialog(dialog, [resolver = std::make_shared<CommandResolver>(
                                 std::move(call.resolver))](GtkDialog*, int response) {
            resolver->resolve(response == GTK_RESPONSE_OK ? "true" : "false");
        });
    }

    void choose_file(CommandCall& call, GtkFileChooserAction action) {
        PluginArgs args(call);
        if (!args.valid())
            return;
        // The page sends its settings under "options"; a call may also give them directly.
        const nlohmann::json& nested = args.value("options");
        // When "options" is not an object, the whole payload is read as the options. Example:
        // {"options": {"multiple": true}} and {"multiple": true} give the same dialog.
        const nlohmann::json options =
            nested.is_object() ? nested : std::get<nlohmann::json>(call.payload);
        auto text_option = [&](const char* key) -> std::optional<std::string> {
            const auto found = options.find(key);
            if (found == options.end() || !found->is_string())
                return std::nullopt;
            return found->get<std::string>();
        };
        auto bool_option = [&](const char* key) {
            const auto found = options.find(key);
            return found != options.end() && found->is_boolean() && found->get<bool>();
        };
        // Directory and multiple apply only to open; a save call with either set still saves one
        // file.
        const bool directory = action == GTK_FILE_CHOOSER_ACTION_OPEN && bool_option("directory");
        const bool multiple = action == GTK_FILE_CHOOSER_ACTION_OPEN && bool_option("multiple");
        if (directory)
            action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;

        // Example defaults: open with directory set gives "Select Folder", plain open gives "Open
        // File", and save gives "Save File".
        const std::string title = text_option("title").value_or(
            action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Save File"
                                                   : (directory ? "Select Folder" : "Open File"));
        const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(title.c_str(), m_host->window(), action, "_Cancel",
                                        GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // Local-only keeps every choice a local file, so gtk_file_chooser_get_filenames has a path
        // to return for each.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

        // An existing directory becomes the starting folder. Otherwise, for save, the parent
        // folder (if it exists) and the file name are preset: "/tmp/out.txt" opens in /tmp with
        // "out.txt" filled in. For open, the path is selected as a file.
        if (const auto default_path = text_option("defaultPath")) {
            if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(chooser, default_path->c_str());
            } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
                gchar* folder = g_path_get_dirname(default_path->c_str());
                gchar* base = g_path_get_basename(default_path->c_str());
                if (g_file_test(folder, G_FILE_TEST_IS_DIR))
                    gtk_file_chooser_set_current_folder(chooser, folder);
                gtk_file_chooser_set_current_name(chooser, base);
                g_free(folder);
                g_free(base);
            } else {
                gtk_file_chooser_set_filename(chooser, default_path->c_str());
            }
        }

        const auto filters = options.find("filters");
        if (filters != options.end() && filters->is_array()) {
            for (const auto& filter : *filters) {
                if (!filter.is_object())
                    continue;
                // Each object in "filters" becomes one filter, even with no name or extensions;
                // entries that are not objects, and extensions that are not strings, are skipped.
                GtkFileFilter* file_filter = gtk_file_filter_new();
                const auto name = filter.find("name");
                if (name != filter.end() && name->is_string())
                    gtk_file_filter_set_name(file_filter, name->get<std::string>().c_str());
                const auto extensions = filter.find("extensions");
                if (extensions != filter.end() && extensions->is_array()) {
                    for (const auto& extension : *extensions) {
                        if (extension.is_string())
                            gtk_file_filter_add_pattern(
                                file_filter, extension_glob(extension.get<std::string>()).c_str());
                    }
                }
                // The chooser sinks the new filter's floating reference, so no unref follows here.
                gtk_file_chooser_add_filter(chooser, file_filter);
            }
        }

        show_dialog(dialog, [resolver = std::make_shared<CommandResolver>(std::move(call.resolver)),
                             multiple](GtkDialog* self, int response) {
            // Cancel, closing the window and destruction without a response all resolve with null.
            if (response != GTK_RESPONSE_ACCEPT) {
                resolver->resolve("null");
                return;
            }
            // Each returned name is copied into the array and then freed, and the list itself is
            // freed after the loop.
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
            nlohmann::json paths = nlohmann::json::array();
            for (GSList* item = files; item; item = item->next) {
                paths.push_back(static_cast<const char*>(item->data));
                g_free(item->data);
            }
            g_slist_free(files);
            // With multiple set, the answer is an array of paths; otherwise it is the first path
            // as a string. Example: one chosen file "/a/b" answers "/a/b", or ["/a/b"] when
            // multiple.
            if (paths.empty())
                resolver->resolve("null");
            else
                resolver->resolve(json_text(multiple ? paths : paths.front()));
        });
    }

    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script_dialog,
                                     gpointer data) {
        auto* self = static_cast<DialogPlugin*>(data);
        const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script_dialog);
        // Returning FALSE leaves prompt and other dialog types to WebKit's default handling; TRUE
        // below tells WebKit this dialog is handled here.
        if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
            return FALSE;
        const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
        GtkWidget* dialog = message_dialog(
            self->m_host->window(), confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
            self->default_title(), webkit_script_dialog_get_message(script_dialog));
        if (confirm)
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Ok", GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        // The script dialog is referenced because it is answered after this handler returns. The
        // callback sets the answer, closes the dialog to return it to the page, then drops the
        // reference.
        webkit_script_dialog_ref(script_dialog);
        show_dialog(dialog, [script_dialog, confirm](GtkDialog*, int response) {
            if (confirm)
                webkit_script_dialog_confirm_set_confirmed(script_dialog,
                                                           response == GTK_RESPONSE_OK);
            webkit_script_dialog_close(script_dialog);
            webkit_script_dialog_unref(script_dialog);
        });
        return TRUE;
    }

    ShellHost* m_host = nullptr;
};

} // namespace

// gtk_file_filter_add_pattern matches case-sensitively, so each letter becomes a bracket holding
// both cases; "*" alone passes through to match every file. Example: "Tar.gz" gives
// "*.[tT][aA][rR].[gG][zZ]".
std::string extension_glob(std::string_view extension) {
    if (extension == "*")
        return "*";
    std::string glob = "*.";
    for (const char c : extension) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte)) {
            glob += '[';
            glob += static_cast<char>(std::tolower(byte));
            glob += static_cast<char>(std::toupper(byte));
            glob += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // Glob characters in a name are matched as themselves.
            glob += '[';
            // Example: "a?b" gives "*.[aA][?][bB]".
            glob += c;
            glob += ']';
        } else {
            // Digits, dots and any byte isalpha rejects are copied unchanged.
            glob += c;
        }
    }
    return glob;
}

std::unique_ptr<ShellPlugin> make_dialog_plugin() {
    return std::make_unique<DialogPlugin>();
}

} // namespace pelmor
