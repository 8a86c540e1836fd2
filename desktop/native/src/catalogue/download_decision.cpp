#include "catalogue/download_decision.hpp"

namespace pelmor {

namespace {

// What settled that a finished candidate is to be proved.
enum class EndBasis {
    Whole,    // the server stated the image's length, and the candidate has it
    RangeEnd, // a 206 reached the end of its range, but named no total
    Repeated, // two bodies framed by the close ended at the same byte
};

DownloadDecision act(DownloadAction action, DownloadReason reason = DownloadReason::None) {
    return DownloadDecision{.action = action, .reason = reason};
}

DownloadDecision about(DownloadAction action, Candidate candidate) {
    return DownloadDecision{.action = action, .candidate = candidate};
}

// An interrupted attempt; the third in a row ends the run.
DownloadDecision interrupted(const DownloadFacts& facts) {
    if (facts.interruptions + 1 >= MAX_RESUME_FAILURES)
        return act(DownloadAction::FailKeeping, DownloadReason::Interrupted);
    return act(DownloadAction::Retry, DownloadReason::Interrupted);
}

// A run asks for the image from byte 0 once, and never behind bytes it fetched itself from byte
// 0: then the server has answered with two images (mirrors that differ), and starting over would
// not end.
bool may_start_over(const DownloadFacts& facts) {
    return !facts.front_known && facts.start_overs < MAX_START_OVERS;
}

// The server's image is shorter than the partial file, which therefore is not all of it. Without
// a proof that could refuse a page, no body can take the file's place.
DownloadDecision start_over(const DownloadFacts& facts) {
    if (!may_start_over(facts))
        return act(DownloadAction::FailKeeping, DownloadReason::ImageChanged);
    if (!facts.proof_refuses)
        return act(DownloadAction::FailKeeping, DownloadReason::ShorterUnproven);
    return act(DownloadAction::StartOver);
}

// The proof refused the partial file, behind whose older bytes this run's 206 bodies appended (a
// redirect to a page that its server answers with the same range, a mirror's other version).
// Nothing says which bytes were wrong, and only the server's word said that the appended ones
// continue the file: they go, and the older ones are tested by the image from byte 0, whose body
// is compared with them.
DownloadDecision give_back_appended(const DownloadFacts& facts) {
    if (!may_start_over(facts))
        return act(DownloadAction::FailCuttingBack, DownloadReason::ProofFailed);
    return act(DownloadAction::CutBackAndStartOver);
}

// Prove the finished candidate, or act on what its proof found.
DownloadDecision settle(const DownloadFacts& facts, EndBasis basis, Candidate candidate) {
    if (!facts.proof)
        return about(DownloadAction::Prove, candidate);
    // Without a total, a stream cut short at the range's end may go on behind it: that is asked
    // for first.
    const bool refused = *facts.proof == ProofFinding::NotTheImage ||
                         (*facts.proof == ProofFinding::CutShort && basis != EndBasis::RangeEnd);
    if (refused && candidate == Candidate::Partial && facts.range_appended && facts.proof_refuses)
        return give_back_appended(facts);
    switch (*facts.proof) {
    case ProofFinding::Proven:
        return about(DownloadAction::Name, candidate);
    case ProofFinding::Unproven:
        break;
    case ProofFinding::CutShort:
        // Without a total, the range's end may not be the image's: ask for what follows.
        if (basis == EndBasis::RangeEnd)
            return interrupted(facts);
        return act(DownloadAction::FailKeeping, DownloadReason::ImageIncomplete);
    case ProofFinding::NotTheImage:
        // A refused candidate other than the whole file says nothing of the file's own bytes;
        // bytes that only ended twice at a close may be a connection that breaks there. The
        // file the server stated as its whole image, refused, is emptied, so that the next run
        // does not resume behind bytes that are not the image's.
        if (candidate == Candidate::Partial && basis != EndBasis::Repeated)
            return act(DownloadAction::FailEmptying, DownloadReason::ProofFailed);
        break;
    }
    return act(DownloadAction::FailKeeping, DownloadReason::ProofFailed);
}

// Where a body from the image's byte 0 over a partial file that holds bytes goes, and what its
// end settles. Its candidate is the replacement file when it differed from the file's bytes, the
// file's own front when it matched them and ended before the file's end, else the file itself,
// continued or as it was.
DownloadDecision from_byte_zero(const DownloadFacts& facts) {
    const AnswerFacts& answer = *facts.answer;
    const std::uint64_t held = facts.partial_length;
    const BodyFacts& body = *facts.body;
    if (body.end == BodyEnd::Diverged) {
        if (!facts.proof_refuses)
            return act(DownloadAction::FailKeeping, DownloadReason::DiffersUnproven);
        return act(DownloadAction::WriteAside);
    }
    Candidate candidate = Candidate::Partial;
    if (body.differs_at)
        candidate = Candidate::Replacement;
    else if (body.bytes < held)
        candidate = Candidate::Prefix;
    if (candidate == Candidate::Prefix && !facts.proof_refuses) {
        // A close may still be a broken connection, which deserves another try.
        if (answer.framing == BodyFraming::Close && body.previous_close_end != body.bytes)
            return interrupted(facts);
        return act(DownloadAction::FailKeeping, DownloadReason::ShorterUnproven);
    }
    if (answer.framing != BodyFraming::Close)
        return settle(facts, EndBasis::Whole, candidate);
    // A close ends a body where the server stopped or where the connection broke.
    if (body.previous_close_end == body.bytes)
        return settle(facts, EndBasis::Repeated, candidate);
    if (candidate == Candidate::Partial && body.bytes > held)
        return act(DownloadAction::FetchMore);
    return interrupted(facts);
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
    if (answer.status == 416 && held > 0 && !facts.from_start) {
        if (!answer.image_length)
            return answer.length_asked ? act(DownloadAction::FailKeeping, DownloadReason::Status)
                                       : act(DownloadAction::AskLength);
        if (*answer.image_length == held)
            return settle(facts, EndBasis::Whole, Candidate::Partial);
        if (*answer.image_length < held)
            return start_over(facts);
        return act(DownloadAction::FailKeeping, DownloadReason::Status);
    }
    if (answer.status < 200 || answer.status > 299)
        return act(DownloadAction::FailKeeping, DownloadReason::Status);
    if (answer.status == 206 && !answer.range)
        return act(DownloadAction::FailKeeping, DownloadReason::InvalidRange);

    // Any 2xx but a 206 starts at the image's byte 0. Over bytes the partial file holds it is
    // compared with them; one shorter than them, for a name whose proof cannot refuse a page,
    // could never take their place.
    const bool compared = answer.status != 206 && held > 0;
    if (!facts.body) {
        if (!compared)
            return act(DownloadAction::Append);
        if (answer.length && *answer.length < held && !facts.proof_refuses)
            return act(DownloadAction::FailKeeping, DownloadReason::ShorterUnproven);
        return act(DownloadAction::Compare);
    }

    const BodyFacts& body = *facts.body;
    if (body.end == BodyEnd::Failed)
        return act(DownloadAction::FailKeeping, DownloadReason::TransferFailed);
    if (body.end == BodyEnd::Broken)
        return interrupted(facts);
    if (compared)
        return from_byte_zero(facts);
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
                      Candidate::Partial);
    }
    // A fresh file holds the body itself.
    if (answer.framing != BodyFraming::Close)
        return settle(facts, EndBasis::Whole, Candidate::Partial);
    if (body.previous_close_end == body.bytes)
        return settle(facts, EndBasis::Repeated, Candidate::Partial);
    if (body.bytes > 0)
        return act(DownloadAction::FetchMore);
    return interrupted(facts);
}

} // namespace pelmor
