/*
 * Runs one long command from the page call to its single answer. spawn_command_task moves the call
 * into shared state and queues a non-blocking task on the runtime. That task reads the argument,
 * binds the job through the JobBinder, clears the cancel flag when the task owns it, and hands the
 * job to the blocking pool. Each outcome ends in one resolve or reject on the shared resolver: a
 * bad argument, a binder error, the job's result, a runtime drop or a refused thread. Failure
 * texts pass through job_failure_text.
 */
#include "commands/command_tasks.hpp"

#include "core/json_decode.hpp"

#include <memory>

namespace pelmor {

namespace {

// Dereferences argument_key. fetch_argument calls it only after checking for a key, and
// bind_plain_job, used by the keyless tasks, never returns an error.
std::string framed_argument_error(const TaskSpec& task, std::string_view reason) {
    return invalid_args_message(*task.argument_key, task.command, reason);
}

// For example, prefix "Download task failed" and number 7 give "Download task failed: task 7 was
// cancelled".
std::string dropped_text(const TaskSpec& task, std::uint64_t number) {
    return std::string(task.failure_prefix) + ": task " + std::to_string(number) + " was cancelled";
}

// The start of a task: the argument's value, or the framed message when it is missing or
// cannot be read as JSON.
std::expected<nlohmann::json, std::string> fetch_argument(const TaskSpec& task,
                                                          const CommandPayload& payload) {
    // A keyless task gets a JSON null, which bind_plain_job ignores.
    if (!task.argument_key)
        return nlohmann::json();
    const std::string key(*task.argument_key);
    const std::string command(task.command);
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
        return std::unexpected(
            framed_argument_error(task, "command " + command + " expected a value for key " + key +
                                            " but the IPC call used a bytes payload"));
    }
    const auto& arguments = std::get<nlohmann::json>(payload);
    // A missing key and a non-object payload, such as an array, both get the missing-key message.
    if (!arguments.is_object() || !arguments.contains(key)) {
        return std::unexpected(
            framed_argument_error(task, missing_required_key_message(command, key)));
    }
    return arguments.at(key);
}

} // namespace

std::string command_error_text(const CommandError& error) {
    return error.display_text();
}

std::string job_failure_text(const TaskSpec& task, const CommandError& error) {
    if (task.admin_text == TaskSpec::AdminText::Yes) {
        // Only a tool failure whose detail text carries the code counts here. io_error() is read
        // only after the kind has been checked as Io.
        const bool tool_740 = error.kind() == CommandError::Kind::CommandFailed &&
                              error.detail().find("(os error 740)") != std::string::npos;
        const bool io_740 =
            error.kind() == CommandError::Kind::Io && error.io_error()->os_code() == 740;
        if (tool_740 || io_740)
            return std::string(kWindowsAdminText);
    }
    return command_error_text(error);
}

void spawn_command_task(TaskRuntime& runtime, CommandCall call, const TaskSpec& task,
                        JobBinder bind) {
    // The call's resolver is shared by the task, its job and the drop handlers; exactly one of
    // them answers.
    auto state = std::make_shared<CommandCall>(std::move(call));
    // Serves as the drop handler for both the task and its job. The pending check keeps it from
    // answering a call a second time, which the resolver's VERIFY forbids.
    auto on_drop = [state, task](std::uint64_t number) {
        if (state->resolver.pending())
            state->resolver.reject(dropped_text(task, number));
    };
    auto spawned = runtime.spawn(
        [&runtime, state, task, bind = std::move(bind), on_drop] {
            auto argument = fetch_argument(task, state->payload);
            if (!argument) {
                state->resolver.reject(std::move(argument).error());
                return;
            }
            // Without a flag, the job gets a token that is never canceled.
            const CancelToken cancel =
                task.cancel_flag ? CancelToken::of(*task.cancel_flag) : CancelToken();
            auto job = bind(*argument, JobContext{state->events, cancel});
            if (!job) {
                state->resolver.reject(framed_argument_error(task, job.error()));
                return;
            }
            // Clearing happens after a successful bind and before the job is queued. A stale
            // cancel is wiped, but a failed decode leaves a running job's cancel untouched.
            if (task.cancel_flag && task.cleared_by == TaskSpec::ClearedBy::Task)
                clear_cancel_flag(*task.cancel_flag);
            auto started = runtime.spawn_blocking(
                [state, task, job = std::move(*job)] {
                    Result<std::string> answer = job();
                    if (answer)
                        state->resolver.resolve(std::move(*answer));
                    else
                        state->resolver.reject(job_failure_text(task, answer.error()));
                },
                on_drop);
            // No thread for the job: answered like a job's own I/O error.
            if (!started)
                state->resolver.reject(job_failure_text(task, std::move(started).error()));
        },
        on_drop);
    // A refused spawn runs neither the task nor on_drop, so the resolver is still pending here.
    if (!spawned)
        state->resolver.reject(job_failure_text(task, std::move(spawned).error()));
}

} // namespace pelmor
