/*
 * Runs the diskutil tool and turns its results into Result values. run_collecting starts one run
 * and maps a nonzero exit to CommandFailed, carrying the command line and the trimmed standard
 * error. run_diskutil, diskutil_info and diskutil_list are built on it. The last two pass the
 * collected standard output to the property-list decoders, and decoded maps the decoders' error
 * text to ParseOutput. command_failure_detail stands apart and formats any ProcessOutput for a
 * message.
 */
#include "disks/diskutil.hpp"

#include "core/text.hpp"

#include <vector>

namespace pelmor {

namespace {

std::string trimmed_text(std::string_view bytes) {
    return std::string(trim_unicode_whitespace(utf8_lossy(bytes)));
}

// Used only in error messages. Arguments are joined with single spaces and no quoting, so
// {"unmountDisk", "force", "/dev/disk4"} gives "diskutil unmountDisk force /dev/disk4".
std::string command_text(std::span<const std::string> arguments) {
    std::string text = "diskutil";
    for (const auto& argument : arguments) {
        text += ' ';
        text += argument;
    }
    return text;
}

// One run of the tool; its standard output when it exited with status 0.
Result<std::string> run_collecting(std::span<const std::string> arguments) {
    SpawnOptions options;
    options.program = "diskutil";
    options.arguments.assign(arguments.begin(), arguments.end());
    // A failure to start or collect the process returns here through TRY, before any exit status
    // is looked at.
    ProcessOutput output = TRY(run_process(options));
    if (!output.success())
        return std::unexpected(CommandError::command_failed(command_text(arguments),
                                                            trimmed_text(output.stderr_bytes)));
    return std::move(output.stdout_bytes);
}

template <class Record>
Result<Record> decoded(std::expected<Record, std::string> record) {
    // The decoder's text becomes the ParseOutput detail unchanged, and a decoded record is moved
    // through.
    if (!record)
        return std::unexpected(CommandError::parse_output(std::move(record.error())));
    return std::move(*record);
}

} // namespace

std::string dev_node_path(std::string_view identifier) {
    return "/dev/" + std::string(identifier);
}

Result<void> run_diskutil(std::span<const std::string> arguments) {
    TRY(run_collecting(arguments));
    return {};
}

Result<DiskutilInfo> diskutil_info(std::span<const std::string, 3> arguments) {
    const std::string output = TRY(run_collecting(arguments));
    return decoded(decode_diskutil_info(output));
}

Result<DiskutilList> diskutil_list(std::span<const std::string, 3> arguments) {
    const std::string output = TRY(run_collecting(arguments));
    return decoded(decode_diskutil_list(output));
}

Result<void> unmount_disk(std::string_view identifier) {
    const std::vector<std::string> arguments = {"unmountDisk", "force", dev_node_path(identifier)};
    return run_diskutil(arguments);
}

std::string command_failure_detail(const ProcessOutput& output) {
    const std::string error = trimmed_text(output.stderr_bytes);
    const std::string out = trimmed_text(output.stdout_bytes);
    // For standard error "Resource busy" and standard output "Unmount failed" this gives "Resource
    // busy; Unmount failed", while with empty standard error it gives "Unmount failed".
    if (!error.empty() && !out.empty())
        return error + "; " + out;
    if (!error.empty())
        return error;
    if (!out.empty())
        return out;
    return "command failed without details";
}

} // namespace pelmor
