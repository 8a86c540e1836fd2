#include "app/run.hpp"

#include "app/app_config.hpp"
#include "commands/dispatcher.hpp"
#include "core/try.hpp"
#include "disks/disk_arrivals.hpp"
#include "shell/dialog_plugin.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/opener_plugin.hpp"
#include "shell/shell_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <string>

namespace pelmor {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// At most 15 characters, the system's limit for a thread name.
constexpr const char* kContextThreadName = "gen-app-context";

struct ContextThread {
    const AssetTable* assets;
    std::optional<AppContext> context;
};

void* context_thread_main(void* data) {
    auto* thread = static_cast<ContextThread*>(data);
    pthread_setname_np(pthread_self(), kContextThreadName);
    AppContext context;
    context_thread_entry(*thread->assets, context);
    thread->context = std::move(context);
    return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_context_on_thread(const AssetTable& assets) {
    ContextThread thread{&assets, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t handle{};
    if (error == 0)
        error = pthread_create(&handle, &attributes, context_thread_main, &thread);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        program_fault(std::string("unable to create thread with 8MiB stack: ") +
                      std::strerror(error));
    if (pthread_join(handle, nullptr) != 0 || !thread.context) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::exit(101);
    }
    return std::move(*thread.context);
}

} // namespace

void run() {
    AppBuilder builder = AppBuilder::default_builder();
    builder.plugin(make_dialog_plugin());
    builder.plugin(make_opener_plugin());
    builder.invoke_handler([](CommandCall& call) { return dispatch_command(call); });

    AppContext context = build_context_on_thread(embedded_asset_table());

    auto app = std::move(builder).build(std::move(context));
    if (!app)
        program_fault("error while running the application: " + app.error());
    const int status = (*app)->run();
    // Tasks still queued are answered before the process goes; then the session that follows disk
    // arrivals ends, and its thread with it.
    shutdown_task_runtime();
    stop_disk_arrivals();
    std::exit(status);
}

} // namespace pelmor
