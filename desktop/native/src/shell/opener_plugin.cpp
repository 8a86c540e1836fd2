#include "shell/opener_plugin.hpp"

#include "shell/plugin_args.hpp"
#include "shell/shell_host.hpp"

#include <gio/gio.h>

namespace pelmor {

namespace {

// A primary-button click that no other handler cancelled, made without Meta and Alt, on a link
// to an http, https, mailto or tel address that targets a new window or is clicked with Ctrl or
// Shift: the click is cancelled and the address opened with the system's default application.
// Registered on the window in the bubbling phase, so the page's own handlers run first.
constexpr std::string_view k_opener_script = R"JS((() => {
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!link) return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch (error) {
      return;
    }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    event.preventDefault();
    window.__shell.invoke("plugin:opener|open_url", { url: url.href }).catch((error) => console.error(error));
  });
})();
)JS";

class OpenerPlugin final : public ShellPlugin {
public:
    std::string_view name() const override { return "opener"; }

    std::string page_script() const override { return std::string(k_opener_script); }

    std::expected<void, std::string> initialize(ShellHost& host) override {
        m_host = &host;
        return {};
    }

    bool handle(CommandCall& call) override {
        if (call.name != "open_url")
            return false;
        PluginArgs args(call);
        if (!args.valid())
            return true;
        const auto url = args.required_string("url");
        if (!url)
            return true;
        std::optional<std::string> with;
        if (!args.optional_string("with", with))
            return true;
        if (with) {
            call.resolver.reject("opening a URL with a chosen program is not supported");
            return true;
        }
        if (!m_host->context().permissions.opener_scope.allows(*url)) {
            call.resolver.reject("Not allowed to open url " + *url);
            return true;
        }
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "no application could open it";
            g_clear_error(&error);
            call.resolver.reject("Failed to open url " + *url + ": " + text);
            return true;
        }
        call.resolver.resolve("null");
        return true;
    }

private:
    ShellHost* m_host = nullptr;
};

} // namespace

std::unique_ptr<ShellPlugin> make_opener_plugin() {
    return std::make_unique<OpenerPlugin>();
}

} // namespace pelmor
