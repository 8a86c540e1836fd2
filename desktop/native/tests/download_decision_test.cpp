// What a download does with its partial file, for every answer, body end and proof it meets:
// one table over the decision, whose rows the download job's integration tests also drive.

#include "catalogue/download_decision.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace pelmor {

// Prints each enum as its integer, so that a failed EXPECT_EQ in the table below shows which of
// action, reason or candidate differs. It stands in namespace pelmor so that argument-dependent
// lookup finds it for DownloadDecision.
std::ostream& operator<<(std::ostream& out, const DownloadDecision& d) {
    return out << "{action " << static_cast<int>(d.action) << ", reason "
               << static_cast<int>(d.reason) << ", candidate " << static_cast<int>(d.candidate)
               << "}";
}

namespace {

using Action = DownloadAction;
using Reason = DownloadReason;
// kHeld is below kImage, so a 206 can continue the file to the image's end. For example,
// partial(kHeld).range(kImage, kImage) gets an answer length of 300113 - 200000 = 100113, which is
// the body that the row "a 206 that reached the image's end" then reports.
constexpr std::uint64_t kHeld = 200000; // the partial file's bytes, when it has some
constexpr std::uint64_t kImage = 300113;

// A run's facts as a row builds them: the partial file's length, then the answer, the body and
// the proof as far as the row has them.
struct Facts {
    // The facts handed to decide_download. Each builder method below sets one part of them and
    // returns *this, so that a row reads as one chain starting from partial().
    DownloadFacts facts;

    // Marks the file's front as fetched by this run. With it, a 416 naming a shorter image ends in
    // ImageChanged rather than a start-over. With it, 206s whose proof refuses the file empty it
    // (FailEmptying) rather than cutting back.
    Facts& front_known() {
        facts.front_known = true;
        return *this;
    }
    // Rows that call this expect ShorterUnproven or DiffersUnproven failures where their
    // counterparts without it compare, write aside or start over. That is, a shorter or differing
    // body is not taken when no proof could refuse a page.
    Facts& no_proof_refuses() {
        facts.proof_refuses = false;
        return *this;
    }
    // Marks the answer as the reply to a start-over. A 200 to it is still compared with the file,
    // and a 416 to it fails with Reason::Status.
    Facts& from_start() {
        facts.from_start = true;
        return *this;
    }
    // Counts the start-overs already made in this run. With one, the rows that would cut back and
    // start over fail cutting back instead, and a shorter 416 fails with ImageChanged. A run
    // starts over at most once.
    Facts& start_overs(std::uint8_t n) {
        facts.start_overs = n;
        return *this;
    }
    // This run's 206 bodies appended to the bytes the file held before the run.
    Facts& range_appended() {
        // With this, a proof that refuses the file or finds it cut short cuts back the appended
        // bytes and starts over. Without it, as with resumed_to_the_end's counterparts that set
        // front_known, the file is emptied or kept.
        facts.range_appended = true;
        return *this;
    }
    // The interruptions before this attempt. At 2, the next broken body or failed connection ends
    // the run (kLastRetry) instead of retrying, which makes three in a row.
    Facts& interruptions(std::uint8_t n) {
        facts.interruptions = n;
        return *this;
    }
    // Replaces any earlier answer with a fresh AnswerFacts. That is why range() and refused() call
    // it first and only then set their extra fields through facts.answer.
    Facts& answer(int status, std::optional<std::uint64_t> length,
                  BodyFraming framing = BodyFraming::Length) {
        AnswerFacts a;
        a.status = status;
        a.length = length;
        a.framing = framing;
        facts.answer = a;
        return *this;
    }
    // A 206 whose checked Content-Range reaches `end` of an image of `total` (0: "*").
    Facts& range(std::uint64_t end, std::uint64_t total,
                 BodyFraming framing = BodyFraming::Length) {
        // Only a Length-framed 206 gets a length, end minus the bytes the file held. Chunked and
        // Close framing leave it empty, as headers without a Content-Length would. For example,
        // partial(kHeld).range(250000, kImage) gives 50000. This reads partial_length, so the row
        // must set the file's length first, as partial() does.
        answer(206,
               framing == BodyFraming::Length ? std::optional(end - facts.partial_length)
                                              : std::nullopt,
               framing);
        // facts.answer was set by the call just above, so the dereference has a value. A total of
        // 0 stands for the "*" of an unknown total.
        facts.answer->range = ContentRange{end, total};
        return *this;
    }
    // A 416 carries no body length. image_length is the total its Content-Range named, if any.
    // asked records that the image's first byte was already requested to learn it. An empty
    // image_length without asked gives AskLength; with asked it gives FailKeeping with Status.
    Facts& refused(std::optional<std::uint64_t> image_length, bool asked = false) {
        answer(416, std::nullopt);
        facts.answer->image_length = image_length;
        facts.answer->length_asked = asked;
        return *this;
    }
    // A run that got no head: an empty body whose end tells whether the connection broke (a retry)
    // or the request could not be made (a final TransferFailed).
    Facts& no_response(BodyEnd end) {
        facts.body = BodyFacts{.end = end, .bytes = 0, .previous_close_end = std::nullopt};
        return *this;
    }
    // previous_close_end is where an earlier body ended by the close stopped. When it equals this
    // body's bytes, the close-ended body counts as settled and is proved. The first such body,
    // without it, gets kRetry.
    Facts& body(std::uint64_t bytes, BodyEnd end = BodyEnd::Ended,
                std::optional<std::uint64_t> previous_close_end = std::nullopt) {
        facts.body =
            BodyFacts{.end = end, .bytes = bytes, .previous_close_end = previous_close_end};
        return *this;
    }
    // The body differed from the partial file's bytes at `at`.
    Facts& differs(std::uint64_t at) {
        // Dereferences facts.body, so body() must come before differs() in the chain. Such a body
        // ran to its end and differed along the way.
        facts.body->differs_at = at;
        return *this;
    }
    // The body has just differed from the partial file's bytes at `at`.
    Facts& diverged(std::uint64_t at) {
        // Unlike differs(), this is the moment of divergence itself: the body stops at `at` with
        // end Diverged. Its rows expect WriteAside, or DiffersUnproven when no proof can refuse.
        facts.body = BodyFacts{.end = BodyEnd::Diverged, .bytes = at, .differs_at = at};
        return *this;
    }
    // A row with a proof describes the facts after the proof ran, so its expected decision is a
    // name or a failure instead of Prove.
    Facts& proof(ProofFinding finding) {
        facts.proof = finding;
        return *this;
    }
};

// Every row starts here. An empty file has no bytes from before the run, so its front counts as
// known. A file with bytes needs front_known() to say that this run fetched them.
Facts partial(std::uint64_t length) {
    Facts f;
    f.facts.partial_length = length;
    f.facts.front_known = length == 0;
    return f;
}

// A partial file from before the run that a 206 has continued to the image's end.
Facts resumed_to_the_end() {
    // Holds 200000 bytes from before the run, plus a 206 of 100113 bytes appended up to 300113 of
    // 300113. The proof-failure rows build on it to check when the appended bytes are cut back.
    return partial(kHeld).range_appended().range(kImage, kImage).body(kImage - kHeld);
}

// Leaves candidate at its default. prove() and name() below set it for the decisions that use one.
DownloadDecision decision(Action action, Reason reason = Reason::None) {
    DownloadDecision d;
    d.action = action;
    d.reason = reason;
    return d;
}
const DownloadDecision kAppend = decision(Action::Append);
const DownloadDecision kCompare = decision(Action::Compare);
// Candidate::Partial is the partial file itself. The table also uses Replacement for a body that
// went aside after differing, and Prefix for a body that matched the file's front and ended before
// its length.
DownloadDecision prove(Candidate candidate = Candidate::Partial) {
    DownloadDecision d = decision(Action::Prove);
    d.candidate = candidate;
    return d;
}
DownloadDecision name(Candidate candidate = Candidate::Partial) {
    DownloadDecision d = decision(Action::Name);
    d.candidate = candidate;
    return d;
}
// A proof that could not refuse the image, or could not read the file, keeps every byte.
const DownloadDecision kKeep = decision(Action::FailKeeping, Reason::ProofFailed);
const DownloadDecision kRetry = decision(Action::Retry, Reason::Interrupted);
// Same reason as kRetry, but the third interruption in a row fails instead of retrying.
const DownloadDecision kLastRetry = decision(Action::FailKeeping, Reason::Interrupted);

TEST(DownloadDecision, EveryAnswerBodyAndProof) {
    using enum BodyFraming;
    // Each row is a label, the facts as built, and the one decision expected for them.
    const struct {
        const char* what;
        Facts facts;
        DownloadDecision expected;
    } cases[] = {
        // The head of an answer: where its body goes.
        {"a fresh download", partial(0).answer(200, kImage), kAppend},
        {"a 206 continues the file", partial(kHeld).range(kImage, kImage), kAppend},
        {"a 206 elsewhere", partial(kHeld).answer(206, 10),
         decision(Action::FailKeeping, Reason::InvalidRange)},
        // Any other 2xx starts at the image's byte 0, and is compared with what the file holds.
        {"a 200 of the whole image", partial(kHeld).answer(200, kImage), kCompare},
        {"a short 200 (a sign-in page, Content-Length 0, a shorter image)",
         partial(kHeld).answer(200, 1060), kCompare},
        {"a short 200 for a name no proof can refuse by",
         partial(kHeld).no_proof_refuses().answer(200, 1060),
         decision(Action::FailKeeping, Reason::ShorterUnproven)},
        {"a chunked 200", partial(kHeld).answer(200, {}, Chunked), kCompare},
        {"a 200 framed by the close", partial(kHeld).answer(200, {}, Close), kCompare},
        {"a 200 without a length for a name no proof can refuse by",
         partial(kHeld).no_proof_refuses().answer(200, {}, Close), kCompare},
        {"the answer to a start-over", partial(kHeld).from_start().answer(200, kImage), kCompare},
        {"not found", partial(kHeld).answer(404, 9), decision(Action::FailKeeping, Reason::Status)},
        {"a 416 to a fresh request", partial(0).refused(kImage),
         decision(Action::FailKeeping, Reason::Status)},
        {"a 416 to a start-over", partial(kHeld).from_start().refused(1060),
         decision(Action::FailKeeping, Reason::Status)},

        // Where a compared body first differs from the file.
        {"a body that differs goes aside", partial(kHeld).answer(200, kImage).diverged(4096),
         decision(Action::WriteAside)},
        {"a sign-in page differs at once", partial(kHeld).answer(200, 1060).diverged(0),
         decision(Action::WriteAside)},
        {"a body that differs, for a name no proof can refuse by",
         partial(kHeld).no_proof_refuses().answer(200, kImage).diverged(4096),
         decision(Action::FailKeeping, Reason::DiffersUnproven)},

        // A 416 says the file reaches at least the image's end.
        {"a 416 naming the file's length (a cancel while it was proved)",
         partial(kImage).refused(kImage), prove()},
        {"a 416 naming a shorter image (made anew, or a portal's page)",
         partial(kImage + 500).refused(kImage), decision(Action::StartOver)},
        {"a 416 naming a shorter image, for a name no proof can refuse by",
         partial(kImage + 500).no_proof_refuses().refused(kImage),
         decision(Action::FailKeeping, Reason::ShorterUnproven)},
        {"a 416 naming a shorter image behind this run's own bytes (two mirrors)",
         partial(kHeld).front_known().refused(kHeld - 1000),
         decision(Action::FailKeeping, Reason::ImageChanged)},
        {"a second start-over", partial(kHeld).start_overs(1).refused(kHeld - 1000),
         decision(Action::FailKeeping, Reason::ImageChanged)},
        {"a 416 naming a longer image", partial(kHeld).refused(kImage),
         decision(Action::FailKeeping, Reason::Status)},
        {"a 416 without a length (lighttpd, Apache)", partial(kImage).refused({}),
         decision(Action::AskLength)},
        {"a 416 whose length could not be learnt", partial(kImage).refused({}, true),
         decision(Action::FailKeeping, Reason::Status)},
        {"a 416 whose length was learnt to be the file's", partial(kImage).refused(kImage, true),
         prove()},

        // No response at all.
        {"a connection that failed", partial(kHeld).no_response(BodyEnd::Broken), kRetry},
        {"the third in a row", partial(kHeld).interruptions(2).no_response(BodyEnd::Broken),
         kLastRetry},
        {"a request that cannot be made", partial(0).no_response(BodyEnd::Failed),
         decision(Action::FailKeeping, Reason::TransferFailed)},

        // The end of a 206.
        {"a 206 that reached the image's end", partial(kHeld).range(kImage, kImage).body(100113),
         prove()},
        {"a 206 sent in pieces", partial(kHeld).range(250000, kImage).body(50000),
         decision(Action::FetchMore)},
        {"a 206 without a total", partial(kHeld).range(kImage, 0).body(100113), prove()},
        {"a chunked 206 shorter than its range",
         partial(kHeld).range(kImage, kImage, Chunked).body(100),
         decision(Action::FailKeeping, Reason::LengthMismatch)},
        {"a 206 without a length cut at the close",
         partial(kHeld).range(kImage, kImage, Close).body(100), kRetry},

        // A body that broke or failed.
        {"a broken body", partial(kHeld).range(kImage, kImage).body(5, BodyEnd::Broken), kRetry},
        {"a third broken body",
         partial(kHeld).interruptions(2).range(kImage, kImage).body(5, BodyEnd::Broken),
         kLastRetry},
        {"a compared body that broke", partial(kHeld).answer(200, kImage).body(5, BodyEnd::Broken),
         kRetry},
        {"a full disk", partial(0).answer(200, kImage).body(5, BodyEnd::Failed),
         decision(Action::FailKeeping, Reason::TransferFailed)},
        {"a full disk while a body goes aside",
         partial(kHeld).answer(200, kImage).body(kHeld, BodyEnd::Failed).differs(0),
         decision(Action::FailKeeping, Reason::TransferFailed)},

        // The end of another 2xx, by its framing and by how it compared with the file.
        {"a 200 that reached its length", partial(0).answer(200, kImage).body(kImage), prove()},
        {"a whole 200 that matched the file's bytes and went on",
         partial(kHeld).answer(200, kImage).body(kImage), prove()},
        {"a whole 200 that differed from them",
         partial(kHeld).answer(200, kImage).body(kImage).differs(70000),
         prove(Candidate::Replacement)},
        {"a short 200 that differed (a sign-in page)",
         partial(kHeld).answer(200, 1060).body(1060).differs(0), prove(Candidate::Replacement)},
        {"a short 200 that matched the file's front (its image ends there)",
         partial(kHeld).answer(200, 1060).body(1060), prove(Candidate::Prefix)},
        {"an empty 200", partial(kHeld).answer(200, 0).body(0), prove(Candidate::Prefix)},
        {"a chunked 200 that matched the front and ended before the file's length",
         partial(kImage + 500).answer(200, {}, Chunked).body(kImage), prove(Candidate::Prefix)},
        {"a chunked 200 that differed and ended before it",
         partial(kImage + 500).answer(200, {}, Chunked).body(kImage).differs(0),
         prove(Candidate::Replacement)},
        {"a chunked 200 that ended behind it", partial(kHeld).answer(200, {}, Chunked).body(kImage),
         prove()},
        {"a chunked 200 that matched a shorter front, for a name no proof can refuse by",
         partial(kHeld).no_proof_refuses().answer(200, {}, Chunked).body(1060),
         decision(Action::FailKeeping, Reason::ShorterUnproven)},
        {"a body ended by the close asks for what follows",
         partial(0).answer(200, {}, Close).body(120000), decision(Action::FetchMore)},
        {"a body that matched the file and went on, ended by the close",
         partial(kHeld).answer(200, {}, Close).body(kImage), decision(Action::FetchMore)},
        {"a second body ended by the close at the same byte",
         partial(120000).answer(200, {}, Close).body(120000, BodyEnd::Ended, 120000), prove()},
        {"a body ended by the close at the file's length, the first time",
         partial(120000).answer(200, {}, Close).body(120000), kRetry},
        {"a body ended by the close before the file's length, the first time",
         partial(kImage + 500).answer(200, {}, Close).body(kImage), kRetry},
        {"a second such body at the same byte (a shorter image)",
         partial(kImage + 500).answer(200, {}, Close).body(kImage, BodyEnd::Ended, kImage),
         prove(Candidate::Prefix)},
        {"such a body for a name no proof can refuse by, the first time",
         partial(kImage + 500).no_proof_refuses().answer(200, {}, Close).body(kImage), kRetry},
        {"such a body for a name no proof can refuse by",
         partial(kImage + 500)
             .no_proof_refuses()
             .answer(200, {}, Close)
             .body(kImage, BodyEnd::Ended, kImage),
         decision(Action::FailKeeping, Reason::ShorterUnproven)},
        // A partial file as long as the image whose front is wrong (a page came first).
        {"a body as long as the file that differed from its front, ended by the close",
         partial(kImage).answer(200, {}, Close).body(kImage).differs(0), kRetry},
        {"the same body again, at the same byte",
         partial(kImage).answer(200, {}, Close).body(kImage, BodyEnd::Ended, kImage).differs(0),
         prove(Candidate::Replacement)},
        {"a differing body that went on past the file, ended by the close",
         partial(kHeld).answer(200, {}, Close).body(kImage).differs(0), kRetry},

        // What the proof found.
        {"a proven image", partial(0).answer(200, kImage).body(kImage).proof(ProofFinding::Proven),
         name()},
        {"a proven replacement",
         partial(kHeld).answer(200, 1060).body(1060).differs(0).proof(ProofFinding::Proven),
         name(Candidate::Replacement)},
        {"a proven front of the file",
         partial(kImage + 500).answer(200, kImage).body(kImage).proof(ProofFinding::Proven),
         name(Candidate::Prefix)},
        {"a whole body that is not the image (a sign-in page from byte 0)",
         partial(0).answer(200, 1060).body(1060).proof(ProofFinding::NotTheImage),
         decision(Action::FailEmptying, Reason::ProofFailed)},
        // A 206 appended behind bytes from before the run: a redirect's page served with the same
        // range, a mirror's other version. Only the bytes the run appended go, and the older
        // ones are tested by the image from byte 0, once.
        {"a resumed file whose hash does not match",
         resumed_to_the_end().proof(ProofFinding::NotTheImage),
         decision(Action::CutBackAndStartOver)},
        {"a resumed gzip or zip cut short (a page's tail behind the image's front)",
         resumed_to_the_end().proof(ProofFinding::CutShort), decision(Action::CutBackAndStartOver)},
        {"a 416 naming the file's length after 206s in pieces, refused",
         partial(kImage).range_appended().refused(kImage).proof(ProofFinding::NotTheImage),
         decision(Action::CutBackAndStartOver)},
        {"a resumed file refused after the run's start-over",
         resumed_to_the_end().start_overs(1).proof(ProofFinding::NotTheImage),
         decision(Action::FailCuttingBack, Reason::ProofFailed)},
        {"a resumed file cut short after the run's start-over",
         resumed_to_the_end().start_overs(1).proof(ProofFinding::CutShort),
         decision(Action::FailCuttingBack, Reason::ProofFailed)},
        {"the start-over's body matched the file and went on, cut short (the server's own image)",
         partial(kHeld)
             .from_start()
             .start_overs(1)
             .answer(200, kImage)
             .body(kImage)
             .proof(ProofFinding::CutShort),
         decision(Action::FailKeeping, Reason::ImageIncomplete)},
        {"206s behind bytes this run fetched from byte 0, refused",
         partial(kHeld)
             .front_known()
             .range(kImage, kImage)
             .body(100113)
             .proof(ProofFinding::NotTheImage),
         decision(Action::FailEmptying, Reason::ProofFailed)},
        {"a resumed gzip without a hash, refused",
         resumed_to_the_end().no_proof_refuses().proof(ProofFinding::NotTheImage),
         decision(Action::FailEmptying, Reason::ProofFailed)},
        {"a resumed gzip without a hash, cut short",
         resumed_to_the_end().no_proof_refuses().proof(ProofFinding::CutShort),
         decision(Action::FailKeeping, Reason::ImageIncomplete)},
        {"a whole 200 that matched the file, not the image",
         partial(kHeld).answer(200, kImage).body(kImage).proof(ProofFinding::NotTheImage),
         decision(Action::FailEmptying, Reason::ProofFailed)},
        {"a replacement that is not the image (a sign-in page)",
         partial(kHeld).answer(200, 1060).body(1060).differs(0).proof(ProofFinding::NotTheImage),
         kKeep},
        {"a front of the file that is not the image (an empty body)",
         partial(kHeld).answer(200, 0).body(0).proof(ProofFinding::NotTheImage), kKeep},
        {"the server's own image cut short, by its 416",
         partial(kHeld).refused(kHeld).proof(ProofFinding::CutShort),
         decision(Action::FailKeeping, Reason::ImageIncomplete)},
        {"the server's own image cut short, by its length",
         partial(0).answer(200, kHeld).body(kHeld).proof(ProofFinding::CutShort),
         decision(Action::FailKeeping, Reason::ImageIncomplete)},
        {"a replacement cut short, by its length",
         partial(kImage).answer(200, kHeld).body(kHeld).differs(10).proof(ProofFinding::CutShort),
         decision(Action::FailKeeping, Reason::ImageIncomplete)},
        {"a 206 without a total cut short: what follows is asked for first",
         partial(kHeld).range_appended().range(kImage, 0).body(100113).proof(
             ProofFinding::CutShort),
         kRetry},
        {"bodies ended twice at a close, not the image",
         partial(120000)
             .answer(200, {}, Close)
             .body(120000, BodyEnd::Ended, 120000)
             .proof(ProofFinding::NotTheImage),
         kKeep},
        {"bodies ended twice at a close, cut short",
         partial(120000)
             .answer(200, {}, Close)
             .body(120000, BodyEnd::Ended, 120000)
             .proof(ProofFinding::CutShort),
         decision(Action::FailKeeping, Reason::ImageIncomplete)},
        {"a file that could not be read",
         partial(0).answer(200, kImage).body(kImage).proof(ProofFinding::Unproven), kKeep},
        {"the whole file named by a 416, proven",
         partial(kImage).refused(kImage).proof(ProofFinding::Proven), name()},
    };
    // Every row runs through decide_download. EXPECT_EQ lets the loop go on after a mismatch, so
    // one run reports every failing row, each labelled by its SCOPED_TRACE text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decide_download(c.facts.facts), c.expected);
    }
}

} // namespace
} // namespace pelmor
