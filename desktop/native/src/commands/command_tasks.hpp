#pragma once

#include "commands/task_runtime.hpp"
#include "core/cancel.hpp"
#include "core/command_call.hpp"
#include "core/command_error.hpp"
#include "core/job_context.hpp"

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelmor {

// What the task of one long command needs besides its job.
struct TaskSpec {
    std::string_view command;
    // The key of the call's argument object that holds the request; none for commands without one.
    std::optional<std::string_view> argument_key;
    // The cancel flag whose token the job gets. The task clears it before the job starts, unless
    // the job clears it itself (`CancelToken::clear`) once it is admitted to run.
    std::optional<CancelFlag> cancel_flag;
    // The answer when the runtime drops the job before it ran: "<failure_prefix>: task N was
    // cancelled".
    std::string_view failure_prefix;
    // Whether an operating-system error 740 is answered with the administrator text.
    enum class AdminText { No, Yes } admin_text = AdminText::No;
    // Who clears `cancel_flag`.
    enum class ClearedBy { Task, Job } cleared_by = ClearedBy::Task;
};

// A job bound to its decoded request and event sink, giving its result as JSON text.
using BoundJob = std::function<Result<std::string>()>;
// Decodes the call's argument (null for commands without one) into a job, or gives the decoder's
// message.
using JobBinder = std::function<std::expected<BoundJob, std::string>(const nlohmann::json& argument,
                                                                     JobContext context)>;

// Binds a job that takes a decoded request and its context: `job(request, context)`.
template <class Request, class Output, class Decode, class Job, class Write>
JobBinder bind_request_job(Decode decode, Job job, Write write) {
    return [decode, job, write](const nlohmann::json& argument,
                                JobContext context) -> std::expected<BoundJob, std::string> {
        std::expected<Request, std::string> request = decode(argument);
        if (!request)
            return std::unexpected(std::move(request).error());
        return BoundJob([job, write, request = std::move(*request),
                         context = std::move(context)]() mutable -> Result<std::string> {
            Result<Output> output = job(std::move(request), std::move(context));
            if (!output)
                return std::unexpected(std::move(output).error());
            return write(*output);
        });
    };
}

// Binds a job that takes nothing.
template <class Output, class Job, class Write>
JobBinder bind_plain_job(Job job, Write write) {
    return [job, write](const nlohmann::json&, JobContext) -> std::expected<BoundJob, std::string> {
        return BoundJob([job, write]() -> Result<std::string> {
            Result<Output> output = job();
            if (!output)
                return std::unexpected(std::move(output).error());
            return write(*output);
        });
    };
}

// The display text of an error, as a failed command answers it.
std::string command_error_text(const CommandError& error);

// The answer of a failed job of `task`'s command: the display text, or the administrator text
// for operating-system error 740 where the command asks for it.
std::string job_failure_text(const TaskSpec& task, const CommandError& error);

// Starts the task of one long command on `runtime`: fetches and decodes the argument, clears the
// cancel flag (unless the job does), runs the job on the blocking pool and answers the call once.
void spawn_command_task(TaskRuntime& runtime, CommandCall call, const TaskSpec& task,
                        JobBinder bind);

inline constexpr std::string_view kWindowsAdminText =
    "Flashing requires administrator privileges on Windows. Please close Pelmor-Zodizer and run "
    "it as Administrator.";

} // namespace pelmor
