/*
 * Routes each page call by name. The six long commands in a static table are handed, with a fresh
 * binder, to spawn_command_task on the shared runtime. The short commands are answered at once on
 * the calling thread. Any other name returns false and leaves the call untouched.
 */
#include "commands/dispatcher.hpp"

#include "catalogue/download_job.hpp"
#include "catalogue/download_names.hpp"
#include "catalogue/version_catalogue.hpp"
#include "commands/command_tasks.hpp"
#include "commands/default_image.hpp"
#include "core/cancel.hpp"
#include "core/json_text.hpp"
#include "core/records.hpp"
#include "disks/flash_targets.hpp"
#include "flashing/flash_job.hpp"
#include "platform/process_args.hpp"
#include "wifi/wifi_scan.hpp"

#include <array>
#include <string_view>

namespace pelmor {

namespace {

// One long command: its task's description and the job it runs.
struct LongCommand {
    TaskSpec task;
    // A function pointer, so that each dispatch builds its own JobBinder rather than sharing one.
    JobBinder (*binder)();
};

// The six long commands: each runs its job as a task of the shared runtime.
const std::vector<LongCommand>& long_commands() {
    // A function-local static: the table is built once, on the first dispatch.
    static const std::vector<LongCommand> commands = {
        {{"list_flash_targets", std::nullopt, std::nullopt, "Target scan task failed"},
         [] {
             return bind_plain_job<std::vector<FlashTarget>>(
                 collect_flash_targets,
                 [](const std::vector<FlashTarget>& targets) { return write_json(targets); });
         }},
        {{"list_wifi_networks", std::nullopt, std::nullopt, "Wi-Fi scan task failed"},
         [] {
             return bind_plain_job<WifiScanResult>(
                 [] { return scan_wifi_networks(); },
                 [](const WifiScanResult& result) { return write_json(result); });
         }},
        // Only a flash that the one-flash-at-a-time rule admits clears the flag: a refused start
        // leaves the cancel of the flash that runs alone.
        {{"start_flash", "request", CancelFlag::Flash, "Flashing task failed",
          TaskSpec::AdminText::Yes, TaskSpec::ClearedBy::Job},
         [] {
             return bind_request_job<StartFlashRequest, StartFlashResult>(
                 decode_start_flash_request, run_flash,
                 [](const StartFlashResult& result) { return write_json(result); });
         }},
        {{"list_pelmor_versions", std::nullopt, std::nullopt, "Version scan task failed"},
         [] {
             return bind_plain_job<std::vector<RemoteVersion>>(
                 [] { return fetch_versions(); },
                 [](const std::vector<RemoteVersion>& versions) { return write_json(versions); });
         }},
        {{"list_cached_pelmor_versions", "requests", std::nullopt, "Cached versions task failed"},
         [] {
             // The context is dropped because listing cached versions takes no events or cancel
             // token.
             return bind_request_job<std::vector<DownloadVersionRequest>, CachedPelmorVersions>(
                 decode_download_version_requests,
                 [](std::vector<DownloadVersionRequest> requests, JobContext)
                     -> Result<CachedPelmorVersions> { return list_cached_versions(requests); },
                 [](const CachedPelmorVersions& cached) { return write_json(cached); });
         }},
        {{"download_pelmor_version", "request", CancelFlag::Download, "Download task failed"},
         [] {
             return bind_request_job<DownloadVersionRequest, DownloadVersionResult>(
                 decode_download_version_request,
                 [](DownloadVersionRequest request, JobContext context) {
                     return download_version(std::move(request), std::move(context));
                 },
                 [](const DownloadVersionResult& result) { return write_json(result); });
         }},
    };
    return commands;
}

void answer_null(CommandCall& call) {
    call.resolver.resolve("null");
}

} // namespace

bool arguments_request_reset(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--reset")
            return true;
    }
    return false;
}

bool should_reset_preferences() {
    return arguments_request_reset(process_arguments());
}

void shutdown_task_runtime() {
    // The check avoids creating the shared runtime only to shut it down.
    if (TaskRuntime::shared_started())
        TaskRuntime::shared().shutdown();
}

bool dispatch_command(CommandCall& call) {
    const std::string_view name = call.name;
    for (const auto& command : long_commands()) {
        if (name == command.task.command) {
            // From here the call has been moved into the task, and the task alone answers it.
            spawn_command_task(TaskRuntime::shared(), std::move(call), command.task,
                               command.binder());
            return true;
        }
    }
    // Only the flag is set. The running job notices it through its token, while this call is
    // answered null at once.
    if (name == "cancel_download") {
        set_cancel_flag(CancelFlag::Download);
        answer_null(call);
    } else if (name == "cancel_flash") {
        set_cancel_flag(CancelFlag::Flash);
        answer_null(call);
    } else if (name == "should_reset_preferences") {
        // The answer is JSON text, so the booleans are written as the literals true and false.
        call.resolver.resolve(should_reset_preferences() ? "true" : "false");
    } else if (name == "is_flash_elevated") {
        call.resolver.resolve("true");
    } else if (name == "relaunch_as_admin") {
        answer_null(call);
    } else if (name == "find_default_pelmor_image_path") {
        const std::optional<std::string> path = find_default_pelmor_image_path();
        // json_text makes the path a JSON string, and finding nothing answers JSON null.
        call.resolver.resolve(path ? json_text(*path) : "null");
    } else {
        // The call has not been touched, so the shell can still answer it.
        return false;
    }
    return true;
}

} // namespace pelmor
