#include "catalogue/download_decision.hpp"

namespace pelmor {

namespace {

// What settled that a finished file is to be proved.
enum class EndBasis {
    Whole,    // the server stated the image's length, and the file has it
    RangeEnd, // a 206 reached the end of its range, but named no total
    Repeated, // two bodies framed by the close ended at the same byte
};

DownloadDecision act(DownloadAction action, DownloadReason reason = DownloadReason::None) {
    return DownloadDecision{.action = action, .reason = reason};
}

// An interrupted attempt; the third in a row ends the run.
DownloadDecision interrupted(const DownloadFacts& facts) {
    if (facts.interruptions + 1 >= MAX_RESUME_FAILURES)
        return act(DownloadAction::FailKeeping, DownloadReason::Interrupted);
    return act(DownloadAction::Retry, DownloadReason::Interrupted);
}

// The server's image is shorter than the partial file, which therefore is not its front. A run
// starts over once, and never behind bytes it fetched itself from byte 0: then the server has
// answered with two images (mirrors that differ), and starting over would not end.
DownloadDecision start_over(const DownloadFacts& facts) {
    if (facts.front_known || facts.start_overs >= MAX_START_OVERS)
        return act(DownloadAction::FailKeeping, DownloadReason::ImageChanged);
    return act(DownloadAction::StartOver);
}

// Prove the finished file, or act on what its proof found.
DownloadDecision settle(const DownloadFacts& facts, EndBasis basis, bool replacement) {
    DownloadDecision decision = act(DownloadAction::Prove);
    if (facts.proof) {
        switch (*facts.proof) {
        case ProofFinding::Proven:
            decision = act(DownloadAction::Name);
            break;
        case ProofFinding::Unproven:
            return act(DownloadAction::FailKeeping, DownloadReason::ProofFailed);
        case ProofFinding::CutShort:
            // Without a total, the range's end may not be the image's: ask for what follows.
            if (basis == EndBasis::RangeEnd)
                return interrupted(facts);
            return act(DownloadAction::FailKeeping, DownloadReason::ImageIncomplete);
        case ProofFinding::NotTheImage:
            // A refused replacement says nothing of the partial file; bytes that only ended twice
            // at a close may be a connection that breaks there.
            if (replacement || basis == EndBasis::Repeated)
                return act(DownloadAction::FailKeeping, DownloadReason::ProofFailed);
            return act(DownloadAction::FailEmptying, DownloadReason::ProofFailed);
        }
    }
    decision.replacement = replacement;
    return decision;
}

} // namespace

DownloadDecision decide_download(const DownloadFacts& facts) {
    if (!facts.answer) {
        if (facts.body && facts.body->end == BodyEnd::Failed)
            return act(DownloadAction::FailKeeping, DownloadReason::TransferFailed);
        return interrupted(facts);
    }
    const AnswerFacts& answer = *facts.answer;
    const std::uint64_t held = facts.partial_length;

    // A 416 to a range from the partial file's length says that the file reaches at least the
    // image's end; its length tells how far.
    if (answer.status == 416 && held > 0) {
        if (!answer.image_length)
            return answer.length_asked ? act(DownloadAction::FailKeeping, DownloadReason::Status)
                                       : act(DownloadAction::AskLength);
        if (*answer.image_length == held)
            return settle(facts, EndBasis::Whole, false);
        if (*answer.image_length < held)
            return start_over(facts);
        return act(DownloadAction::FailKeeping, DownloadReason::Status);
    }
    if (answer.status < 200 || answer.status > 299)
        return act(DownloadAction::FailKeeping, DownloadReason::Status);
    if (answer.status == 206 && !answer.range)
        return act(DownloadAction::FailKeeping, DownloadReason::InvalidRange);

    // Where the body goes. A 206 continues the file; any other 2xx starts at the image's byte 0.
    // One whose length is below the file's proves only that it does not continue the file, so
    // it goes aside; one of unknown length may still turn out shorter, so the bytes the file
    // holds go aside as they are skipped.
    DownloadDecision route = act(DownloadAction::Append);
    if (answer.status != 206 && held > 0) {
        if (answer.length && *answer.length < held) {
            if (!facts.proof_refuses)
                return act(DownloadAction::FailKeeping, DownloadReason::ShorterUnproven);
            route = act(DownloadAction::WriteAside);
        } else {
            route.skip = held;
            route.skip_aside = !answer.length && facts.proof_refuses;
        }
    }
    if (!facts.body)
        return route;

    const BodyFacts& body = *facts.body;
    if (body.end == BodyEnd::Failed)
        return act(DownloadAction::FailKeeping, DownloadReason::TransferFailed);
    if (body.end == BodyEnd::Broken)
        return interrupted(facts);

    const bool replacement =
        route.action == DownloadAction::WriteAside || (route.skip_aside && body.bytes < held);
    // A body that ended within the bytes it skipped is shorter than the partial file.
    if (answer.status != 206 && body.bytes < held && !replacement) {
        if (answer.framing == BodyFraming::Close && body.previous_close_end != body.bytes)
            return interrupted(facts);
        return act(DownloadAction::FailKeeping, DownloadReason::ShorterUnproven);
    }
    if (answer.status == 206) {
        const std::uint64_t reached = held + body.bytes;
        if (reached != answer.range->expected_end) {
            // Without a length of its own, a body that stops early was cut at the close.
            if (answer.framing == BodyFraming::Close && reached < answer.range->expected_end)
                return interrupted(facts);
            return act(DownloadAction::FailKeeping, DownloadReason::LengthMismatch);
        }
        if (answer.range->total > reached)
            return act(DownloadAction::FetchMore);
        return settle(facts, answer.range->total == 0 ? EndBasis::RangeEnd : EndBasis::Whole,
                      false);
    }
    if (answer.framing != BodyFraming::Close)
        return settle(facts, EndBasis::Whole, replacement);
    // A close ends a body where the server stopped or where the connection broke.
    if (body.previous_close_end == body.bytes)
        return settle(facts, EndBasis::Repeated, replacement);
    if (body.bytes > held)
        return act(DownloadAction::FetchMore);
    return interrupted(facts);
}

} // namespace pelmor
