// ctest-labels: tsan
#include "call_recorder.hpp"
#include "commands/command_tasks.hpp"
#include "commands/dispatcher.hpp"
#include "platform/thread.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <thread>

namespace pelmor {
namespace {

using test_support::CallRecorder;
using test_support::failure;
using test_support::success;

// The three task shapes. start_flash reads a request argument, uses the flash cancel flag and adds
// the administrator text. The download reads a request and has its own flag. The target scan takes
// no argument and no flag. The last string is the prefix of the answer when a task is dropped.
const TaskSpec kStartFlash{"start_flash", "request", CancelFlag::Flash, "Flashing task failed",
                           TaskSpec::AdminText::Yes};
const TaskSpec kDownload{"download_pelmor_version", "request", CancelFlag::Download,
                         "Download task failed"};
const TaskSpec kTargets{"list_flash_targets", std::nullopt, std::nullopt,
                        "Target scan task failed"};

struct PathRequest {
    std::string path;
};

// A decoder of the same shape as the real ones: an object with a string "path".
std::expected<PathRequest, std::string> decode_path_request(const nlohmann::json& value) {
    if (!value.is_object())
        return std::unexpected("invalid type: not an object");
    if (!value.contains("path"))
        return std::unexpected("missing field `path`");
    return PathRequest{value["path"].get<std::string>()};
}

std::string write_text(const std::string& text) {
    // The job's result is written as a JSON string, so a path a with outcome ok answers the quoted
    // text "a:ok".
    return nlohmann::json(text).dump();
}

// A job that reports what it saw and then gives `outcome`.
JobBinder observing_job(std::promise<bool>* flag_seen, Result<std::string> outcome,
                        std::thread::id* job_thread = nullptr) {
    return bind_request_job<PathRequest, std::string>(
        decode_path_request,
        [=](PathRequest request, JobContext context) -> Result<std::string> {
            // Reports the flag as the job sees it on entry, which lets a test show that the task
            // cleared the flag before the job started.
            if (flag_seen)
                flag_seen->set_value(context.cancel.is_canceled());
            // The caller reads this id only after the recorder's answer has come back, once the
            // job has finished writing it.
            if (job_thread)
                *job_thread = std::this_thread::get_id();
            // Each run emits one progress event. The recorder lists it as the event name and
            // payload joined by a space.
            context.events->emit("flash-progress", "{}");
            // An error outcome is returned unchanged, so the task answers with that error's
            // display text.
            if (!outcome)
                return outcome;
            return request.path + ":" + *outcome;
        },
        write_text);
}

TEST(CommandTasks, ArgumentErrorsAnswerAtOnceAndLeaveTheFlagSet) {
    struct Case {
        CommandPayload payload;
        std::string answer;
    };
    // Every payload without the exact lower-case key request gets the same missing-key answer,
    // whether it is an empty object, an array or a key in other case. A bytes payload gets its own
    // text. A request that is present but cannot be decoded passes the decoder's message through
    // after the prefix.
    const Case cases[] = {
        {nlohmann::json::object(),
         "invalid args `request` for command `start_flash`: command start_flash missing required "
         "key request"},
        {nlohmann::json::array({1, 2}),
         "invalid args `request` for command `start_flash`: command start_flash missing required "
         "key request"},
        {nlohmann::json{{"Request", {{"path", "x"}}}},
         "invalid args `request` for command `start_flash`: command start_flash missing required "
         "key request"},
        {std::vector<std::uint8_t>{1, 2, 3},
         "invalid args `request` for command `start_flash`: command start_flash expected a value "
         "for key request but the IPC call used a bytes payload"},
        {nlohmann::json{{"request", nlohmann::json::object()}},
         "invalid args `request` for command `start_flash`: missing field `path`"},
    };
    TaskRuntime runtime;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The flag is set before each case. Checking it after the answer shows that an argument
        // error is reported before the task would clear the flag, and that the job is never
        // reached.
        set_cancel_flag(CancelFlag::Flash);
        bool ran = false;
        auto binder = bind_request_job<PathRequest, std::string>(
            decode_path_request,
            [&ran](PathRequest, JobContext) -> Result<std::string> {
                ran = true;
                return std::string();
            },
            write_text);
        CallRecorder recorder;
        spawn_command_task(runtime, recorder.call("start_flash", c.payload), kStartFlash, binder);
        EXPECT_EQ(recorder.wait(), failure(c.answer));
        EXPECT_TRUE(is_flash_canceled());
        EXPECT_FALSE(ran);
    }
    // The flag is global to the process, so it is cleared here to keep later tests from seeing it.
    clear_cancel_flag(CancelFlag::Flash);
}

TEST(CommandTasks, ClearsTheFlagBeforeTheJobAndRunsItOffTheCallingThread) {
    TaskRuntime runtime;
    set_cancel_flag(CancelFlag::Flash);
    std::promise<bool> flag_seen;
    std::thread::id job_thread;
    CallRecorder recorder;
    // Keys beside request are ignored, and only request is decoded.
    spawn_command_task(
        runtime,
        recorder.call("start_flash", nlohmann::json{{"request", {{"path", "a"}}}, {"other", 1}}),
        kStartFlash, observing_job(&flag_seen, std::string("ok"), &job_thread));
    EXPECT_EQ(recorder.wait(), success("\"a:ok\""));
    // False, because the flag set above was cleared before the job began.
    EXPECT_FALSE(flag_seen.get_future().get());
    // The job ran on a runtime thread, not on the thread that called spawn_command_task.
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"flash-progress {}"});
}

TEST(CommandTasks, CancelAfterTheJobStartedIsSeenByIt) {
    // A cancel that comes once the task has cleared the flag stays set for the running job.
    TaskRuntime runtime;
    set_cancel_flag(CancelFlag::Flash);
    std::promise<void> started;
    std::promise<void> canceled;
    auto canceled_future = canceled.get_future().share();
    auto binder = bind_request_job<PathRequest, std::string>(
        decode_path_request,
        [&started, canceled_future](PathRequest, JobContext context) -> Result<std::string> {
            // at_start must be false because the task clears the flag first. If it were true, the
            // job would answer not canceled and the expectation would fail.
            const bool at_start = context.cancel.is_canceled();
            started.set_value();
            // The job blocks until the cancel command has been dispatched, so its second look at
            // the flag comes after the flag has been set again.
            canceled_future.wait();
            if (at_start || !context.cancel.is_canceled())
                return std::string("not canceled");
            return std::unexpected(CommandError::flash_canceled());
        },
        write_text);
    CallRecorder recorder;
    spawn_command_task(runtime,
                       recorder.call("start_flash", nlohmann::json{{"request", {{"path", "a"}}}}),
                       kStartFlash, binder);
    started.get_future().wait();
    CallRecorder cancel_recorder;
    auto cancel = cancel_recorder.call("cancel_flash");
    // cancel_flash goes through the ordinary dispatcher, which must report that it handled the
    // command.
    ASSERT_TRUE(dispatch_command(cancel));
    canceled.set_value();
    EXPECT_EQ(recorder.wait(), failure("Flashing canceled by user."));
    clear_cancel_flag(CancelFlag::Flash);
}

TEST(CommandTasks, JobErrorsAnswerTheirDisplayTextWithTheAdministratorTextForFlashesOnly) {
    const std::string admin =
        "Flashing requires administrator privileges on Windows. Please close Pelmor-Zodizer and "
        "run it as Administrator.";
    // The size check pins the administrator text byte for byte, so a change in its wording shows
    // up here.
    EXPECT_EQ(admin.size(), 111u);
    const auto tool_740 = CommandError::command_failed("tool", "Access denied (os error 740)");
    // The marker is matched by case: with OS in capitals, the error keeps its plain display text.
    const auto tool_other = CommandError::command_failed("tool", "Access denied (OS error 740)");
    struct Case {
        const TaskSpec* task;
        CommandError error;
        std::string answer;
    };
    // Command failures whose text holds the lower-case "(os error 740)" marker answer with the
    // administrator text for start_flash. So do I/O errors built from OS number 740. The download
    // answers the same errors with their display text. An I/O error whose message only contains
    // the marker, OS number 2 and the capitalised marker all keep their display text, even for
    // start_flash.
    const Case cases[] = {
        {&kStartFlash, tool_740, admin},
        {&kDownload, tool_740, "Failed to run `tool`: Access denied (os error 740)"},
        {&kStartFlash, tool_other, "Failed to run `tool`: Access denied (OS error 740)"},
        {&kStartFlash, IoError::from_os(740), admin},
        {&kDownload, IoError::from_os(740), IoError::from_os(740).text().insert(0, "I/O error: ")},
        {&kStartFlash, IoError::from_os(2),
         std::string("I/O error: ") + IoError::from_os(2).text()},
        {&kStartFlash, IoError::with_message(IoErrorKind::Other, "(os error 740)"),
         "I/O error: (os error 740)"},
        {&kStartFlash, CommandError::flash_canceled(), "Flashing canceled by user."},
        {&kDownload, CommandError::download_canceled(), "Download canceled by user."},
    };
    TaskRuntime runtime;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        CallRecorder recorder;
        spawn_command_task(runtime,
                           recorder.call(std::string(c.task->command),
                                         nlohmann::json{{"request", {{"path", "p"}}}}),
                           *c.task, observing_job(nullptr, std::unexpected(c.error)));
        EXPECT_EQ(recorder.wait(), failure(c.answer));
    }
}

TEST(CommandTasks, CommandsWithoutArgumentIgnoreWhatTheyAreSent) {
    TaskRuntime runtime;
    // An empty object, a null request, a bare number and bytes all give the same answer. A task
    // whose spec names no argument never reads the payload.
    for (CommandPayload payload :
         {CommandPayload(nlohmann::json::object()),
          CommandPayload(nlohmann::json{{"request", nullptr}}), CommandPayload(nlohmann::json(5)),
          CommandPayload(std::vector<std::uint8_t>{9})}) {
        CallRecorder recorder;
        auto binder = bind_plain_job<std::vector<int>>(
            []() -> Result<std::vector<int>> {
                return std::vector<int>{1, 2};
            },
            [](const std::vector<int>& v) { return nlohmann::json(v).dump(); });
        spawn_command_task(runtime, recorder.call("list_flash_targets", payload), kTargets, binder);
        EXPECT_EQ(recorder.wait(), success("[1,2]"));
    }
}

TEST(CommandTasks, JobsRunSideBySide) {
    // The first job waits for the second: this finishes only when the pool runs both at once.
    TaskRuntime runtime;
    // Each job arrives at the latch and waits for the other, so neither returns until both run at
    // once on separate workers. With a single worker this test would hang.
    std::latch both_running(2);
    auto waiting_job = [&both_running]() -> Result<std::string> {
        both_running.arrive_and_wait();
        return std::string("done");
    };
    CallRecorder first, second;
    for (CallRecorder* recorder : {&first, &second}) {
        spawn_command_task(runtime, recorder->call("list_flash_targets"), kTargets,
                           bind_plain_job<std::string>(waiting_job, write_text));
    }
    EXPECT_EQ(first.wait(), success("\"done\""));
    EXPECT_EQ(second.wait(), success("\"done\""));
}

// A thread the system refuses, for the task or for its job, is answered as the job's own I/O error
// would be; the runtime goes on once threads can be had again.
TEST(CommandTasks, RefusedThreadsAnswerTheSystemsError) {
    const std::string refused_text = "I/O error: Resource temporarily unavailable (os error 11)";
    // Each thread name is refused in turn: the task's own thread, then the thread that runs its
    // job.
    for (const std::string thread : {"pelmor-task", "pelmor-job"}) {
        SCOPED_TRACE(thread);
        // Held in an optional so that reset can lift the refusal partway through the case while
        // the same runtime lives on.
        std::optional<RefuseThreadStarts> refused(std::in_place, thread);
        TaskRuntime runtime;
        bool ran = false;
        auto binder = bind_request_job<PathRequest, std::string>(
            decode_path_request,
            [&ran](PathRequest request, JobContext) -> Result<std::string> {
                ran = true;
                return request.path;
            },
            write_text);
        CallRecorder recorder;
        spawn_command_task(
            runtime, recorder.call("start_flash", nlohmann::json{{"request", {{"path", "a"}}}}),
            kStartFlash, binder);
        // Whichever of the two threads was refused, the answer is the same I/O error text and the
        // job never runs.
        EXPECT_EQ(recorder.wait(), failure(refused_text));
        EXPECT_FALSE(ran);

        // With the refusal lifted, the same runtime and binder must serve a new call normally.
        // This shows the earlier refusal left no lasting state behind.
        refused.reset();
        CallRecorder again;
        spawn_command_task(runtime,
                           again.call("start_flash", nlohmann::json{{"request", {{"path", "b"}}}}),
                           kStartFlash, binder);
        EXPECT_EQ(again.wait(), success("\"b\""));
        EXPECT_TRUE(ran);
    }
}

TEST(CommandTasks, TasksDroppedAtShutdownAnswerTheirCommandsText) {
    TaskRuntime runtime;
    // The task is spawned only after shutdown. It is answered with the spec's failure text and its
    // task number, 1 here because it is the first task spawned on this runtime.
    runtime.shutdown();
    bool ran = false;
    CallRecorder recorder;
    set_cancel_flag(CancelFlag::Flash);
    spawn_command_task(runtime, recorder.call("start_flash", nlohmann::json{{"request", {}}}),
                       kStartFlash,
                       bind_plain_job<std::string>(
                           [&ran]() -> Result<std::string> {
                               ran = true;
                               return std::string();
                           },
                           write_text));
    const auto answer = recorder.wait();
    EXPECT_EQ(answer.outcome, CommandResolver::Outcome::Failure);
    EXPECT_EQ(answer.text, "Flashing task failed: task 1 was cancelled");
    EXPECT_FALSE(ran);
    // The flag set before the spawn stays set, because a dropped task never reaches the step that
    // clears it.
    EXPECT_TRUE(is_flash_canceled());
    clear_cancel_flag(CancelFlag::Flash);
}

TEST(CommandTasks, ShutdownWaitsForWhatJobsLeftRunning) {
    // A background thread that a job left behind (a download's flush after a cancel) has ended
    // when shutdown returns. It ends only once a task dropped by the shutdown lets it, which the
    // shutdown does before it waits; the one worker is kept busy so that the task stays queued.
    TaskRuntime runtime(1);
    std::promise<void> let_go;
    std::atomic<bool> ended{false};
    // This thread belongs to no task and ends only after let_go is set. Shutdown is expected to
    // wait for it.
    ASSERT_TRUE(
        start_background_thread("pelmor-flush", [&ended, done = let_go.get_future().share()] {
            done.wait();
            ended = true;
        }).has_value());
    std::latch busy(1);
    std::promise<void> free_worker;
    // spawn takes the work and a callback that receives the task number. The callback is called
    // only if the task is dropped, so an empty one is enough for a task that runs.
    ASSERT_TRUE(runtime
                    .spawn(
                        [&busy, done = free_worker.get_future().share()] {
                            busy.count_down();
                            done.wait();
                        },
                        [](std::uint64_t) {})
                    .has_value());
    busy.wait();
    // This task's drop callback releases the background thread. Shutdown must drop queued tasks
    // before it waits, or the wait would never end.
    ASSERT_TRUE(runtime.spawn([] {}, [&let_go](std::uint64_t) { let_go.set_value(); }).has_value());
    runtime.shutdown();
    EXPECT_TRUE(ended);
    // Shutdown has returned while the first task is still blocked. The worker is released only
    // now, so shutdown could not have waited for it.
    free_worker.set_value();
}

} // namespace
} // namespace pelmor
